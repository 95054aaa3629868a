#pragma once
// The inverted index of a store's text, kept beside the store as its attachment. Every record
// (each version of every branch, refuted ones included) is one document: its type, weighted 1,
// and its data values, each weighted by its key's field weight. A posting holds a record and
// the weighted count of one term in it; a document's length is the weighted count of all its
// terms. The index covers records [0, indexed_count()) of the store layout it was built for, and
// catches up by appending: the store only appends, except when its layout generation changes,
// which makes the index start again. Invariant: postings of a term are in ascending record order.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/store_attachment.h"
#include "core/stored_event.h"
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

// Throws std::invalid_argument unless k1 >= 0, 0 <= b <= 1, every weight finite and >= 0, and
// the language known.
void check_settings(const SearchSettings& settings);

struct Posting {
  record_index record;
  float frequency;  // Weighted count of the term in the record.
};

using term_number = std::uint32_t;

// What bounds the score of every posting in a run of kPostingsPerBlock consecutive postings of a
// term (the last run may be shorter): a score grows with the frequency and shrinks with length.
struct PostingBlock {
  record_index last_record;
  float max_frequency;
  float min_length;
};
inline constexpr std::size_t kPostingsPerBlock = 64;

class TextIndex : public StoreAttachment {
 public:
  explicit TextIndex(SearchSettings settings);
  std::shared_ptr<StoreAttachment> fresh() const override;

  const SearchSettings& settings() const { return settings_; }
  // Guards everything below settings(): exclusive to catch up, shared to read.
  std::shared_mutex& mutex() const { return mutex_; }

  // Files core's records not yet filed, first starting again when core's layout changed. The
  // caller holds core's read lock and this index's mutex exclusively.
  void catch_up(const ReadHandle& core);

  // Lookups, under core's read lock and this index's shared mutex, after catch_up.
  std::optional<term_number> find_term(std::string_view term) const;
  // The term a folded word of filed text was filed as (kStopWord for a stop word), or nothing
  // for a word no filed text holds.
  static constexpr term_number kStopWord = ~term_number{0};
  std::optional<term_number> filed_term(std::string_view word) const;
  // The folded words of filed text that stem to term.
  std::span<const std::string* const> words_of(term_number term) const { return words_of_[term]; }

  std::span<const Posting> postings(term_number term) const { return postings_[term]; }
  // Block j covers postings [j * kPostingsPerBlock, (j + 1) * kPostingsPerBlock).
  std::span<const PostingBlock> blocks(term_number term) const { return blocks_[term]; }
  double document_length(record_index record) const { return lengths_[record]; }
  std::size_t document_count() const { return lengths_.size(); }
  double average_length() const;
  // The weight of a data key's values; 0 leaves them out.
  double field_weight(std::string_view key) const;

 private:
  void start_again(const ReadHandle& core);
  void file_record(const ReadHandle& core, record_index index);
  // Adds every term of text, each counting weight, to the record being filed.
  void file_text(std::string_view text, float weight);
  void file_posting(term_number term, Posting posting, float length);
  term_number term_for_word(std::string_view word);
  float key_weight(const ReadHandle& core, name_number key);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Dictionary = std::unordered_map<std::string, term_number, Hash, std::equal_to<>>;

  const SearchSettings settings_;
  mutable std::shared_mutex mutex_;
  Tokenizer tokenizer_;
  std::uint64_t generation_ = 0;
  Dictionary words_;  // Folded word -> its term, or kStopWord.
  Dictionary terms_;  // Term -> its number.
  std::vector<std::vector<const std::string*>> words_of_;  // By term: its keys in words_.
  std::vector<std::vector<Posting>> postings_;
  std::vector<std::vector<PostingBlock>> blocks_;
  std::vector<float> lengths_;       // By record.
  double total_length_ = 0;          // Sum of lengths_.
  std::vector<float> key_weights_;   // By key name number; negative: not looked up yet.
  // The record being filed: its terms and their weighted counts so far.
  std::vector<term_number> touched_;
  std::vector<double> counts_;       // By term; 0 outside the record being filed.
  double length_ = 0;
};

}  // namespace taverin
