/*
 * Folds text to a common form and cuts it into words, then reduces words to search terms. fold
 * fills folded_, next_run takes stretches of word characters from it into run_, and split_run
 * divides each by its script and appends the words to words_, with their places in word_spans_.
 * ASCII text has a shorter path that reads words straight from folded_. These buffers and the
 * stemmer belong to the Tokenizer and are overwritten by later calls, so one object serves one
 * thread and one text at a time.
 */
#include "search/tokenizer.h"

#include <libstemmer.h>
#include <unicode/ubrk.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>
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
    "a",          "about",   "above",     "after",   "again",    "against",   "all",    "am",
    "an",         "and",     "any",       "are",     "aren't",   "as",        "at",     "be",
    "because",    "been",    "before",    "being",   "below",    "between",   "both",   "but",
    "by",         "can't",   "cannot",    "could",   "couldn't", "did",       "didn't", "do",
    "does",       "doesn't", "doing",     "don't",   "down",     "during",    "each",   "few",
    "for",        "from",    "further",   "had",     "hadn't",   "has",       "hasn't", "have",
    "haven't",    "having",  "he",        "he'd",    "he'll",    "he's",      "her",    "here",
    "here's",     "hers",    "herself",   "him",     "himself",  "his",       "how",    "how's",
    "i",          "i'd",     "i'll",      "i'm",     "i've",     "if",        "in",     "into",
    "is",         "isn't",   "it",        "it's",    "its",      "itself",    "let's",  "me",
    "more",       "most",    "mustn't",   "my",      "myself",   "no",        "nor",    "not",
    "of",         "off",     "on",        "once",    "only",     "or",        "other",  "ought",
    "our",        "ours",    "ourselves", "out",     "over",     "own",       "same",   "shan't",
    "she",        "she'd",   "she'll",    "she's",   "should",   "shouldn't", "so",     "some",
    "such",       "than",    "that",      "that's",  "the",      "their",     "theirs", "them",
    "themselves", "then",    "there",     "there's", "these",    "they",      "they'd", "they'll",
    "they're",    "they've", "this",      "those",   "through",  "to",        "too",    "under",
    "until",      "up",      "very",      "was",     "wasn't",   "we",        "we'd",   "we'll",
    "we're",      "we've",   "were",      "weren't", "what",     "what's",    "when",   "when's",
    "where",      "where's", "which",     "while",   "who",      "who's",     "whom",   "why",
    "why's",      "with",    "won't",     "would",   "wouldn't", "you",       "you'd",  "you'll",
    "you're",     "you've",  "your",      "yours",   "yourself", "yourselves"};

// Decides whether stop words are dropped, by these three names alone: another stemmer for English,
// such as "porter", stems without a stop list.
bool is_english(const std::string& language) {
  return language == "english" || language == "en" || language == "eng";
}

// The binary search needs the list in byte order, where an apostrophe comes before letters, so
// "can't" stands ahead of "cannot". The word must already be folded, as the entries are lower case
// with a plain apostrophe.
bool is_stop_word(std::string_view word) {
  return std::binary_search(kEnglishStopWords.begin(), kEnglishStopWords.end(), word);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The underscore is not included, so "foo_bar" is two words.
constexpr bool is_ascii_word_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Marks count as word characters, so that a vowel sign or an accent left by folding does not cut
// its word in two.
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
  // The position must lie inside the text. Validity matters because utf8proc reports an error as a
  // negative length, which would turn into a huge size here.
  if (const auto byte = static_cast<unsigned char>(text[position]); byte < 0x80) return {byte, 1};
  utf8proc_int32_t codepoint = 0;
  const auto length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + position),
                       static_cast<utf8proc_ssize_t>(text.size() - position), &codepoint);
  return {codepoint, static_cast<std::size_t>(length)};
}

bool is_mark(utf8proc_int32_t codepoint) {
  const auto category = utf8proc_category(codepoint);
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC ||
         category == UTF8PROC_CATEGORY_ME;
}

// A failed lookup counts as an unknown script, which is then treated as spaced and as taking
// diacritics.
UScriptCode script_of(utf8proc_int32_t codepoint) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(codepoint, &status);
  return U_SUCCESS(status) ? script : USCRIPT_UNKNOWN;
}

