#pragma once
// The inverted index of a store's text, kept beside the store as its attachment. Every record
// (each version of every branch, refuted ones included) is one document: its type, weighted 1,
// and its data values, each weighted by its key's field weight. A posting holds a record and
// the weighted count of one term in it; a document's length is the weighted count of all its
// terms. The index covers records [0, indexed_count()) of the store layout it was built for, and
// catches up by appending: the store only appends, except when its layout generation changes,
// which makes the index start again. Beside the postings, each record's own terms and counts
// (ascending by term, as varints of the gaps between term numbers, a count other than 1 after its
// term) let a search over few candidates score them without walking postings.
// Invariant: postings of a term are in ascending record order; record r's terms are
// record_terms_[record_term_ends_[r - 1], record_term_ends_[r]) and hold exactly the postings of r.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/name_table.h"
#include "core/store_attachment.h"
#include "core/stored_event.h"
#include "core/writer_first_mutex.h"
#include "search/posting_lists.h"
#include "search/tokenizer.h"

namespace taverin {

class ReadHandle;

// How a store's text is ranked. Field weights are kept in single precision.
struct SearchSettings {
  double k1 = 1.2;
  double b = 0.75;
  std::map<std::string, double, std::less<>> field_weights;  // Data key -> weight; others 1.
  std::optional<std::string> language = "english";           // Nothing: no stemming, no stops.
};

// The greatest field weight: weighted counts of up to a billion words stay finite as floats.
inline constexpr double kMostFieldWeight = 1e29;

// Throws std::invalid_argument unless k1 >= 0, 0 <= b <= 1, every weight finite, >= 0 and at
// most kMostFieldWeight, and the language known.
void check_settings(const SearchSettings& settings);

class TextIndex : public StoreAttachment {
 public:
  explicit TextIndex(SearchSettings settings);
  std::shared_ptr<StoreAttachment> fresh() const override;

  const SearchSettings& settings() const { return settings_; }
  // Guards everything below settings(): exclusive to catch up, shared to read.
  WriterFirstMutex& mutex() const { return mutex_; }

  // Files core's records not yet filed, first starting again when core's layout changed. The
  // caller holds core's read lock and this index's mutex exclusively.
  void catch_up(const ReadHandle& core);

  // Lookups, under core's read lock and this index's shared mutex, after catch_up.
  std::optional<term_number> find_term(std::string_view term) const;
  // The term a folded word of filed text stands for; nothing for a stop word or a word never
  // filed.
  std::optional<term_number> term_of_word(std::string_view word) const;
  // Appends to words the folded words of filed text that stand for term, each once.
  void words_of(term_number term, std::vector<std::string_view>& words) const;

  const PostingLists& postings() const { return postings_; }
  // Sets by_term[t] to the weighted count of terms[t] in record (0 when it holds none), read
  // from the record's own list of terms: a few records cost themselves, however many postings
  // the terms have.
  void term_counts(record_index record, std::span<const term_number> terms,
                   std::span<float> by_term) const;
  // How many distinct terms a record holds, on average: what reading its own list costs.
  double terms_per_record() const {
    return lengths_.empty() ? 0.0
                            : static_cast<double>(filed_terms_) / static_cast<double>(lengths_.size());
  }
  double document_length(record_index record) const { return lengths_[record]; }
  // By record.
  std::span<const float> document_lengths() const { return lengths_; }
  std::size_t document_count() const { return lengths_.size(); }
  double average_length() const;
  // The weight of a data key's values; 0 leaves them out.
  double field_weight(std::string_view key) const;

 private:
  void start_again(const ReadHandle& core);
  void file_record(const ReadHandle& core, record_index index);
  // Adds every term of text, each counting weight, to the record being filed.
  void file_text(std::string_view text, float weight);
  // Appends one term of the record being filed to its list: the gap from its term before, and
  // its weighted count.
  void append_record_term(term_number gap, float count);
  term_number term_for_word(std::string_view word);
  float key_weight(const ReadHandle& core, name_number key);

  // In word_terms_: a stop word, and a text met only as a term so far; in text_terms_: a text
  // that is no term.
  static constexpr term_number kStopWord = ~term_number{0};
  static constexpr term_number kNotWord = kStopWord - 1;
  static constexpr term_number kNoTerm = kStopWord;

  // The number of text in texts_, entering it if it is new.
  std::uint32_t text_number(std::string_view text);
  term_number term_for_stem(std::string_view stem);

  const SearchSettings settings_;
  mutable WriterFirstMutex mutex_;
  Tokenizer tokenizer_;
  std::uint64_t generation_ = 0;
  // Folded words and terms met, each text once: most words are their own term.
  NameTable texts_;
  std::vector<term_number> word_terms_;  // By text: its term as a word, kStopWord or kNotWord.
  std::vector<term_number> text_terms_;  // By text: the term it is, or kNoTerm.
  // The words of each term as a chain through the texts: by term, the text last filed as one of
  // its words; by text, the one filed as a word of the same term before it, or kNoText.
  static constexpr std::uint32_t kNoText = ~std::uint32_t{0};
  std::vector<std::uint32_t> last_word_;
  std::vector<std::uint32_t> earlier_word_;
  PostingLists postings_;
  std::size_t packed_count_ = 0;          // Records filed when postings_ was last packed.
  std::vector<float> lengths_;       // By record.
  std::vector<std::uint8_t> record_terms_;
  std::vector<std::uint64_t> record_term_ends_;  // By record.
  std::uint64_t filed_terms_ = 0;                // Entries of every record's list.
  double total_length_ = 0;          // Sum of lengths_.
  std::vector<float> key_weights_;   // By key name number; negative: not looked up yet.
  term_number term_count_ = 0;
  // The record being filed: the terms of its words so far, in order, and its length.
  struct Occurrence {
    term_number term;
    std::uint32_t order;
    float weight;
  };
  std::vector<Occurrence> occurrences_;
  double length_ = 0;
};

}  // namespace taverin
