#include "search/search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <stdexcept>

#include "core/temporal_core.h"
#include "search/ranked.h"
#include "search/vector_search.h"

namespace taverin {
namespace {

std::shared_ptr<TextIndex> attached_index(const ReadHandle& core) {
  auto attachment = core.attachment().get_or_attach(
      [] { return std::make_shared<TextIndex>(SearchSettings{}); });
  return std::static_pointer_cast<TextIndex>(attachment);
}

// Every filter of a search but the text, resolved against the store once. The store's read
// lock is held for its whole life.
class Admission {
 public:
  Admission(const ReadHandle& core, const SearchFilters& filters, VisibilityFilter visibility)
      : core_(core), filters_(filters), visibility_(visibility) {
    if (filters.ids) {
      ids_.emplace();
      for (const std::string& id : *filters.ids) {
        if (auto number = core.find_id(id)) ids_->push_back(*number);
      }
      std::sort(ids_->begin(), ids_->end());
      ids_->erase(std::unique(ids_->begin(), ids_->end()), ids_->end());
    }
    if (filters.types) types_.emplace(filters.types->begin(), filters.types->end());
  }

  bool admits(record_index index) const {
    const StoredEvent& record = core_.record(index);
    if (!core_.is_visible(record, visibility_)) return false;
    if (filters_.window && (record.valid_from > filters_.window->end ||
                            record.valid_to < filters_.window->start)) {
      return false;
    }
    if (ids_ && !std::binary_search(ids_->begin(), ids_->end(), record.id)) return false;
    if (types_ && !types_->contains(core_.type_name(record))) return false;
    if (!matches_where(record)) return false;
    return !filters_.latest_only || core_.latest_visible(record.id, visibility_) == index;
  }

  // The records a narrow filter allows, in record order, or nothing when no filter narrows.
  // Only ids and window narrow; of the two, the ids when both are given.
  std::optional<std::vector<record_index>> narrowed() const {
    std::vector<record_index> records;
    if (ids_) {
      for (id_number id : *ids_) {
        const auto versions = core_.versions(id);
        records.insert(records.end(), versions.begin(), versions.end());
      }
    } else if (filters_.window) {
      records = core_.records_reaching(filters_.window->start, filters_.window->end,
                                       visibility_.branch);
    } else {
      return std::nullopt;
    }
    std::sort(records.begin(), records.end());
    return records;
  }

 private:
  bool matches_where(const StoredEvent& record) const {
    const auto data = core_.data(record);
    return std::all_of(filters_.where.begin(), filters_.where.end(), [&](const auto& wanted) {
      return std::any_of(data.begin(), data.end(), [&](const DataEntry& entry) {
        return core_.data_key(entry) == wanted.first && core_.data_value(entry) == wanted.second;
      });
    });
  }

  const ReadHandle& core_;
  const SearchFilters& filters_;
  VisibilityFilter visibility_;
  std::optional<std::vector<id_number>> ids_;  // Sorted; unknown ids left out.
  std::optional<std::set<std::string, std::less<>>> types_;
};

// One query term's postings and blocks, its BM25 weight and a bound on any posting's score.
struct QueryTerm {
  std::span<const Posting> postings;
  std::span<const PostingBlock> blocks;
  double idf;
  std::size_t position = 0;  // In the query.
  double bound = 0;
  std::vector<double> block_bounds;  // By block: its postings' greatest possible score.
};

// True when value is below floor by more than summing in another order could account for:
// pruning never drops a record whose score, summed in query order, could reach floor.
bool clearly_below(double value, double floor) {
  constexpr double kRoundingAllowance = 1e-9;
  return value < floor - kRoundingAllowance * std::abs(floor);
}

// BM25 as Lucene scores it, with exact document lengths.
class Bm25 {
 public:
  explicit Bm25(const TextIndex& index)
      : index_(index),
        k1_(index.settings().k1),
        b_(index.settings().b),
        average_length_(index.average_length()) {}

  double idf(std::size_t document_frequency) const {
    const auto n = static_cast<double>(index_.document_count());
    const auto df = static_cast<double>(document_frequency);
    return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  }
  double term_score(const QueryTerm& term, const Posting& posting) const {
    return score(term.idf, posting.frequency, index_.document_length(posting.record));
  }
  // The score of every posting the block covers at most.
  double block_bound(const QueryTerm& term, const PostingBlock& block) const {
    return score(term.idf, block.max_frequency, block.min_length);
  }

 private:
  double score(double idf, double frequency, double length) const {
    return idf * frequency / (frequency + k1_ * (1.0 - b_ + b_ * length / average_length_));
  }