// Whether a mark on a letter of script is a diacritic, folded away: accents, and the vowel
// points Arabic and Hebrew are written with or without. A mark on no letter (at the start, after
// a space or a digit) is dropped too. In other scripts a mark makes another letter or is a vowel.
bool takes_diacritics(UScriptCode script) {
  switch (script) {
    case USCRIPT_LATIN:
    case USCRIPT_GREEK:
    case USCRIPT_CYRILLIC:
    case USCRIPT_COPTIC:
    case USCRIPT_ARMENIAN:
    case USCRIPT_ARABIC:
    case USCRIPT_HEBREW:
    case USCRIPT_COMMON:
    case USCRIPT_INHERITED:
    case USCRIPT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

// How a piece of a run of letters is split into words.
enum class Writing { kSpaced, kPairs, kDictionary };

// How a run of script's letters is split into words: in pairs for scripts written without spaces
// whose words are mostly short (Han, Hiragana) and for Hangul, whose particles join the word they
// follow; by ICU's dictionaries for the others written without spaces.
Writing writing_of(UScriptCode script) {
  // Katakana falls to the default, so a run of it stays one word.
  switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_HANGUL:
      return Writing::kPairs;
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return Writing::kDictionary;
    default:
      return Writing::kSpaced;
  }
}

// text mapped by utf8proc with options.
std::string mapped(std::string_view text, int options) {
  // utf8proc allocates the result with malloc, so it is released with std::free on both paths. The
  // length is passed explicitly, so a NUL inside the text does not end it.
  utf8proc_uint8_t* result = nullptr;
  const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &result,
                                   static_cast<utf8proc_option_t>(options));
  if (length < 0) {
    std::free(result);
    throw std::runtime_error(std::string("cannot fold text: ") + utf8proc_errmsg(length));
  }
  std::string folded(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
  std::free(result);
  return folded;
}

// Decomposed text without the marks of letters whose marks are diacritics.
std::string without_diacritics(std::string_view decomposed) {
  // Each base character decides for all the marks that follow it. "e" with an acute loses the
  // accent, while the voicing mark split off a Hiragana letter is kept, since it makes another
  // letter. Starting with true drops marks that come before any letter.
  std::string kept;
  kept.reserve(decomposed.size());
  bool drop_marks = true;
  for (std::size_t position = 0; position < decomposed.size();) {
    const auto [codepoint, length] = decode(decomposed, position);
    if (!is_mark(codepoint)) {
      drop_marks = takes_diacritics(script_of(codepoint));
      kept.append(decomposed.substr(position, length));
    } else if (!drop_marks) {
      kept.append(decomposed.substr(position, length));
    }
    position += length;
  }
  return kept;
}

// Whether text holds only characters below U+0580, the end of the Armenian letters: Latin,
// Greek, Coptic, Cyrillic and Armenian, all written with spaces, and the marks they take. No
// UTF-8 byte of such text reaches 0xD6.
bool is_below_armenian_end(std::string_view text) {
  // U+057F is encoded as D5 BF and U+0580 as D6 80, while continuation bytes end at BF, so one
  // comparison a byte is enough. Invalid bytes below 0xD6 pass as well, so a true result does not
  // mean the text is valid.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0xD6; });
}

// text with every byte that does not start a valid UTF-8 sequence replaced by a space.
std::string valid_utf8(std::string_view text) {
  // Makes the text fit for decode and utf8proc_map. The space also separates words: an "a" and a
  // "b" with a stray 0xFF between them become "a b".
  std::string result;
  result.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    utf8proc_int32_t codepoint = 0;
    const auto length =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + position),
                         static_cast<utf8proc_ssize_t>(text.size() - position), &codepoint);
    // Only one byte is skipped, so a valid character right after a broken sequence is still read.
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

void Tokenizer::StemmerDeleter::operator()(sb_stemmer* stemmer) const {
  sb_stemmer_delete(stemmer);
}

void Tokenizer::BreakIteratorDeleter::operator()(UBreakIterator* iterator) const {
  ubrk_close(iterator);
}

