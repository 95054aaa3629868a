/*
 * Folds text, cuts it into words and turns words into stems. fold writes folded_ and notes whether
 * the input was ASCII; that flag picks between next_ascii_word, which returns views into folded_,
 * and next_word, which decodes codepoints and builds each word in word_. Both follow the same word
 * rules. term_of then drops stop words and stems the rest, using the stemmer's own buffer and
 * leaving folded_ and word_ alone, so it can be called while words are still being read. Each new
 * fold overwrites the text before it.
 */
#include "search/tokenizer.h"

#include <libstemmer.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace taverin {
namespace {

// Snowball's English stop list.
constexpr std::array<std::string_view, 174> kEnglishStopWords = {
    "a",        "about",    "above",      "after",   "again",    "against", "all",
    "am",       "an",       "and",        "any",     "are",      "aren't",  "as",
    "at",       "be",       "because",    "been",    "before",   "being",   "below",
    "between",  "both",     "but",        "by",      "can't",    "cannot",  "could",
    "couldn't", "did",      "didn't",     "do",      "does",     "doesn't", "doing",
    "don't",    "down",     "during",     "each",    "few",      "for",     "from",
    "further",  "had",      "hadn't",     "has",     "hasn't",   "have",    "haven't",
    "having",   "he",       "he'd",       "he'll",   "he's",     "her",     "here",
    "here's",   "hers",     "herself",    "him",     "himself",  "his",     "how",
    "how's",    "i",        "i'd",        "i'll",    "i'm",      "i've",    "if",
    "in",       "into",     "is",         "isn't",   "it",       "it's",    "its",
    "itself",   "let's",    "me",         "more",    "most",     "mustn't", "my",
    "myself",   "no",       "nor",        "not",     "of",       "off",     "on",
    "once",     "only",     "or",         "other",   "ought",    "our",     "ours",
    "ourselves", "out",     "over",       "own",     "same",     "shan't",  "she",
    "she'd",    "she'll",   "she's",      "should",  "shouldn't", "so",     "some",
    "such",     "than",     "that",       "that's",  "the",      "their",   "theirs",
    "them",     "themselves", "then",     "there",   "there's",  "these",   "they",
    "they'd",   "they'll",  "they're",    "they've", "this",     "those",   "through",
    "to",       "too",      "under",      "until",   "up",       "very",    "was",
    "wasn't",   "we",       "we'd",       "we'll",   "we're",    "we've",   "were",
    "weren't",  "what",     "what's",     "when",    "when's",   "where",   "where's",
    "which",    "while",    "who",        "who's",   "whom",     "why",     "why's",
    "with",     "won't",    "would",      "wouldn't", "you",     "you'd",   "you'll",
    "you're",   "you've",   "your",       "yours",   "yourself", "yourselves"};

// Names Snowball accepts for its English stemmer. The stop list applies to these alone; other
// languages are stemmed with no word left out.
bool is_english(const std::string& language) {
  return language == "english" || language == "en" || language == "eng";
}

// The search needs the list in byte order, where an apostrophe comes before the letters: "can't"
// stands ahead of "cannot". The list is lower case, so word must be folded already.
bool is_stop_word(std::string_view word) {
  return std::binary_search(kEnglishStopWords.begin(), kEnglishStopWords.end(), word);
}

// The cast matters where char is signed: byte 0xC3 would be negative there and pass as less than
// 0x80.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr bool is_ascii_word_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, marks and numbers of any script belong to words. Underscore does not, so "max_size" is
// two words.
bool is_word_codepoint(utf8proc_int32_t codepoint) {
  if (codepoint < 0x80) return is_ascii_word_character(static_cast<unsigned char>(codepoint));
  switch (utf8proc_category(codepoint)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_apostrophe(utf8proc_int32_t codepoint) {
  return codepoint == '\'' || codepoint == 0x2019 || codepoint == 0x02BC;
}

// The codepoint at position of valid UTF-8 text and its length in bytes.
std::pair<utf8proc_int32_t, std::size_t> decode(std::string_view text, std::size_t position) {
  if (const auto byte = static_cast<unsigned char>(text[position]); byte < 0x80) return {byte, 1};
  utf8proc_int32_t codepoint = 0;
  const auto length = utf8proc_iterate(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data() + position),
      static_cast<utf8proc_ssize_t>(text.size() - position), &codepoint);
  // utf8proc reports invalid input as a negative length, which this cast would turn into a huge
  // step; hence the need for valid text, which utf8proc_map's output is.
  return {codepoint, static_cast<std::size_t>(length)};
}

// text with every byte that does not start a valid UTF-8 sequence replaced by a space.
std::string valid_utf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    utf8proc_int32_t codepoint = 0;
    const auto length = utf8proc_iterate(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data() + position),
        static_cast<utf8proc_ssize_t>(text.size() - position), &codepoint);
    // Skipping a single byte lets decoding resume at the next valid sequence: "a", 0xFF, "b"
    // becomes "a b", two words. Left in, the bad byte would make utf8proc_map fail and fold throw.
    if (length <= 0) {
      result.push_back(' ');
      ++position;
      continue;
    }
    result.append(text.substr(position, static_cast<std::size_t>(length)));
    position += static_cast<std::size_t>(length);
  }
  return result;
}

}  // namespace

