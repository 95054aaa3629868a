#pragma once
// Turns text into the terms the text index files and queries look up. Text is folded first
// (Unicode NFKC, case folded, default-ignorable characters dropped, invalid UTF-8 read as
// spaces, and the marks of Latin, Greek, Coptic, Cyrillic, Armenian, Arabic and Hebrew letters
// stripped: there they are accents or optional vowel points, while in other scripts a mark
// makes another letter or is a vowel). A word is then a run of letters and digits, an
// apostrophe between two of them included (as ', whichever apostrophe was written), except in
// scripts written without spaces: a run of Han, Hiragana or Hangul yields each overlapping pair
// of its characters (a lone character itself), and a run of Thai, Lao, Khmer or Myanmar the
// words ICU's dictionary break finds in it. A Katakana run is one word. With a language, a word
// on its stop list is left out and every other word is replaced by its Snowball stem; without
// one, words are terms as they are. Not thread-safe: one tokenizer per thread.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sb_stemmer;
struct UBreakIterator;

namespace taverin {

class Tokenizer {
 public:
  // language: a Snowball algorithm name ("english", "french", ...) or nothing. Throws
  // std::invalid_argument for a language Snowball does not know.
  explicit Tokenizer(const std::optional<std::string>& language);

  // Calls word(folded_word) for each word of text, in order; the view lasts for the call.
  template <typename Word>
  void for_each_word(std::string_view text, Word word) {
    fold(text);
    std::size_t position = 0;
    if (folded_is_ascii_) {
      for (std::string_view found; next_ascii_word(position, found);) word(found);
      return;
    }
    split_words();
    for (const auto& [start, length] : word_spans_)
      word(std::string_view(words_).substr(start, length));
  }
  // Whether one of words (folded words, as for_each_word gives them) is a word of text.
  bool holds_any_word(std::string_view text, std::span<const std::string_view> words);
  // The term a folded word stands for: its stem, or the word itself without a language; empty
  // for a stop word. The view lasts until the next call.
  std::string_view term_of(std::string_view word);
  // Every term of text, in order, stop words left out.
  std::vector<std::string> terms(std::string_view text);

  // The Snowball algorithm names this build knows.
  static std::vector<std::string> languages();

 private:
  struct StemmerDeleter {
    void operator()(sb_stemmer* stemmer) const;
  };
  struct BreakIteratorDeleter {
    void operator()(UBreakIterator* iterator) const;
  };
  // Sets folded_ to the folded form of text.
  void fold(std::string_view text);
  // Sets run_ to the next run of letters and digits of folded_ from position on and moves
  // position past it; false when none is left.
  bool next_run(std::size_t& position);
  // Sets words_ and word_spans_ to the words of non-ASCII folded_.
  void split_words();
  // Adds the words of run_ to words_, piece by piece of letters split alike.
  void split_run();
  // A word as it is, apostrophes at either end left out.
  void add_spaced_word(std::string_view word);
  void add_word(std::string_view word);
  void add_pairs(std::string_view piece);
  void add_dictionary_words(std::string_view piece);
  // As next_word for ASCII folded_, whose words are its own substrings: found views one.
  bool next_ascii_word(std::size_t& position, std::string_view& found) const;
  // Whether word is a word of ASCII folded_: found there, and no word character or joining
  // apostrophe on either side would make it part of a longer one.
  bool holds_ascii_word(std::string_view word) const;
  bool is_ascii_word_byte(std::size_t at) const;

  std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer_;
  bool english_stop_words_ = false;
  std::string folded_;
  bool folded_is_ascii_ = false;
  std::string run_;
  // The words of non-ASCII folded_: words_[start, start + length) for each span.
  std::string words_;
  std::vector<std::pair<std::size_t, std::size_t>> word_spans_;
  std::unique_ptr<UBreakIterator, BreakIteratorDeleter> dictionary_break_;  // Made on first use.
};

// The calling thread's tokenizer for language, made on its first use there and kept for the
// thread's life, so a query does not set up a stemmer each time. Throws as the constructor does.
Tokenizer& thread_tokenizer(const std::optional<std::string>& language);

}  // namespace taverin
