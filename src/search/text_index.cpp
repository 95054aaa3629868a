/*
 * Turns a store's records into weighted term counts and keeps them twice, as postings by term and
 * as a packed list by record. catch_up files the records that are new: file_record has file_text
 * cut the type and data values into words, term_for_word turns each into a term number, and the
 * gathered occurrences are then sorted, summed and written to both forms. Term numbers and key
 * weights are remembered between records, so repeated words and keys cost one lookup. The reading
 * methods see only what catch_up has filed.
 */
#include "search/text_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/growth.h"
#include "core/temporal_core.h"

namespace taverin {
namespace {

// Handing free heap back costs a walk of the heap, so only a catch-up this large does it.
constexpr std::size_t kSmallestTrimmedCatchUp = 4096;

}  // namespace

// Finiteness is tested first because NaN compares false with everything and would pass the range
// tests.
void check_settings(const SearchSettings& settings) {
  if (!std::isfinite(settings.k1) || settings.k1 < 0) {
    throw std::invalid_argument("k1 must be a finite number >= 0");
  }
  if (!std::isfinite(settings.b) || settings.b < 0 || settings.b > 1) {
    throw std::invalid_argument("b must lie in [0, 1]");
  }
  for (const auto& [key, weight] : settings.field_weights) {
    // Weights are kept in single precision, and a version's weighted counts summed in it: a
    // weight this low leaves room for a billion words before a sum could overflow.
    if (!std::isfinite(weight) || weight < 0 || weight > kMostFieldWeight) {
      throw std::invalid_argument("the weight of field '" + key +
                                  "' must be finite, >= 0 and at most 1e+29 (weights are kept "
                                  "in single precision)");
    }
  }
  // Built only for its constructor, which throws std::invalid_argument for a language the stemmer
  // does not know.
  Tokenizer check(settings.language);
}

TextIndex::TextIndex(SearchSettings settings)
    : settings_(std::move(settings)), tokenizer_(settings_.language) {}

std::shared_ptr<StoreAttachment> TextIndex::fresh() const {
  return std::make_shared<TextIndex>(settings_);
}

// Empties everything derived from records and keeps the settings and tokenizer. The arrays indexed
// by text, term, record and key number must go together, since their numbers are handed out
// afresh.
void TextIndex::start_again(const ReadHandle& core) {
  // Words and terms too: the words held are those of the records filed, which the typo rule
  // reads.
  texts_.clear();
  word_terms_.clear();
  text_terms_.clear();
  last_word_.clear();
  earlier_word_.clear();
  term_count_ = 0;
  postings_.clear();
  packed_count_ = 0;
  lengths_.clear();
  record_terms_.clear();
  record_term_ends_.clear();
  filed_terms_ = 0;
  total_length_ = 0;
  key_weights_.clear();
  generation_ = core.layout_generation();
}

// The size of lengths_ is the next record to file. An index longer than the store starts again
// too, which also keeps the subtraction below from wrapping round.
void TextIndex::catch_up(const ReadHandle& core) {
  if (generation_ != core.layout_generation() || lengths_.size() > core.record_count()) {
    start_again(core);
  }
  reserve_more(lengths_, core.record_count() - lengths_.size());
  for (auto index = static_cast<record_index>(lengths_.size()); index < core.record_count();
       ++index) {
    file_record(core, index);
  }
  // Packing when the records filed have grown by a quarter since the last time keeps the room
  // runs leave to grow from dominating, at a cost proportional to what was filed.
  const std::size_t filed = lengths_.size() - packed_count_;
  // The new records are measured against the new total: after a pack at 1000 records the next
  // comes at 1334, where 4 * 334 = 1336 reaches the total; at 1333 it is still one short.
  if (4 * filed >= lengths_.size()) {
    postings_.pack();
    packed_count_ = lengths_.size();
    if (filed >= kSmallestTrimmedCatchUp) release_free_heap();
  }
}

// A record without words still gets a length of 0 and an end offset, so that both arrays stay
// indexed by record number.
void TextIndex::file_record(const ReadHandle& core, record_index index) {
  const StoredEvent& record = core.record(index);
  length_ = 0;
  file_text(core.type_name(record), 1.0F);
  for (const DataEntry& entry : core.data(record)) {
    const float weight = key_weight(core, entry.key);
    if (weight > 0) file_text(core.data_value(entry), weight);
  }
  const auto length = static_cast<float>(length_);
  // Each term's weights summed in the order its words came, as one running count would.
  std::sort(occurrences_.begin(), occurrences_.end(), [](const Occurrence& a, const Occurrence& b) {
    // std::sort is not stable and floating-point sums depend on their order, so order settles ties
    // between occurrences of one term.
    return a.term != b.term ? a.term < b.term : a.order < b.order;
  });
  // Starting from 0 makes the first gap the term number itself: terms 3, 3 and 7 give two entries,
  // with gaps 3 and 4.
  term_number previous = 0;
  for (auto first = occurrences_.begin(); first != occurrences_.end();) {
    double count = 0;
    auto last = first;
    for (; last != occurrences_.end() && last->term == first->term; ++last) count += last->weight;
    postings_.add(first->term, {index, static_cast<float>(count)}, length);
    append_record_term(first->term - previous, static_cast<float>(count));
    ++filed_terms_;
    previous = first->term;
    first = last;
  }
  reserve_more(record_term_ends_, 1);
  record_term_ends_.push_back(record_terms_.size());
  occurrences_.clear();
  lengths_.push_back(length);
  total_length_ += length;
}

// The lowest bit of the varint tells whether a float follows. Gap 5 with count 1 gives 10, the
// single byte 0x0A; gap 100 with count 2 gives 201, the bytes 0xC9 0x01 and then the float. Even a
// full 64-bit word takes ten bytes, so with the float it fits in the buffer.
void TextIndex::append_record_term(term_number gap, float count) {
  constexpr unsigned kMore = 0x80;
  const bool plain = count == 1.0F;
  std::uint64_t word = std::uint64_t{gap} << 1 | (plain ? 0 : 1);
  std::uint8_t bytes[16];
  std::size_t size = 0;
  for (; word >= kMore; word >>= 7) bytes[size++] = static_cast<std::uint8_t>(word | kMore);
  bytes[size++] = static_cast<std::uint8_t>(word);
  if (!plain) {
    std::memcpy(bytes + size, &count, sizeof count);
    size += sizeof count;
  }
  reserve_more(record_terms_, size);
  record_terms_.insert(record_terms_.end(), bytes, bytes + size);
}

// Decodes the whole list, adding up gaps to recover term numbers. The asked terms may come in any
// order or repeat, but by_term needs a place for each of them.
void TextIndex::term_counts(record_index record, std::span<const term_number> terms,
                            std::span<float> by_term) const {
  constexpr unsigned kMore = 0x80;
  std::fill(by_term.begin(), by_term.end(), 0.0F);
  const std::uint8_t* in = record_terms_.data() + (record == 0 ? 0 : record_term_ends_[record - 1]);
  const std::uint8_t* const end = record_terms_.data() + record_term_ends_[record];
  term_number term = 0;
  while (in < end) {
    std::uint64_t word = 0;
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t byte = *in++;
      word |= std::uint64_t{byte & (kMore - 1)} << shift;
      if (byte < kMore) break;
    }
    term += static_cast<term_number>(word >> 1);
    float count = 1.0F;
    if ((word & 1) != 0) {
      // The float lies at whatever byte the varint ended on, so it is copied out rather than read
      // in place.
      std::memcpy(&count, in, sizeof count);
      in += sizeof count;
    }
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (terms[t] == term) by_term[t] = count;
    }
  }
}