  const TextIndex& index_;
  double k1_;
  double b_;
  double average_length_;
};

// The folded words of a query, each once, in query order.
std::vector<std::string> unique_words(Tokenizer& tokenizer, std::string_view query) {
  std::vector<std::string> words;
  tokenizer.for_each_word(query, [&](std::string_view word) {
    if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
  });
  return words;
}

// The terms of words that the index holds postings of, each once, in query order. A word the
// index filed is looked up as it was filed; only a word it never saw is stemmed.
std::vector<term_number> query_terms(const TextIndex& index, Tokenizer& tokenizer,
                                     std::span<const std::string> words) {
  std::vector<term_number> terms;
  for (const std::string& word : words) {
    std::optional<term_number> term = index.filed_term(word);
    if (!term) {
      const std::string_view stem = tokenizer.term_of(word);
      if (!stem.empty()) term = index.find_term(stem);
    }
    if (!term || *term == TextIndex::kStopWord || index.postings(*term).empty()) continue;
    if (std::find(terms.begin(), terms.end(), *term) == terms.end()) terms.push_back(*term);
  }
  return terms;
}

// Offers a scored record to the page: its record is read only for a score that could enter it,
// and the filters run only for what could.
void offer(const ReadHandle& core, const Admission& admission, BestRanked& top, record_index record,
           double score) {
  if (score < top.floor()) return;
  const Ranked candidate{score, core.record(record).recorded_at, record};
  if (top.could_enter(candidate) && admission.admits(record)) top.add(candidate);
}

// The score of record by term, summed in query order; false when no term holds it.
bool score_record(const Bm25& bm25, std::span<const QueryTerm> terms, record_index record,
                  double& score) {
  score = 0;
  bool matched = false;
  for (const QueryTerm& term : terms) {
    const auto place = std::lower_bound(
        term.postings.begin(), term.postings.end(), record,
        [](const Posting& posting, record_index wanted) { return posting.record < wanted; });
    if (place == term.postings.end() || place->record != record) continue;
    score += bm25.term_score(term, *place);
    matched = true;
  }
  return matched;
}

// Scores the given records, in record order, by looking each term up in their postings.
void rank_records(const ReadHandle& core, const Admission& admission, const Bm25& bm25,
                  std::span<const QueryTerm> terms, std::span<const record_index> records,
                  BestRanked& top) {
  double score = 0;
  for (record_index record : records) {
    if (score_record(bm25, terms, record, score)) offer(core, admission, top, record, score);
  }
}

// Walks the postings of every term together in record order, skipping what cannot enter the
// page once it is full (MaxScore): terms whose bounds together stay below the page's last score
// cannot place a record on their own, so only the others propose records; a lone proposing
// term skips whole blocks whose bound is too low. A record whose score equals the last one may
// still enter by the tie rules, so only a bound clearly below it skips. Scores are summed in
// query order, as every other path sums them, so equal scores stay equal.
class PostingsWalk {
 public:
  PostingsWalk(const Bm25& bm25, std::vector<QueryTerm> terms)
      : bm25_(bm25), terms_(std::move(terms)), contributions_(terms_.size(), 0.0) {
    for (QueryTerm& term : terms_) {
      term.block_bounds.reserve(term.blocks.size());
      for (const PostingBlock& block : term.blocks) {
        term.block_bounds.push_back(bm25.block_bound(term, block));
        term.bound = std::max(term.bound, term.block_bounds.back());
      }
    }
    std::sort(terms_.begin(), terms_.end(),
              [](const QueryTerm& a, const QueryTerm& b) { return a.bound < b.bound; });
    cursors_.assign(terms_.size(), 0);
    below_.assign(terms_.size() + 1, 0.0);
    for (std::size_t t = 0; t < terms_.size(); ++t) below_[t + 1] = below_[t] + terms_[t].bound;
  }

  void run(const ReadHandle& core, const Admission& admission, BestRanked& top) {
    constexpr record_index kDone = std::numeric_limits<record_index>::max();
    for (;;) {
      const double floor = top.floor();
      while (first_essential_ < terms_.size() && clearly_below(below_[first_essential_ + 1], floor)) {
        ++first_essential_;
      }
      if (first_essential_ == terms_.size()) return;
      if (first_essential_ + 1 == terms_.size()) skip_low_blocks(floor);
      record_index record = kDone;
      for (std::size_t t = first_essential_; t < terms_.size(); ++t) {
        if (cursors_[t] < terms_[t].postings.size()) {
          record = std::min(record, terms_[t].postings[cursors_[t]].record);
        }
      }
      if (record == kDone) return;
      std::fill(contributions_.begin(), contributions_.end(), 0.0);
      double partial = 0;
      for (std::size_t t = first_essential_; t < terms_.size(); ++t) {
        const auto& postings = terms_[t].postings;
        if (cursors_[t] < postings.size() && postings[cursors_[t]].record == record) {
          partial += contribute(t, postings[cursors_[t]++]);
        }
      }
      if (!add_optional_terms(record, floor, partial)) continue;
      double score = 0;
      for (double contribution : contributions_) score += contribution;
      offer(core, admission, top, record, score);
    }
  }

