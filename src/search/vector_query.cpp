/*
 * Answers a vector search under one read lock: resolves the request's branch and time to a
 * visibility filter, ranks the versions that VersionFilter admits, and builds events only for the
 * page asked for.
 */
#include "search/vector_query.h"

#include <algorithm>
#include <set>

namespace taverin {
namespace {

// The admission test of one request, its names resolved to the store's numbers.
class VersionFilter {
 public:
  VersionFilter(const TemporalCore& core, const VectorSearchRequest& request,
                const VisibilityFilter& visibility)
      : core_(core), request_(request), visibility_(visibility) {
    if (request.ids) {
      // Set even when no id is known to the store, so that such a request admits nothing rather
      // than everything.
      ids_.emplace();
      for (const std::string& id : *request.ids) {
        if (auto number = core.find_id(id)) ids_->insert(*number);
      }
    }
    if (request.types) types_.emplace(request.types->begin(), request.types->end());
  }

  // A ranking may call this from several threads at once, so it must only read.
  bool admits(record_index index) const {
    const StoredEvent& record = core_.record(index);
    if (!core_.is_visible(record, visibility_)) return false;
    // Both ends are closed: a window of 10 to 20 admits a version valid from 20 to 30, but not one
    // from 21. The graph walk ignores query.candidates, so this test is needed there.
    if (request_.window && (record.valid_from > request_.window->end ||
                            record.valid_to < request_.window->start)) {
      return false;
    }
    if (ids_ && !ids_->contains(record.id)) return false;
    if (types_ && !types_->contains(core_.type_name(record))) return false;
    // The latest version is chosen without regard to window or type; if it fails those tests, no
    // older version takes its place.
    return !request_.latest_only || core_.latest_visible(record.id, visibility_) == index;
  }

 private:
  const TemporalCore& core_;
  const VectorSearchRequest& request_;
  VisibilityFilter visibility_;
  std::optional<std::set<id_number>> ids_;
  std::optional<std::set<std::string, std::less<>>> types_;
};

}  // namespace

std::vector<VectorSearchHit> search_by_vector(const TemporalCore& core,
                                              const VectorSearchRequest& request) {
  const auto lock = core.read_lock();
  const auto visibility = core.resolve_filter(request.as_of, request.branch);
  VectorRankQuery query;
  query.vector = request.vector;
  // Offset 20 and limit 10 rank 30 versions, of which places 20 to 29 are returned.
  query.count = request.offset + request.limit;
  if (!visibility) {
    // Keeps a bad vector throwing even when there is nothing to search.
    check_query_vector(core, request.vector, "search");
    return {};
  }
  const VersionFilter filter(core, request, *visibility);
  query.admit = [&filter](record_index index) { return filter.admits(index); };
  std::vector<record_index> candidates;
  if (request.window) {
    candidates = core.records_reaching(request.window->start, request.window->end,
                                       visibility->branch);
    // Points at a local declared outside this block, so it outlives the ranking.
    query.candidates = &candidates;
  }
  const std::vector<VectorHit> ranked = rank_by_vector(core, query, "search");
  std::vector<VectorSearchHit> hits;
  for (std::size_t place = request.offset; place < ranked.size(); ++place) {
    hits.push_back({core.materialise(ranked[place].record), ranked[place].score});
  }
  return hits;
}

}  // namespace taverin