// Without a language stemmer_ stays null, and term_of then returns words unchanged and drops none.
// The encoding asked for matches the UTF-8 that fold produces.
Tokenizer::Tokenizer(const std::optional<std::string>& language) {
  if (!language) return;
  stemmer_.reset(sb_stemmer_new(language->c_str(), "UTF_8"));
  if (!stemmer_) throw std::invalid_argument("unknown stemming language: " + *language);
  english_stop_words_ = is_english(*language);
}

// The library's list ends with a null pointer.
std::vector<std::string> Tokenizer::languages() {
  std::vector<std::string> names;
  for (const char** name = sb_stemmer_list(); *name; ++name) names.emplace_back(*name);
  return names;
}

// Takes the cheapest of three routes the text allows. The flag describes the input and not the
// result: an accented "e" folds to plain "e" but leaves it false.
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
  // Compatibility mapping turns a ligature such as "fi" into its letters, case folding turns a
  // sharp s into "ss", and ignorable characters such as the soft hyphen vanish instead of
  // splitting a word.
  constexpr int kFolding = UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE;
  if (is_below_armenian_end(text)) {
    // Every mark here sits on a letter whose marks are diacritics, or on none: all are stripped.
    folded_ = mapped(valid_utf8(text), kFolding | UTF8PROC_COMPOSE | UTF8PROC_STRIPMARK);
    return;
  }
  // NFKD and case folded, diacritics stripped, then composed again: NFKC.
  const std::string decomposed = mapped(valid_utf8(text), kFolding | UTF8PROC_DECOMPOSE);
  // Composing matters beyond accents: decomposition breaks Hangul syllables into their letters,
  // and add_pairs would otherwise pair those instead of syllables.
  folded_ = mapped(without_diacritics(decomposed), UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

// Leaves the next run in run_ and moves position past it and the separator that ended it.
// Separators before a run are skipped while run_ is empty. An apostrophe stays only between two
// word characters: "don't" is one run, while "dogs' tails" gives "dogs" and "tails".
bool Tokenizer::next_run(std::size_t& position) {
  run_.clear();
  while (position < folded_.size()) {
    const auto [codepoint, length] = decode(folded_, position);
    if (is_word_codepoint(codepoint)) {
      run_.append(folded_, position, length);
    } else if (!run_.empty() && is_apostrophe(codepoint) && position + length < folded_.size() &&
               is_word_codepoint(decode(folded_, position + length).first)) {
      // A typographic apostrophe is written as the plain one, so that both spellings give the same
      // word and match the stop list.
      run_.push_back('\'');
    } else if (!run_.empty()) {
      position += length;
      return true;
    }
    position += length;
  }
  // The last run has no separator after it, so it is reported here; an empty run_ means the text
  // is used up.
  return !run_.empty();
}

// Words are kept as offsets and sizes rather than views, because words_ may move as it grows.
void Tokenizer::split_words() {
  words_.clear();
  word_spans_.clear();
  std::size_t position = 0;
  while (next_run(position)) split_run();
}

void Tokenizer::split_run() {
  // Text in this range is written with spaces, and next_run leaves no apostrophe at either end, so
  // the run is one word as it stands.
  if (is_below_armenian_end(run_)) return add_word(run_);
  const auto add_piece = [this](std::string_view piece, Writing writing) {
    if (writing == Writing::kPairs) return add_pairs(piece);
    if (writing == Writing::kDictionary) return add_dictionary_words(piece);
    add_spaced_word(piece);
  };
  // A piece grows until a character needs another way of splitting. In a run of two Han
  // characters, two Katakana letters and the length mark, the first Katakana letter closes the Han
  // piece, which goes to add_pairs; the length mark stays with the Katakana, and the three form
  // one spaced word.
  std::size_t piece_start = 0;
  Writing piece_writing = Writing::kSpaced;
  UScriptCode piece_script = USCRIPT_COMMON;
  for (std::size_t position = 0; position < run_.size();) {
    const auto [codepoint, length] = decode(run_, position);
    const UScriptCode script = script_of(codepoint);
    const bool shared = script == USCRIPT_COMMON || script == USCRIPT_INHERITED;
    // A mark, or a character the piece's script also writes (the Kana length mark), stays in it.
    const bool stays = position > 0 && (is_mark(codepoint) || script == USCRIPT_INHERITED ||
                                        (shared && uscript_hasScript(codepoint, piece_script)));
    if (!stays) {
      // Digits and apostrophes belong to no single script and count as spaced, so digits after Han
      // characters become a word of their own.
      const Writing writing = shared ? Writing::kSpaced : writing_of(script);
      // At position 0 there is no piece to close yet, whatever the starting value of
      // piece_writing.
      if (position > 0 && writing != piece_writing) {
        add_piece(std::string_view(run_).substr(piece_start, position - piece_start),
                  piece_writing);
        piece_start = position;
      }
      // A shared character inside a piece leaves its script alone, so a length mark after a digit
      // is still compared with the Katakana before it. At the start of a piece the script is
      // replaced even by a shared one, lest the former piece's script linger.
      if (position == piece_start || !shared) piece_script = script;
      piece_writing = writing;
    }
    position += length;
  }
  // The loop closes a piece only when the next begins, so the last one is added here.
  add_piece(std::string_view(run_).substr(piece_start), piece_writing);
}

void Tokenizer::add_spaced_word(std::string_view word) {
  // An apostrophe that joined this word to a neighbour of another writing is part of neither.
  while (!word.empty() && word.front() == '\'') word.remove_prefix(1);
  while (!word.empty() && word.back() == '\'') word.remove_suffix(1);
  add_word(word);
}

// Trimming apostrophes can leave nothing, which must not become a word. The span is recorded
// before the append, while the size of words_ is still the word's start.
void Tokenizer::add_word(std::string_view word) {
  if (word.empty()) return;
  word_spans_.emplace_back(words_.size(), word.size());
  words_.append(word);
}

// Overlapping pairs let a search match any two neighbouring characters, wherever the real word
// boundaries lie. Three Han characters of three bytes each have starts 0, 3, 6 and 9, and give the
// words at bytes 0 to 6 and 3 to 9.
void Tokenizer::add_pairs(std::string_view piece) {
  // Where each character starts, its marks with it; then the piece's end.
  std::vector<std::size_t> starts;
  for (std::size_t position = 0; position < piece.size();) {
    const auto [codepoint, length] = decode(piece, position);
    // A mark at the very start has no character to join and counts as one itself, so the first
    // start is 0.
    if (starts.empty() || !is_mark(codepoint)) starts.push_back(position);
    position += length;
  }
  starts.push_back(piece.size());
  // With the end counted in, three entries mean two characters: a piece of one or two is a word
  // whole.
  if (starts.size() <= 3) {
    add_word(piece);
    return;
  }
  for (std::size_t at = 0; at + 2 < starts.size(); ++at) {
    add_word(piece.substr(starts[at], starts[at + 2] - starts[at]));
  }
}

void Tokenizer::add_dictionary_words(std::string_view piece) {
  UErrorCode status = U_ZERO_ERROR;
  // The iterator is opened on first need and kept for later pieces, so text without such scripts
  // never pays for it.
  if (!dictionary_break_) {
    dictionary_break_.reset(ubrk_open(UBRK_WORD, "", nullptr, 0, &status));
    if (U_FAILURE(status)) {
      dictionary_break_.reset();
      throw std::runtime_error(std::string("cannot split words: ") + u_errorName(status));
    }
  }
  UText text = UTEXT_INITIALIZER;
  // ICU calls do nothing once status holds a failure, so the single check below covers both this
  // call and the next.
  utext_openUTF8(&text, piece.data(), static_cast<std::int64_t>(piece.size()), &status);
  ubrk_setUText(dictionary_break_.get(), &text, &status);
  if (U_FAILURE(status)) {
    utext_close(&text);
    throw std::runtime_error(std::string("cannot split words: ") + u_errorName(status));
  }
  // Boundaries are byte offsets into piece, the text being UTF-8.
  std::int32_t start = ubrk_first(dictionary_break_.get());
  for (std::int32_t end = ubrk_next(dictionary_break_.get()); end != UBRK_DONE;
       start = end, end = ubrk_next(dictionary_break_.get())) {
    // Every stretch between boundaries is a word, as next_run has already ended runs at spaces and
    // punctuation.
    add_word(piece.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  utext_close(&text);
}

// False past the end, so callers may probe the byte at or just after it without a check of their
// own.
bool Tokenizer::is_ascii_word_byte(std::size_t at) const {
  return at < folded_.size() && is_ascii_word_character(static_cast<unsigned char>(folded_[at]));
}

// Follows the joining rule of next_run, but without copying: found is a view into folded_, good
// until the next fold. "it's 5pm" yields "it's", then "5pm", then false with found left as it was.
bool Tokenizer::next_ascii_word(std::size_t& position, std::string_view& found) const {
  while (position < folded_.size() && !is_ascii_word_byte(position)) ++position;
  if (position == folded_.size()) return false;
  std::size_t end = position;
  for (;;) {
    while (is_ascii_word_byte(end)) ++end;
    // An apostrophe between two word characters joins them.
    if (end == folded_.size() || folded_[end] != '\'' || !is_ascii_word_byte(end + 1)) break;
    ++end;
  }
  found = std::string_view(folded_).substr(position, end - position);
  position = end;
  return true;
}

// Looks for the bytes first and then checks that they are a whole word. For "cat" in "concat cat"
// the match at 3 has a letter before it, so the search goes on and accepts the one at 7. The word
// must already be folded.
bool Tokenizer::holds_ascii_word(std::string_view word) const {
  const std::string_view folded(folded_);
  if (word.empty()) return false;
  for (std::size_t at = folded.find(word); at != std::string_view::npos;
       at = folded.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    // An apostrophe joins only with a word character beyond it, so "t" is not found in "don't",
    // nor "can" in "can't", but a quoted 'can' is.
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

// Compares whole folded words, not stems, so the given words must be folded in the same way. ASCII
// text is searched in place and only other text is split into words; with no words given the
// answer is false.
bool Tokenizer::holds_any_word(std::string_view text, std::span<const std::string_view> words) {
  fold(text);
  if (folded_is_ascii_) {
    return std::any_of(words.begin(), words.end(),
                       [this](std::string_view word) { return holds_ascii_word(word); });
  }
  split_words();
  return std::any_of(word_spans_.begin(), word_spans_.end(), [&](const auto& span) {
    const std::string_view word = std::string_view(words_).substr(span.first, span.second);
    return std::find(words.begin(), words.end(), word) != words.end();
  });
}

// An empty result means a stop word. Otherwise the view is either word itself or the stemmer's own
// buffer, which the next call overwrites, so a caller must use or copy it before stemming again.
std::string_view Tokenizer::term_of(std::string_view word) {
  if (!stemmer_) return word;
  // Tested before stemming, because the list holds words as written and not their stems.
  if (english_stop_words_ && is_stop_word(word)) return {};
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                      static_cast<int>(word.size()));
  if (!stem) throw std::bad_alloc();
  return {reinterpret_cast<const char*>(stem),
          static_cast<std::size_t>(sb_stemmer_length(stemmer_.get()))};
}

// Each thread has its own tokenizer for each language, kept until the thread ends. The reference
// stays good when the list grows, since the vector moves only the pointers. An unknown language
// throws before anything is added.
Tokenizer& thread_tokenizer(const std::optional<std::string>& language) {
  // Few languages are ever asked for: a short list searched in order.
  thread_local std::vector<std::pair<std::optional<std::string>, std::unique_ptr<Tokenizer>>> made;
  for (auto& [made_for, tokenizer] : made) {
    if (made_for == language) return *tokenizer;
  }
  auto tokenizer = std::make_unique<Tokenizer>(language);
  return *made.emplace_back(language, std::move(tokenizer)).second;
}

// Terms come in text order with repeats kept, and stop words leave no gap. Each is copied because
// the stemmer reuses its buffer.
std::vector<std::string> Tokenizer::terms(std::string_view text) {
  std::vector<std::string> result;
  for_each_word(text, [&](std::string_view word) {
    const std::string_view term = term_of(word);
    if (!term.empty()) result.emplace_back(term);
  });
  return result;
}

}  // namespace taverin