// Defined here because the header only forward-declares sb_stemmer.
void Tokenizer::StemmerDeleter::operator()(sb_stemmer* stemmer) const {
  sb_stemmer_delete(stemmer);
}

Tokenizer::Tokenizer(const std::optional<std::string>& language) {
  // With no stemmer, term_of hands words back unchanged.
  if (!language) return;
  stemmer_.reset(sb_stemmer_new(language->c_str(), "UTF_8"));
  if (!stemmer_) throw std::invalid_argument("unknown stemming language: " + *language);
  english_stop_words_ = is_english(*language);
}

std::vector<std::string> Tokenizer::languages() {
  std::vector<std::string> names;
  for (const char** name = sb_stemmer_list(); *name; ++name) names.emplace_back(*name);
  return names;
}

// "Café" folds to "cafe" and "Straße" to "strasse". folded_is_ascii_ describes the input, not the
// result, so both still go through next_word, which reads ASCII as well.
void Tokenizer::fold(std::string_view text) {
  folded_is_ascii_ = is_ascii(text);
  if (folded_is_ascii_) {
    // What full folding gives ASCII: the same text in lower case.
    folded_.assign(text);
    for (char& c : folded_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return;
  }
  const std::string valid = valid_utf8(text);
  // utf8proc_map allocates this with malloc, so it is released with std::free.
  utf8proc_uint8_t* mapped = nullptr;
  const auto length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
      static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE |
                                     UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK | UTF8PROC_IGNORE));
  if (length < 0) {
    std::free(mapped);
    throw std::runtime_error(std::string("cannot fold text: ") + utf8proc_errmsg(length));
  }
  folded_.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
  std::free(mapped);
}

// An apostrophe joins only when a word is open and a word character follows. "rock 'n' roll" gives
// "rock", "n" and "roll": the first apostrophe has no open word before it, the second has a space
// after it.
bool Tokenizer::next_word(std::size_t& position) {
  word_.clear();
  while (position < folded_.size()) {
    const auto [codepoint, length] = decode(folded_, position);
    if (is_word_codepoint(codepoint)) {
      word_.append(folded_, position, length);
    } else if (!word_.empty() && is_apostrophe(codepoint) && position + length < folded_.size() &&
               is_word_codepoint(decode(folded_, position + length).first)) {
      // Written as the ASCII apostrophe, so "don’t" with U+2019 matches the stop list's "don't".
      word_.push_back('\'');
    } else if (!word_.empty()) {
      // The separator can neither start nor join a word, so the next call begins after it.
      position += length;
      return true;
    }
    position += length;
  }
  // A word running up to the end of the text has no separator to return it.
  return !word_.empty();
}

