#pragma once
// What a misspelt query word stands for: the held word one edit away that the most versions
// hold. A word no version holds is matched instead to a held word a single edit away when it has
// between kLeastCorrectedCharacters and kMostCorrectedCharacters characters: shorter words have
// too many neighbours to guess among, and held words are short, so a longer one (a hash, a
// pasted blob) is read only as it is.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "search/text_index.h"

namespace taverin {

inline constexpr std::size_t kLeastCorrectedCharacters = 5;
inline constexpr std::size_t kMostCorrectedCharacters = 24;
// What an edit may replace a character with, or insert.
inline constexpr std::string_view kEditCharacters = "abcdefghijklmnopqrstuvwxyz0123456789";

// Calls visit with every text one edit away from word: a character deleted, two neighbours
// swapped, a character replaced by one of kEditCharacters, or one of them inserted, in that
// order (a text reached by two edits is visited twice). starts are the byte offsets of word's
// characters, then word.size().
void for_each_edit(std::string_view word, std::span<const std::size_t> starts,
                   const std::function<void(const std::string&)>& visit);

// The term of the held word one edit away from the folded word whose term the most versions
// hold (of equals, the least such word in byte order), for a word of kLeastCorrectedCharacters
// to kMostCorrectedCharacters; nothing when none is held. The edits are of the word as written,
// not of its stem, so "meetnig" finds "meeting" and through it the stem "meet". Under the
// index's shared mutex.
std::optional<term_number> nearest_held_term(const TextIndex& index, std::string_view word);

}  // namespace taverin