 private:
  // Moves the one proposing term past blocks that cannot reach floor with every other term's
  // bound added.
  void skip_low_blocks(double floor) {
    QueryTerm& term = terms_.back();
    std::size_t& cursor = cursors_.back();
    while (cursor < term.postings.size()) {
      const std::size_t block = cursor / kPostingsPerBlock;
      if (!clearly_below(below_[first_essential_] + term.block_bounds[block], floor)) return;
      cursor = (block + 1) * kPostingsPerBlock;
    }
  }

  double contribute(std::size_t t, const Posting& posting) {
    const double score = bm25_.term_score(terms_[t], posting);
    contributions_[terms_[t].position] = score;
    return score;
  }

  // Adds the scores of the terms below first_essential_, highest bound first; false as soon as
  // the record cannot reach floor.
  bool add_optional_terms(record_index record, double floor, double& partial) {
    for (std::size_t t = first_essential_; t-- > 0;) {
      if (clearly_below(partial + below_[t + 1], floor)) return false;
      const auto& postings = terms_[t].postings;
      const auto place = std::lower_bound(
          postings.begin() + static_cast<std::ptrdiff_t>(cursors_[t]), postings.end(), record,
          [](const Posting& posting, record_index wanted) { return posting.record < wanted; });
      cursors_[t] = static_cast<std::size_t>(place - postings.begin());
      if (place != postings.end() && place->record == record) partial += contribute(t, *place);
    }
    return true;
  }

