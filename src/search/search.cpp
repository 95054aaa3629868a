#include "search/search.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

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

// One query term: a cursor over its postings, its BM25 weight and bounds on its postings' scores.
struct QueryTerm {
  PostingCursor cursor;
  double idf;
  std::size_t position;  // In the query.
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
  const float* document_lengths() const { return index_.document_lengths().data(); }
  double term_score(const QueryTerm& term, const Posting& posting) const {
    return score(term.idf, posting.frequency, index_.document_length(posting.record));
  }
  // The score of every posting the block covers at most.
  double block_bound(const QueryTerm& term, const PostingBlock& block) const {
    return std::max(bound_score(term.idf, block.top), bound_score(term.idf, block.rest));
  }

 private:
  // A bound of no postings (frequency 0) covers no score; no score reaches idf, which stands in
  // for the not-a-number a frequency rounded up to infinity would give.
  double bound_score(double idf, PostingBound bound) const {
    if (bound.frequency == 0) return 0;
    return std::isinf(bound.frequency) ? idf : score(idf, bound.frequency, bound.length);
  }
  double score(double idf, double frequency, double length) const {
    return idf * frequency / (frequency + k1_ * (1.0 - b_ + b_ * length / average_length_));
  }

  const TextIndex& index_;
  double k1_;
  double b_;
  double average_length_;
};

// A query is read for at most this many distinct words: each may cost a typo search.
constexpr std::size_t kMostQueryWords = 256;

// The folded words of a query, each once, in query order. Throws std::invalid_argument for a
// query of more than kMostQueryWords distinct words.
std::vector<std::string> unique_words(Tokenizer& tokenizer, std::string_view query) {
  std::vector<std::string> words;
  tokenizer.for_each_word(query, [&](std::string_view word) {
    if (std::find(words.begin(), words.end(), word) != words.end()) return;
    if (words.size() == kMostQueryWords) {
      throw std::invalid_argument("a query holds at most " + std::to_string(kMostQueryWords) +
                                  " distinct words");
    }
    words.emplace_back(word);
  });
  return words;
}

// A word no version holds is matched instead to a held word a single edit away when it has
// between these many characters: shorter words have too many neighbours to guess among, and
// held words are short, so a longer one (a hash, a pasted blob) is read only as it is.
constexpr std::size_t kLeastCorrectedCharacters = 5;
constexpr std::size_t kMostCorrectedCharacters = 24;
// What an edit may replace a character with, or insert.
constexpr std::string_view kEditCharacters = "abcdefghijklmnopqrstuvwxyz0123456789";

// Calls visit with every text one edit away from word: a character deleted, two neighbours
// swapped, a character replaced by one of kEditCharacters, or one of them inserted. starts are
// the byte offsets of word's characters, then word.size().
template <typename Visit>
void for_each_edit(std::string_view word, std::span<const std::size_t> starts, const Visit& visit) {
  const std::size_t characters = starts.size() - 1;
  const auto before = [&](std::size_t at) { return word.substr(0, starts[at]); };
  const auto from = [&](std::size_t at) { return word.substr(starts[at]); };
  const auto character = [&](std::size_t at) {
    return word.substr(starts[at], starts[at + 1] - starts[at]);
  };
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
    for (std::size_t at = 0; at <= characters; ++at) join(before(at), with, from(at));
  }
}

// The term of the held word one edit away from the folded word whose term the most versions
// hold (of equals, the least such word in byte order), for a word of kLeastCorrectedCharacters
// to kMostCorrectedCharacters; nothing when none is held. The edits are of the word as written,
// not of its stem, so "meetnig" finds "meeting" and through it the stem "meet".
std::optional<term_number> nearest_held_term(const TextIndex& index, std::string_view word) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < word.size(); ++at) {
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
    if (holders > nearest_holders || (holders == nearest_holders && edited < nearest_word)) {
      nearest = found;
      nearest_holders = holders;
      nearest_word = edited;
    }
  });
  return nearest;
}