// False past the end, so callers may ask about the byte after the last one.
bool Tokenizer::is_ascii_word_byte(std::size_t at) const {
  return at < folded_.size() && is_ascii_word_character(static_cast<unsigned char>(folded_[at]));
}

bool Tokenizer::next_ascii_word(std::size_t& position, std::string_view& found) const {
  while (position < folded_.size() && !is_ascii_word_byte(position)) ++position;
  if (position == folded_.size()) return false;
  std::size_t end = position;
  // Each round takes a run of word bytes and goes on only across a joining apostrophe: "o'neil's"
  // is one word, while "dogs'" ends before its apostrophe.
  for (;;) {
    while (is_ascii_word_byte(end)) ++end;
    // An apostrophe between two word characters joins them.
    if (end == folded_.size() || folded_[end] != '\'' || !is_ascii_word_byte(end + 1)) break;
    ++end;
  }
  // The view points into folded_ and dies with the next fold.
  found = std::string_view(folded_).substr(position, end - position);
  position = end;
  return true;
}

// Searches for the bytes and then checks both sides, without cutting the text into words. For
// "cat" in "concat cat's cat", the first place fails on the "n" before it, the second on the
// joining apostrophe after it, and the third matches.
bool Tokenizer::holds_ascii_word(std::string_view word) const {
  const std::string_view folded(folded_);
  // An empty word would be found at every position.
  if (word.empty()) return false;
  for (std::size_t at = folded.find(word); at != std::string_view::npos;
       at = folded.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    const bool longer_before =
        at > 0 && (is_ascii_word_byte(at - 1) ||
                   (folded[at - 1] == '\'' && at >= 2 && is_ascii_word_byte(at - 2)));
    const bool longer_after =
        is_ascii_word_byte(end) ||
        (end < folded.size() && folded[end] == '\'' && is_ascii_word_byte(end + 1));
    if (!longer_before && !longer_after) return true;
  }
  return false;
}

// Compares words, not stems: "run" is not found in a text that has only "runs". ASCII text is
// searched once per word; other text is cut into words, each compared with the list, stopping at
// the first match.
bool Tokenizer::holds_any_word(std::string_view text, std::span<const std::string_view> words) {
  fold(text);
  if (folded_is_ascii_) {
    return std::any_of(words.begin(), words.end(),
                       [this](std::string_view word) { return holds_ascii_word(word); });
  }
  std::size_t position = 0;
  while (next_word(position)) {
    if (std::find(words.begin(), words.end(), std::string_view(word_)) != words.end()) return true;
  }
  return false;
}

std::string_view Tokenizer::term_of(std::string_view word) {
  if (!stemmer_) return word;
  // Tested before stemming, since the list holds whole words: "because" would no longer match once
  // stemmed.
  if (english_stop_words_ && is_stop_word(word)) return {};
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                      static_cast<int>(word.size()));
  // The stemmer returns null when it runs out of memory.
  if (!stem) throw std::bad_alloc();
  return {reinterpret_cast<const char*>(stem),
          static_cast<std::size_t>(sb_stemmer_length(stemmer_.get()))};
}

Tokenizer& thread_tokenizer(const std::optional<std::string>& language) {
  // Few languages are ever asked for: a short list searched in order.
  thread_local std::vector<std::pair<std::optional<std::string>, std::unique_ptr<Tokenizer>>> made;
  for (auto& [made_for, tokenizer] : made) {
    if (made_for == language) return *tokenizer;
  }
  auto tokenizer = std::make_unique<Tokenizer>(language);
  // The vector may move its elements as it grows, but each Tokenizer stays where it is behind its
  // unique_ptr, so references returned earlier remain valid. If the constructor throws, nothing is
  // added to the list.
  return *made.emplace_back(language, std::move(tokenizer)).second;
}

std::vector<std::string> Tokenizer::terms(std::string_view text) {
  std::vector<std::string> result;
  for_each_word(text, [&](std::string_view word) {
    // The view lasts only until the next term_of, so the term is copied into the result.
    const std::string_view term = term_of(word);
    if (!term.empty()) result.emplace_back(term);
  });
  return result;
}

}  // namespace taverin