  const Bm25& bm25_;
  std::vector<QueryTerm> terms_;       // Ascending bound.
  std::vector<std::size_t> cursors_;   // By term: its next posting.
  std::vector<double> contributions_;  // By query position: the record's score by each term.
  std::vector<double> below_;          // below_[t]: the bounds of terms [0, t) summed.
  std::size_t first_essential_ = 0;    // Terms from here on propose records.
};

void rank_text(const ReadHandle& core, const TextIndex& index, const Admission& admission,
               std::span<const term_number> query_terms, BestRanked& top) {
  const Bm25 bm25(index);
  std::vector<QueryTerm> terms;
  std::size_t total_postings = 0;
  for (term_number term : query_terms) {
    const auto postings = index.postings(term);
    terms.push_back(
        {postings, index.blocks(term), bm25.idf(postings.size()), terms.size(), 0.0, {}});
    total_postings += postings.size();
  }
  const auto narrowed = admission.narrowed();
  if (narrowed && narrowed->size() < total_postings) {
    rank_records(core, admission, bm25, terms, *narrowed, top);
  } else {
    PostingsWalk(bm25, std::move(terms)).run(core, admission, top);
  }
}

// Attribute search: every admitted record, newest first.
void rank_attributes(const ReadHandle& core, const Admission& admission, BestRanked& top) {
  if (const auto narrowed = admission.narrowed()) {
    for (record_index record : *narrowed) offer(core, admission, top, record, 0.0);
    return;
  }
  for (record_index record = 0; record < core.record_count(); ++record) {
    offer(core, admission, top, record, 0.0);
  }
}

// The folded words that stem to one of terms.
std::vector<std::string_view> words_of(const TextIndex& index, std::span<const term_number> terms) {
  std::vector<std::string_view> words;
  for (term_number term : terms) {
    for (const std::string* word : index.words_of(term)) words.emplace_back(*word);
  }
  return words;
}

// The data keys of a record whose value holds one of the words, in key order.
std::vector<std::string> matched_fields(const ReadHandle& core, const TextIndex& index,
                                        Tokenizer& tokenizer, const StoredEvent& record,
                                        std::span<const std::string_view> words) {
  std::vector<std::string> fields;
  for (const DataEntry& entry : core.data(record)) {
    const std::string& key = core.data_key(entry);
    if (static_cast<float>(index.field_weight(key)) <= 0) continue;
    if (tokenizer.holds_any_word(core.data_value(entry), words)) fields.push_back(key);
  }
  return fields;
}

// The best count admitted versions by cosine with vector, scored by it.
std::vector<Ranked> rank_vector(const ReadHandle& core, const Admission& admission,
                                std::span<const float> vector, std::size_t count) {
  const auto narrowed = admission.narrowed();
  VectorRankQuery query{vector, count,
                        [&admission](record_index record) { return admission.admits(record); },
                        narrowed ? &*narrowed : nullptr};
  std::vector<Ranked> ranked;
  for (const VectorHit& hit : rank_by_vector(core, query, "search")) {
    ranked.push_back({hit.score, core.record(hit.record).recorded_at, hit.record});
  }
  return ranked;
}

// Reciprocal rank fusion: each version scores the sum over the rankings holding it of
// weight / (60 + its rank there, from 1); the best end of them, in the usual order.
std::vector<Ranked> fuse(std::span<const Ranked> text, std::span<const Ranked> vector,
                         double vector_weight, std::size_t end) {
  constexpr double kRankOffset = 60.0;
  std::unordered_map<record_index, Ranked> fused;
  const auto add = [&](std::span<const Ranked> ranking, double weight) {
    for (std::size_t rank = 0; rank < ranking.size(); ++rank) {
      const Ranked& hit = ranking[rank];
      fused.try_emplace(hit.record, Ranked{0.0, hit.recorded_at, hit.record}).first->second.score +=
          weight / (kRankOffset + static_cast<double>(rank + 1));
    }
  };
  add(text, 1.0);
  add(vector, vector_weight);
  std::vector<Ranked> ranked;
  ranked.reserve(fused.size());
  for (const auto& [record, entry] : fused) ranked.push_back(entry);
  std::sort(ranked.begin(), ranked.end(), ranks_before);
  if (ranked.size() > end) ranked.resize(end);
  return ranked;
}

std::size_t page_end(const SearchRequest& request) {
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  return request.offset > most - request.limit ? most : request.offset + request.limit;
}

}  // namespace

std::vector<SearchHit> search(const TemporalCore& core, const SearchRequest& request) {
  if (request.limit == 0) throw std::invalid_argument("limit must be positive");
  const ReadHandle reader = core.read({request.filters.as_of, request.filters.branch});
  const auto index = attached_index(reader);
  if (request.vector) check_query_vector(reader, *request.vector, "search");
  Tokenizer& tokenizer = thread_tokenizer(index->settings().language);
  std::vector<std::string> words;
  if (request.query) {
    words = unique_words(tokenizer, *request.query);
    if (words.empty() && !request.vector) return {};
  }
  const auto& visibility = reader.visibility();
  if (!visibility) return {};
  {
    std::unique_lock catching_up(index->mutex());
    index->catch_up(reader);
  }
  std::shared_lock reading(index->mutex());
  const std::vector<term_number> terms = query_terms(*index, tokenizer, words);
  const Admission admission(reader, request.filters, *visibility);
  const std::size_t end = page_end(request);
  std::vector<Ranked> ranked;
  if (request.vector && request.query) {
    // Each ranking deep enough that a version far down one can still be lifted by the other.
    constexpr std::size_t kFusedDepth = 100;
    const std::size_t depth = std::max(end, kFusedDepth);
    BestRanked text(depth);
    if (!terms.empty()) rank_text(reader, *index, admission, terms, text);
    ranked = fuse(text.take_sorted(), rank_vector(reader, admission, *request.vector, depth),
                  reader.derived_vector_index().settings().vector_weight, end);
  } else if (request.vector) {
    ranked = rank_vector(reader, admission, *request.vector, end);
  } else {
    BestRanked top(end);
    if (request.query) {
      rank_text(reader, *index, admission, terms, top);
    } else {
      rank_attributes(reader, admission, top);
    }
    ranked = top.take_sorted();
  }
  const std::vector<std::string_view> matching = words_of(*index, terms);
  std::vector<SearchHit> hits;
  for (std::size_t place = request.offset; place < ranked.size(); ++place) {
    const StoredEvent& record = reader.record(ranked[place].record);
    hits.push_back({reader.materialise(ranked[place].record), ranked[place].score,
                    request.query ? matched_fields(reader, *index, tokenizer, record, matching)
                                  : std::vector<std::string>{}});
  }
  return hits;
}

void configure_search(const TemporalCore& core, const SearchSettings& settings) {
  check_settings(settings);
  core.read().attachment().set(std::make_shared<TextIndex>(settings));
}

SearchSettings search_settings(const TemporalCore& core) {
  return attached_index(core.read())->settings();
}

}  // namespace taverin
