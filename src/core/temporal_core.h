#pragma once
// The append-only bitemporal event store, its transaction clock and the lookups every query
// shares. Single-threaded: callers serialise all access, reads included, because lookups may
// rebuild derived structures (range indexes, causal adjacency).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_hook.h"
#include "core/counterfactual.h"
#include "core/event_view.h"
#include "core/name_table.h"
#include "core/temporal_event.h"
#include "reasoning/allen_relation.h"

namespace taverin {

using id_number = std::uint32_t;
using branch_number = std::uint32_t;
using record_index = std::uint32_t;

inline constexpr branch_number kMainBranchNumber = 0;

// The compact form of one stored version: names as table numbers, data as sorted pairs.
struct StoredEvent {
  id_number id = 0;
  time_point valid_from{};
  time_point valid_to{};
  time_point recorded_at{};
  std::string type;
  std::vector<std::pair<std::string, std::string>> data;  // Ascending key order.
  std::vector<id_number> links;                           // Caller's order, duplicates kept.
  branch_number branch = kMainBranchNumber;
  double confidence = 1.0;
};

// (valid_from, record index) pairs sorted by valid_from ascending; equal starts in record order,
// so every result read from an index is deterministic.
using RangeIndex = std::vector<std::pair<time_point, record_index>>;

// The branch and transaction-time filters of one query, with the branch resolved to its number.
struct VisibilityFilter {
  std::optional<time_point> as_of;      // Admits records recorded at or before it.
  std::optional<branch_number> branch;  // Admits only that branch; absent: every unrefuted one.
};

// For each id number, the ids it names as causes and the ids naming it, each list holding every
// id once in order of first appearance. Links to ids never stored are left out.
struct CausalAdjacency {
  std::vector<std::vector<id_number>> causes;   // Indexed by id number.
  std::vector<std::vector<id_number>> effects;  // Indexed by id number.
};

class TemporalCore {
 public:
  TemporalCore();

  // Stores the event as a further version; nothing is validated and recorded_at is kept as given.
  void add_event(const TemporalEvent& event);
  // As add_event, except that an event on "main" is silently ignored.
  void add_projection(const TemporalEvent& event);
  // Stores every event as add_event would, in the given order.
  void add_events(std::span<const TemporalEvent> events);
  // As add_events, reading borrowed text: names are looked up once per event, no event is built.
  void add_event_views(std::span<const EventView> events);
  // As add_event_views over every batch next_batch hands out until it returns an empty one (each
  // batch needs to stay valid only until the next call). Into an empty store the version lists
  // are built once at the end rather than kept up to date per event. expected_count, when
  // known, sizes the store once.
  void add_event_views(const std::function<std::span<const EventView>()>& next_batch,
                       std::size_t expected_count = 0);

  // The latest visible version of id (greatest recorded_at not after as_of; among equal
  // recorded_at the one added first). Nothing for an unknown id or branch.
  std::optional<TemporalEvent> get(std::string_view id, std::optional<time_point> as_of = {},
                                   const std::optional<std::string>& branch = {});
  // Every visible version whose valid interval overlaps the window, closed at both ends, in
  // ascending valid_from. Empty for an unknown branch.
  std::vector<TemporalEvent> query_range(const TimeWindow& window,
                                         std::optional<time_point> as_of = {},
                                         const std::optional<std::string>& branch = {});
  // As query_range, keeping only the latest visible version of each id (as get would return it)
  // and only when that version overlaps the window: a correction that moved an event out of the
  // window removes it.
  std::vector<TemporalEvent> query_range_latest(const TimeWindow& window,
                                                std::optional<time_point> as_of = {},
                                                const std::optional<std::string>& branch = {});
  // Every version of id in transaction order (ascending recorded_at, ties in order of addition),
  // refuted branches included; with a branch, only that branch's versions. Empty for an unknown
  // id or branch.
  std::vector<TemporalEvent> history(std::string_view id,
                                     const std::optional<std::string>& branch = {}) const;
  // Every record of every branch, refuted ones included, in order of addition.
  std::vector<TemporalEvent> get_all_events() const;
  // The transaction clock: strictly increasing, always later than every recorded_at stored.
  time_point now();
  // The latest transaction time handed out or stored; now() always returns a later one.
  time_point high_water_mark() const { return high_water_mark_; }
  // Raises the clock's high-water mark to at_least; never lowers it.
  void advance_clock_to(time_point at_least);
  // An independent deep copy, without the change hook.
  TemporalCore clone() const { return *this; }

  // The hook told of every change before it is applied (the journal of a durable store); a
  // throwing hook vetoes the change. Nothing when none is installed.
  ChangeHook* change_hook() const { return hook_.get(); }
  void set_change_hook(std::unique_ptr<ChangeHook> hook) { hook_.reset(std::move(hook)); }

  // Allen relations. get_allen_relation and holds read only the two events, never the store.
  AllenRelation get_allen_relation(const TemporalEvent& a, const TemporalEvent& b) const;
  bool holds(AllenRelation relation, const TemporalEvent& a, const TemporalEvent& b) const;
  // Ids of the visible versions standing in relation to the source: id's latest version recorded
  // by as_of, on any branch. Every matching version counts on its own, the source id never does;
  // ascending valid_from. Empty for an unknown id or branch or when nothing is recorded by as_of.
  std::vector<std::string> find_related(std::string_view id, AllenRelation relation,
                                        std::optional<time_point> as_of = {},
                                        const std::optional<std::string>& branch = {});

