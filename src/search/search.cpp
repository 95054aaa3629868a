// The planner of a search: the read handle and text index it runs under, the query's words and
// terms, which ranking serves the request (text, attribute, vector, or text and vector fused)
// over which candidates, the page cut from that one order, its total, and each hit's fields.
// Admission, BM25, the postings walk, spelling and fusion each live in their own file.

#include "search/search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/temporal_core.h"
#include "search/admission.h"
#include "search/bm25.h"
#include "search/fusion.h"
#include "search/postings_walk.h"
#include "search/ranked.h"
#include "search/spelling.h"
#include "search/vector_search.h"

namespace taverin {
namespace {

std::shared_ptr<TextIndex> attached_index(const ReadHandle& core) {
  auto attachment =
      core.attachment().get_or_attach([] { return std::make_shared<TextIndex>(SearchSettings{}); });
  return std::static_pointer_cast<TextIndex>(attachment);
}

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

// Whether scoring candidates from each one's own list of terms costs less than seeking each
// query term's postings to it: only when the candidates are sparse (fewer than one to a block's
// span of records, so each seek lands in a block of its own) and a record's list is shorter than
// the binary searches of the terms' block directories together, a step of which (a jump through
// memory) costs about two entries of a list read in order.
bool reads_own_terms(const ReadHandle& core, const TextIndex& index,
                     std::span<const QueryTerm> terms, std::size_t candidates) {
  if (candidates * kPostingsPerBlock >= core.record_count()) return false;
  double seek_steps = 0;
  for (const QueryTerm& term : terms) {
    seek_steps += std::log2(1.0 + static_cast<double>(term.cursor.block_count()));
  }
  constexpr double kEntriesPerSeekStep = 2.0;
  return index.terms_per_record() < kEntriesPerSeekStep * seek_steps;
}

// Offers a scored record to the page: its record is read only for a score that could enter it,
// and the filters run only for what could. Returns the page's floor.
double offer(const ReadHandle& core, const Admission& admission, BestRanked& top,
             record_index record, double score) {
  if (score < top.floor()) return top.floor();
  const Ranked candidate{score, core.record(record).recorded_at, record};
  if (top.could_enter(candidate) && admission.admits(record)) top.add(candidate);
  return top.floor();
}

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
  const auto offer_to_page = [&](record_index record, double score) {
    return offer(core, admission, top, record, score);
  };
  const auto& candidates = admission.candidates();
  if (!candidates || candidates->size() >= total_postings) {
    PostingsWalk(bm25, std::move(terms)).run(offer_to_page);
  } else if (reads_own_terms(core, index, terms, candidates->size())) {
    const auto counts = [&](record_index record, std::span<float> by_term) {
      index.term_counts(record, query_terms, by_term);
    };
    score_records(bm25, terms, *candidates, counts, offer_to_page);
  } else {
    const auto seek_each_term = [&](record_index record, std::span<float> by_term) {
      for (std::size_t t = 0; t < terms.size(); ++t) {
        PostingCursor& cursor = terms[t].cursor;
        cursor.seek(record);
        by_term[t] = cursor.record() == record ? cursor.posting().frequency : 0.0F;
      }
    };
    score_records(bm25, terms, *candidates, seek_each_term, offer_to_page);
  }
}

// Attribute search: every admitted record, newest first.
void rank_attributes(const ReadHandle& core, const Admission& admission, BestRanked& top) {
  if (const auto& candidates = admission.candidates()) {
    for (record_index record : *candidates) offer(core, admission, top, record, 0.0);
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
    const std::string_view key = core.data_key(entry);
    if (static_cast<float>(index.field_weight(key)) <= 0) continue;
    if (tokenizer.holds_any_word(core.data_value(entry), words)) fields.emplace_back(key);
  }
  return fields;
}

// The best count admitted versions by cosine with vector, scored by it: every row scored when
// exactly, else as rank_by_vector chooses.
std::vector<Ranked> rank_vector(const ReadHandle& core, const Admission& admission,
                                std::span<const float> vector, std::size_t count, bool exactly) {
  const auto& candidates = admission.candidates();
  VectorRankQuery query{vector, count,
                        [&admission](record_index record) { return admission.admits(record); },
                        candidates ? &*candidates : nullptr};
  const auto rank = exactly ? &rank_by_vector_exactly : &rank_by_vector;
  std::vector<Ranked> ranked;
  for (const VectorHit& hit : rank(core, query, "search")) {
    ranked.push_back({hit.score, core.record(hit.record).recorded_at, hit.record});
  }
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
  if (const auto& candidates = admission.candidates()) {
    for (record_index record : *candidates) count(record);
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
  if (admission.candidates()) {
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
  if (request.vector) {
    // Ranked even for a page past every hit, as ranking is what refuses a vector it cannot rank.
    const std::size_t count = end <= request.offset ? 0 : end;
    page.ranked = rank_vector(core, admission, *request.vector, count, false);
    return page;
  }
  if (end <= request.offset) return page;  // The page lies past every hit, or holds none.
  BestRanked top(end);
  if (request.query) {
    rank_text(core, index, admission, terms, top);
  } else {
    rank_attributes(core, admission, top);
  }
  page.ranked = top.take_sorted();
  return page;
}

// The request's query words. Of a vector the store cannot rank and a query of too many words,
// the vector is named first.
std::vector<std::string> query_words(const ReadHandle& reader, Tokenizer& tokenizer,
                                     const SearchRequest& request) {
  if (!request.query) return {};
  try {
    return unique_words(tokenizer, *request.query);
  } catch (const std::invalid_argument&) {
    if (request.vector) check_query_vector(reader, *request.vector, "search");
    throw;
  }
}

// The view a search reads through: the request's, on "main" unless it names a branch.
ReadFilter search_view(const SearchFilters& filters) {
  ReadFilter view = filters;
  if (!view.branch) view.branch = kMainBranch;
  return view;
}

}  // namespace

SearchPage search(const TemporalCore& core, const SearchRequest& request) {
  check_where(request.filters.where);
  const ReadHandle reader = core.read(search_view(request.filters));
  const auto index = attached_index(reader);
  Tokenizer& tokenizer = thread_tokenizer(index->settings().language);
  SearchPage answer;
  if (request.count_total) answer.total = 0;
  const std::vector<std::string> words = query_words(reader, tokenizer, request);
  if (request.query && words.empty() && !request.vector) return answer;
  if (!reader.visibility()) {
    // Nothing to rank, but a vector the store cannot rank is refused all the same.
    if (request.vector) check_query_vector(reader, *request.vector, "search");
    return answer;
  }
  {
    std::unique_lock catching_up(index->mutex());
    index->catch_up(reader);
  }
  std::shared_lock reading(index->mutex());
  const std::vector<term_number> terms = query_terms(*index, tokenizer, words);
  const Admission admission(reader, request.filters);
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

VectorSearchSettings configure_vector_search(const TemporalCore& core,
                                             std::optional<std::size_t> approximate_from,
                                             std::optional<double> vector_weight) {
  // NaN fails the first test; a weight of infinity would fuse every vector hit to infinity.
  if (vector_weight &&
      (!(*vector_weight >= 0.0) || *vector_weight == std::numeric_limits<double>::infinity())) {
    throw std::invalid_argument(
        "TemporalCore.configure_vector_search: vector_weight must be a finite number >= 0");
  }
  const ReadHandle reader = core.read();
  VectorSearchSettings settings = vector_search_settings(reader);
  if (approximate_from) settings.approximate_from = *approximate_from;
  if (vector_weight) settings.vector_weight = *vector_weight;
  set_vector_search_settings(reader, settings);
  return settings;
}

}  // namespace taverin