void TextIndex::file_text(std::string_view text, float weight) {
  tokenizer_.for_each_word(text, [&](std::string_view word) {
    const term_number term = term_for_word(word);
    if (term == kStopWord) return;
    occurrences_.push_back({term, static_cast<std::uint32_t>(occurrences_.size()), weight});
    length_ += weight;
  });
}

// A number equal to the former end means the text is new, and the three arrays indexed by text
// then grow with the table.
std::uint32_t TextIndex::text_number(std::string_view text) {
  const std::uint32_t before = texts_.end_number();
  const std::uint32_t number = texts_.enter(text);
  if (number == before) {
    for (auto* by_text : {&word_terms_, &text_terms_, &earlier_word_}) reserve_more(*by_text, 1);
    word_terms_.push_back(kNotWord);
    text_terms_.push_back(kNoTerm);
    earlier_word_.push_back(kNoText);
  }
  return number;
}

// Stems each distinct word once. When "meeting" and then "meetings" are filed under "meet",
// last_word_ points to "meetings", whose earlier_word_ is "meeting", which ends the chain.
term_number TextIndex::term_for_word(std::string_view word) {
  const std::uint32_t text = text_number(word);
  if (word_terms_[text] != kNotWord) return word_terms_[text];
  const std::string_view stem = tokenizer_.term_of(word);
  if (stem.empty()) return word_terms_[text] = kStopWord;
  const term_number term = term_for_stem(stem);
  // Indexed anew, because entering the stem may have grown and moved these vectors.
  word_terms_[text] = term;
  earlier_word_[text] = last_word_[term];
  last_word_[term] = text;
  return term;
}

// Terms are numbered from 0 as they are first met, and last_word_ gains its slot here, before
// term_for_word links a word to it.
term_number TextIndex::term_for_stem(std::string_view stem) {
  const std::uint32_t text = text_number(stem);
  if (text_terms_[text] == kNoTerm) {
    text_terms_[text] = term_count_++;
    reserve_more(last_word_, 1);
    last_word_.push_back(kNoText);
  }
  return text_terms_[text];
}

// A negative entry marks a key not looked up yet, so a weight of 0 is remembered like any other.
float TextIndex::key_weight(const ReadHandle& core, name_number key) {
  if (key >= key_weights_.size()) key_weights_.resize(key + 1, -1.0F);
  if (key_weights_[key] < 0) {
    key_weights_[key] = static_cast<float>(field_weight(core.data_key(DataEntry{key, 0})));
  }
  return key_weights_[key];
}

double TextIndex::field_weight(std::string_view key) const {
  const auto found = settings_.field_weights.find(key);
  return found == settings_.field_weights.end() ? 1.0 : found->second;
}

// A text held only as a word is no term: with just "meeting" filed, "meet" is found here and
// "meeting" is not.
std::optional<term_number> TextIndex::find_term(std::string_view term) const {
  const auto text = texts_.find(term);
  if (!text || text_terms_[*text] == kNoTerm) return std::nullopt;
  return text_terms_[*text];
}

// Follows the chain from the word first filed last back to the earliest.
void TextIndex::words_of(term_number term, std::vector<std::string_view>& words) const {
  for (std::uint32_t text = last_word_[term]; text != kNoText; text = earlier_word_[text]) {
    words.push_back(texts_.name(text));
  }
}

// The reverse of find_term: a stem never filed as a word itself gives nothing.
std::optional<term_number> TextIndex::term_of_word(std::string_view word) const {
  const auto text = texts_.find(word);
  if (!text || word_terms_[*text] == kStopWord || word_terms_[*text] == kNotWord) {
    return std::nullopt;
  }
  return word_terms_[*text];
}

double TextIndex::average_length() const {
  return lengths_.empty() ? 0.0 : total_length_ / static_cast<double>(lengths_.size());
}

}  // namespace taverin