  // Causal graph over ids, merging the links of every version on every branch. The walks report
  // only nodes with a version visible under as_of and branch, and an invisible node blocks them;
  // the start node needs a version recorded by as_of (on any branch) and is never reported. Each
  // gives an empty list for an unknown id or branch.
  void build_causal_graph();  // Rebuilds even when up to date.
  bool has_cycle();           // Over every record, whatever its branch or transaction time.
  std::vector<std::string> get_causes(std::string_view id, std::optional<time_point> as_of = {},
                                      const std::optional<std::string>& branch = {});
  std::vector<std::string> get_effects(std::string_view id, std::optional<time_point> as_of = {},
                                       const std::optional<std::string>& branch = {});
  // Transitive causes, breadth-first: nearest first, each once.
  std::vector<std::string> get_ancestors(std::string_view id, std::optional<time_point> as_of = {},
                                         const std::optional<std::string>& branch = {});
  // Transitive effects, breadth-first: nearest first, each once.
  std::vector<std::string> get_descendants(std::string_view id,
                                           std::optional<time_point> as_of = {},
                                           const std::optional<std::string>& branch = {});

  // One entry per version of id on a refuted branch, in order of addition, each with the
  // ancestors of id over every branch (latest version of each, no as_of). Empty for an unknown id.
  std::vector<CounterfactualExplanation> why_not(std::string_view id);

  // Branch lifecycle. "main" is silently protected; unknown names change nothing (refuting one
  // enters it).
  void promote_branch(std::string_view branch);
  // Promotion with a given first transaction time: the copies of the branch's records, in record
  // order, are recorded at first_time, first_time + 1 microsecond, and so on.
  void promote_branch_at(branch_number branch, time_point first_time);
  void refute_branch(std::string_view branch);
  void prune_branch(std::string_view branch);
  bool is_refuted(std::string_view branch) const;
  // Projection records in order of addition: of the given branch (refuted or not), or of every
  // unrefuted projection branch. Empty for an unknown branch or "main".
  std::vector<TemporalEvent> get_projections(const std::optional<std::string>& branch = {}) const;
  // Names of the refuted branches, in the order they were first entered.
  std::vector<std::string> get_refuted_branches() const;

  // Lookups shared by the queries of the store and of the reasoning subsystem.
  std::optional<id_number> find_id(std::string_view id) const { return ids_.find(id); }
  std::optional<branch_number> find_branch(std::string_view name) const {
    return branches_.find(name);
  }
  const std::string& id_name(id_number id) const { return ids_.name(id); }
  const std::string& branch_name(branch_number branch) const { return branches_.name(branch); }
  id_number id_count() const { return ids_.end_number(); }
  std::size_t record_count() const { return records_.size(); }
  const StoredEvent& record(record_index index) const { return records_[index]; }
  TemporalEvent materialise(record_index index) const;
  // Record indices of id's versions, latest recorded_at first; empty when id has none.
  const std::vector<record_index>& versions(id_number id) const;
  bool is_refuted_number(branch_number branch) const { return refuted_.contains(branch); }

  // Resolves the optional filters of a query; nothing when the branch name is unknown, in which
  // case the query matches nothing.
  std::optional<VisibilityFilter> resolve_filter(std::optional<time_point> as_of,
                                                 const std::optional<std::string>& branch) const;
  bool passes_branch_filter(branch_number record_branch,
                            std::optional<branch_number> filter_branch) const;
  bool is_visible(const StoredEvent& record, const VisibilityFilter& filter) const;
  // The record indices query_range materialises, in the same order.
  std::vector<record_index> overlapping_records(const TimeWindow& window,
                                                const VisibilityFilter& filter);
  // The latest version of id visible under filter, or nothing.
  std::optional<record_index> latest_visible(id_number id, const VisibilityFilter& filter) const;

  // The global range index (no branch) or one branch's index (nullptr when it has no records),
  // rebuilt first when stale.
  const RangeIndex* range_index(std::optional<branch_number> branch);
  // The causal adjacency, rebuilt first when stale.
  const CausalAdjacency& causal_adjacency();

 private:
  // add_event without telling the hook.
  void store_event(const TemporalEvent& event);
  // Appends the events as records without filing them in their version lists.
  void append_unfiled(std::span<const EventView> events);
  // Appends a prepared record, files it in its id's version list and marks derived state stale.
  void append_record(StoredEvent record);
  // Clock reading without storing it: the system clock, raised past the high-water mark.
  time_point next_transaction_time() const;
  void mark_stale();
  void insert_version(record_index index);
  void rebuild_version_lists();
  void rebuild_range_index();
  void rebuild_branch_range_index();
  void rebuild_causal_adjacency();

  std::vector<StoredEvent> records_;
  NameTable ids_{1};       // 0 is never an id number.
  NameTable branches_{0};  // "main" is 0.
  // Indexed by id number: record indices ordered by recorded_at, latest first; equal
  // recorded_at in order of addition.
  std::vector<std::vector<record_index>> version_lists_;
  std::set<branch_number> refuted_;
  time_point high_water_mark_ = kEarliestTime;
  RangeIndex range_index_;
  std::vector<RangeIndex> branch_range_index_;  // Indexed by branch number.
  CausalAdjacency adjacency_;
  bool graph_stale_ = true;
  bool range_stale_ = true;
  bool branch_range_stale_ = true;
  ChangeHookSlot hook_;
};

}  // namespace taverin