// The terms of words that the index holds postings of, each once, in query order. A word the
// index filed is looked up as it was filed; only a word it never saw is stemmed, and a word
// whose term no version holds stands for the nearest held word's term (a misspelt word finds
// what it meant).
std::vector<term_number> query_terms(const TextIndex& index, Tokenizer& tokenizer,
                                     std::span<const std::string> words) {
  std::vector<term_number> terms;
  for (const std::string& word : words) {
    std::optional<term_number> term = index.term_of_word(word);
    if (!term || !index.postings().holds(*term)) {
      const std::string_view stem = tokenizer.term_of(word);
      if (stem.empty()) continue;  // A stop word.
      term = index.find_term(stem);
      if (!term || !index.postings().holds(*term)) term = nearest_held_term(index, word);
    }
    if (!term) continue;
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

// The score of record by term, summed in query order; false when no term holds it. Records
// are asked for in ascending order, as the cursors only move forward.
bool score_record(const Bm25& bm25, std::span<QueryTerm> terms, record_index record,
                  double& score) {
  score = 0;
  bool matched = false;
  for (QueryTerm& term : terms) {
    term.cursor.seek(record);
    if (term.cursor.record() != record) continue;
    score += bm25.term_score(term, term.cursor.posting());
    matched = true;
  }
  return matched;
}

// Scores the given records, in record order, by looking each term up in their postings.
void rank_records(const ReadHandle& core, const Admission& admission, const Bm25& bm25,
                  std::span<QueryTerm> terms, std::span<const record_index> records,
                  BestRanked& top) {
  double score = 0;
  for (record_index record : records) {
    if (score_record(bm25, terms, record, score)) offer(core, admission, top, record, score);
  }
}

// Walks the postings of every term together in record order, skipping what cannot enter the
// page once it is full (MaxScore): terms whose bounds together stay below the page's last score
// cannot place a record on their own, so only the others propose records; a lone proposing
// term skips whole blocks whose bound is too low, and a proposed record is dropped before any
// other term is read when the bounds of the blocks that could hold it stay too low. A record
// whose score equals the last one may still enter by the tie rules, so only a bound clearly
// below it skips. Scores are summed in query order, as every other path sums them, so equal
// scores stay equal.
class PostingsWalk {
 public:
  PostingsWalk(const Bm25& bm25, std::vector<QueryTerm> terms)
      : bm25_(bm25), terms_(std::move(terms)), contributions_(terms_.size(), 0.0) {
    for (QueryTerm& term : terms_) {
      term.block_bounds.reserve(term.cursor.blocks().size());
      for (const PostingBlock& block : term.cursor.blocks()) {
        term.block_bounds.push_back(bm25.block_bound(term, block));
        term.bound = std::max(term.bound, term.block_bounds.back());
      }
    }
    std::sort(terms_.begin(), terms_.end(),
              [](const QueryTerm& a, const QueryTerm& b) { return a.bound < b.bound; });
    // A proposing term's postings are scored nearly all, so their lengths are loaded early.
    for (QueryTerm& term : terms_) term.cursor.read_ahead(bm25.document_lengths());
    below_.assign(terms_.size() + 1, 0.0);
    for (std::size_t t = 0; t < terms_.size(); ++t) below_[t + 1] = below_[t] + terms_[t].bound;
    block_below_.assign(terms_.size() + 1, 0.0);
  }

  void run(const ReadHandle& core, const Admission& admission, BestRanked& top) {
    for (;;) {
      const double floor = top.floor();
      while (first_essential_ < terms_.size() && clearly_below(below_[first_essential_ + 1], floor)) {
        terms_[first_essential_++].cursor.read_ahead(nullptr);
      }
      if (first_essential_ == terms_.size()) return;
      if (first_essential_ + 1 == terms_.size()) skip_low_blocks(floor);
      const record_index record = next_record();
      if (record == PostingCursor::kDone) return;
      if (!blocks_could_reach(record, floor)) {
        skip_low_range(record, floor);
        continue;
      }
      std::fill(contributions_.begin(), contributions_.end(), 0.0);
      double partial = 0;
      for (std::size_t t = first_essential_; t < terms_.size(); ++t) {
        PostingCursor& cursor = terms_[t].cursor;
        if (cursor.record() == record) {
          partial += contribute(t, cursor.posting());
          cursor.next();
        }
      }
      if (!add_optional_terms(record, floor, partial)) continue;
      double score = 0;
      for (double contribution : contributions_) score += contribution;
      offer(core, admission, top, record, score);
    }
  }

 private:
  // The least record the proposing terms hold next; kDone when they hold none.
  record_index next_record() {
    record_index record = PostingCursor::kDone;
    for (std::size_t t = first_essential_; t < terms_.size(); ++t) {
      record = std::min(record, terms_[t].cursor.record());
    }
    return record;
  }

  // Moves the proposing terms past record, which cannot reach floor, and past every later record
  // up to the end of the first block ending among the current blocks when those blocks' bounds
  // together cannot reach it either: no record in that range has postings elsewhere. Runs after
  // blocks_could_reach, so the other terms' cursors stand at the blocks that could hold record.
  void skip_low_range(record_index record, double floor) {
    double bound = block_below_[first_essential_];
    record_index end = PostingCursor::kDone;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      PostingCursor& cursor = terms_[t].cursor;
      if (cursor.done()) continue;
      if (t >= first_essential_) bound += terms_[t].block_bounds[cursor.block()];
      end = std::min(end, cursor.blocks()[cursor.block()].last_record);
    }
    const record_index next = clearly_below(bound, floor) ? end + 1 : record + 1;
    for (std::size_t t = first_essential_; t < terms_.size(); ++t) terms_[t].cursor.seek(next);
  }

  // Moves the one proposing term past blocks that cannot reach floor with every other term's
  // bound added.
  void skip_low_blocks(double floor) {
    QueryTerm& term = terms_.back();
    const double others = below_[first_essential_];
    while (!term.cursor.done() &&
           clearly_below(others + term.block_bounds[term.cursor.block()], floor)) {
      term.cursor.next_block();
    }
  }

  // Whether record could reach floor by the bounds of the blocks that could hold it: those of
  // the proposing terms holding it, and of every other term the block its cursor would reach
  // record in. Sets block_below_[t + 1] to the latter bounds of terms [0, t] summed.
  bool blocks_could_reach(record_index record, double floor) {
    for (std::size_t t = 0; t < first_essential_; ++t) {
      PostingCursor& cursor = terms_[t].cursor;
      cursor.seek_block(record);
      const double bound = cursor.done() ? 0.0 : terms_[t].block_bounds[cursor.block()];
      block_below_[t + 1] = block_below_[t] + bound;
    }
    double bound = block_below_[first_essential_];
    for (std::size_t t = first_essential_; t < terms_.size(); ++t) {
      PostingCursor& cursor = terms_[t].cursor;
      if (cursor.record() == record) bound += terms_[t].block_bounds[cursor.block()];
    }
    return !clearly_below(bound, floor);
  }

  double contribute(std::size_t t, const Posting& posting) {
    const double score = bm25_.term_score(terms_[t], posting);
    contributions_[terms_[t].position] = score;
    return score;
  }

  // Adds the scores of the terms below first_essential_, highest bound first; false as soon as
  // the record cannot reach floor. Their cursors already stand at the blocks that could hold it.
  bool add_optional_terms(record_index record, double floor, double& partial) {
    for (std::size_t t = first_essential_; t-- > 0;) {
      if (clearly_below(partial + block_below_[t + 1], floor)) return false;
      PostingCursor& cursor = terms_[t].cursor;
      cursor.seek(record);
      if (cursor.record() == record) partial += contribute(t, cursor.posting());
    }
    return true;
  }

  const Bm25& bm25_;
  std::vector<QueryTerm> terms_;       // Ascending bound.
  std::vector<double> contributions_;  // By query position: the record's score by each term.
  std::vector<double> below_;          // below_[t]: the bounds of terms [0, t) summed.
  std::vector<double> block_below_;    // Set by blocks_could_reach for the record proposed.
  std::size_t first_essential_ = 0;    // Terms from here on propose records.
};

void rank_text(const ReadHandle& core, const TextIndex& index, const Admission& admission,
               std::span<const term_number> query_terms, BestRanked& top) {
  const Bm25 bm25(index);
  std::vector<QueryTerm> terms;
  std::size_t total_postings = 0;
  for (term_number term : query_terms) {
    PostingCursor cursor(index.postings(), term);
    const double idf = bm25.idf(cursor.size());
    total_postings += cursor.size();
    terms.push_back({std::move(cursor), idf, terms.size(), 0.0, {}});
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

// The folded words that stand for one of terms.
std::vector<std::string_view> words_of(const TextIndex& index, std::span<const term_number> terms) {
  std::vector<std::string_view> words;
  for (term_number term : terms) index.words_of(term, words);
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

// The best count admitted versions by cosine with vector, scored by it: every row scored when
// exactly, else as rank_by_vector chooses.
std::vector<Ranked> rank_vector(const ReadHandle& core, const Admission& admission,
                                std::span<const float> vector, std::size_t count, bool exactly) {
  const auto narrowed = admission.narrowed();
  VectorRankQuery query{vector, count,
                        [&admission](record_index record) { return admission.admits(record); },
                        narrowed ? &*narrowed : nullptr};
  const auto rank = exactly ? &rank_by_vector_exactly : &rank_by_vector;
  std::vector<Ranked> ranked;
  for (const VectorHit& hit : rank(core, query, "search")) {
    ranked.push_back({hit.score, core.record(hit.record).recorded_at, hit.record});
  }
  return ranked;
}

// Reciprocal rank fusion of two whole rankings: each version scores the sum over the rankings
// holding it of weight / (60 + its rank there, from 1); all of them, in the usual order. As both
// rankings are whole, a version's fused score never depends on the page asked for.
std::vector<Ranked> fuse(std::span<const Ranked> text, std::span<const Ranked> vector,
                         double vector_weight) {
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
  return ranked;
}

// The end of the page in the whole order, which holds at most one hit per record.
std::size_t page_end(const ReadHandle& core, const SearchRequest& request) {
  const std::size_t records = core.record_count();
  if (request.offset >= records) return records;
  return request.limit >= records - request.offset ? records : request.offset + request.limit;
}

// How many admitted records matched says are hits, visited in ascending order.
template <typename Matched>
std::size_t count_admitted(const ReadHandle& core, const Admission& admission,
                           const Matched& matched) {
  std::size_t total = 0;
  const auto count = [&](record_index record) {
    if (matched(record) && admission.admits(record)) ++total;
  };
  if (const auto narrowed = admission.narrowed()) {
    for (record_index record : *narrowed) count(record);
  } else {
    for (record_index record = 0; record < core.record_count(); ++record) count(record);
  }
  return total;
}

// The admitted records holding one of terms: the postings merged when no filter narrows.
std::size_t count_text_hits(const ReadHandle& core, const TextIndex& index,
                            const Admission& admission, std::span<const term_number> terms) {
  std::vector<PostingCursor> cursors;
  for (term_number term : terms) cursors.emplace_back(index.postings(), term);
  if (admission.narrowed()) {
    return count_admitted(core, admission, [&cursors](record_index record) {
      bool held = false;
      for (PostingCursor& cursor : cursors) {
        cursor.seek(record);
        held = held || cursor.record() == record;
      }
      return held;
    });
  }
  std::size_t total = 0;
  for (;;) {
    record_index record = PostingCursor::kDone;
    for (PostingCursor& cursor : cursors) record = std::min(record, cursor.record());
    if (record == PostingCursor::kDone) return total;
    for (PostingCursor& cursor : cursors) {
      if (cursor.record() == record) cursor.next();
    }
    if (admission.admits(record)) ++total;
  }
}

// The number of hits in the whole order of a search by text or vector alone, or by attribute.
std::size_t count_hits(const ReadHandle& core, const TextIndex& index, const Admission& admission,
                       const SearchRequest& request, std::span<const term_number> terms) {
  if (request.vector) {
    return count_admitted(core, admission, [&core](record_index record) {
      return core.vectors().row_of(record).has_value();
    });
  }
  if (request.query) return count_text_hits(core, index, admission, terms);
  return count_admitted(core, admission, [](record_index) { return true; });
}

// The hits of the whole order from the request's offset to end, and their number when asked.
struct RankedPage {
  std::vector<Ranked> ranked;  // From the top of the order to end.
  std::optional<std::size_t> total;
};

RankedPage rank_page(const ReadHandle& core, const TextIndex& index, const Admission& admission,
                     const SearchRequest& request, std::span<const term_number> terms) {
  const std::size_t end = page_end(core, request);
  RankedPage page;
  if (request.vector && request.query) {
    BestRanked text(core.record_count());
    if (!terms.empty()) rank_text(core, index, admission, terms, text);
    page.ranked = fuse(text.take_sorted(),
                       rank_vector(core, admission, *request.vector, core.record_count(), true),
                       vector_search_settings(core).vector_weight);
    if (request.count_total) page.total = page.ranked.size();
    if (page.ranked.size() > end) page.ranked.resize(end);
    return page;
  }
  if (request.count_total) page.total = count_hits(core, index, admission, request, terms);
  if (end <= request.offset) return page;  // The page lies past every hit, or holds none.
  if (request.vector) {
    page.ranked = rank_vector(core, admission, *request.vector, end, false);
    return page;
  }
  BestRanked top(end);
  if (request.query) {
    rank_text(core, index, admission, terms, top);
  } else {
    rank_attributes(core, admission, top);
  }
  page.ranked = top.take_sorted();
  return page;
}

}  // namespace

SearchPage search(const TemporalCore& core, const SearchRequest& request) {
  // Without a branch named, search reads the ground truth: a hypothesis never stands in for the
  // fact it projects.
  const ReadHandle reader =
      core.read({request.filters.as_of, request.filters.branch.value_or(kMainBranch)});
  const auto index = attached_index(reader);
  if (request.vector) check_query_vector(reader, *request.vector, "search");
  Tokenizer& tokenizer = thread_tokenizer(index->settings().language);
  SearchPage answer;
  if (request.count_total) answer.total = 0;
  std::vector<std::string> words;
  if (request.query) {
    words = unique_words(tokenizer, *request.query);
    if (words.empty() && !request.vector) return answer;
  }
  const auto& visibility = reader.visibility();
  if (!visibility) return answer;
  {
    std::unique_lock catching_up(index->mutex());
    index->catch_up(reader);
  }
  std::shared_lock reading(index->mutex());
  const std::vector<term_number> terms = query_terms(*index, tokenizer, words);
  const Admission admission(reader, request.filters, *visibility);
  const RankedPage page = rank_page(reader, *index, admission, request, terms);
  answer.total = page.total;
  const std::vector<std::string_view> matching = words_of(*index, terms);
  for (std::size_t place = request.offset; place < page.ranked.size(); ++place) {
    const Ranked& hit = page.ranked[place];
    const StoredEvent& record = reader.record(hit.record);
    answer.hits.push_back({reader.materialise(hit.record), hit.score,
                           request.query
                               ? matched_fields(reader, *index, tokenizer, record, matching)
                               : std::vector<std::string>{}});
  }
  return answer;
}

void configure_search(const TemporalCore& core, const SearchSettings& settings) {
  check_settings(settings);
  core.read().attachment().set(std::make_shared<TextIndex>(settings));
}

SearchSettings search_settings(const TemporalCore& core) {
  return attached_index(core.read())->settings();
}

}  // namespace taverin
