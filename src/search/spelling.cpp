/*
 * Corrects a word by looking up the strings one edit away from it among the words the index has
 * filed. The word is cut at its UTF-8 character starts, the generator builds edits from those
 * offsets, and a callback keeps the held term with the most postings.
 */
#include "search/spelling.h"

#include <cstdint>
#include <vector>

namespace taverin {

void for_each_edit(std::string_view word, std::span<const std::size_t> starts,
                   const std::function<void(const std::string&)>& visit) {
  // The last entry of starts must be the word's size, so that character n ends at starts[n + 1].
  const std::size_t characters = starts.size() - 1;
  const auto before = [&](std::size_t at) { return word.substr(0, starts[at]); };
  const auto from = [&](std::size_t at) { return word.substr(starts[at]); };
  const auto character = [&](std::size_t at) {
    return word.substr(starts[at], starts[at + 1] - starts[at]);
  };
  // Each edit overwrites this buffer, so a visitor copies what it keeps.
  std::string edited;
  const auto join = [&](auto... parts) {
    edited.clear();
    (edited.append(parts), ...);
    visit(edited);
  };
  for (std::size_t at = 0; at < characters; ++at) join(before(at), from(at + 1));
  for (std::size_t at = 0; at + 1 < characters; ++at) {
    join(before(at), character(at + 1), character(at), from(at + 2));
  }
  for (char replacement : kEditCharacters) {
    const std::string_view with(&replacement, 1);
    for (std::size_t at = 0; at < characters; ++at) join(before(at), with, from(at + 1));
    // The position equal to characters appends after the last one.
    for (std::size_t at = 0; at <= characters; ++at) join(before(at), with, from(at));
  }
}

std::optional<term_number> nearest_held_term(const TextIndex& index, std::string_view word) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < word.size(); ++at) {
    // Continuation bytes are skipped: "né" is three bytes but gives starts 0, 1, 3, so two
    // characters.
    if ((static_cast<unsigned char>(word[at]) & 0xC0) != 0x80) starts.push_back(at);
  }
  starts.push_back(word.size());
  const std::size_t characters = starts.size() - 1;
  if (characters < kLeastCorrectedCharacters || characters > kMostCorrectedCharacters) {
    return std::nullopt;
  }
  std::optional<term_number> nearest;
  std::uint32_t nearest_holders = 0;
  std::string nearest_word;
  for_each_edit(word, starts, [&](const std::string& edited) {
    const std::optional<term_number> found = index.term_of_word(edited);
    if (!found || !index.postings().holds(*found)) return;
    const std::uint32_t holders = PostingCursor(index.postings(), *found).size();
    // Equal counts go to the bytewise smaller word, so neither visiting order nor a repeated edit
    // changes the result.
    if (holders > nearest_holders || (holders == nearest_holders && edited < nearest_word)) {
      nearest = found;
      nearest_holders = holders;
      nearest_word = edited;
    }
  });
  return nearest;
}

}  // namespace taverin
