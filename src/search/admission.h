#pragma once
// Which versions a search admits: the read handle's view (as_of, branch, window, latest_only,
// by the handle's own rule) and the search's own filters (ids, types, where), resolved to the
// store's numbers once, so a candidate compares numbers, not strings. A name the store never
// entered matches nothing (but every version differs from it). A where comparison in order, or
// with a number, reads the candidate's stored value, once per condition. Lives within one read
// handle, whose lock keeps the numbers valid.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/temporal_core.h"
#include "search/search.h"

namespace taverin {

class Admission {
 public:
  // reader: the handle whose filter is the search's view, with a branch it knows.
  Admission(const ReadHandle& reader, const SearchFilters& filters);

  bool admits(record_index index) const;

  // The only records worth visiting, in record order, or nothing when no filter narrows: the
  // versions of the ids when ids are given, else the versions of the prefix's scope, else the
  // records reaching the window. Computed once.
  const std::optional<std::vector<record_index>>& candidates() const { return candidates_; }

 private:
  // kEq, kNe or kIn: whether the key's value is among the texts or the numbers (for kNe: is
  // not, or the key is missing).
  struct Membership {
    name_number key;
    bool negated;
    std::vector<name_number> texts;  // Sorted value numbers; values the store lacks left out.
    std::vector<double> numbers;
  };
  // kGt, kGte, kLt or kLte: the key's value compared with the bound.
  struct Bound {
    name_number key;
    WhereOperator op;
    WhereValue bound;
  };

  void resolve_where(const SearchFilters& filters);
  void resolve_membership(const WhereCondition& condition);
  bool matches_where(const StoredEvent& record) const;
  bool holds(const Membership& membership, const DataEntry* entry) const;
  bool holds(const Bound& bound, const DataEntry* entry) const;

  const ReadHandle& reader_;
  bool admits_none_ = false;                       // A filter names what the store never entered.
  std::optional<std::vector<id_number>> ids_;      // Sorted; unknown ids left out.
  std::optional<std::vector<name_number>> types_;  // Sorted; unknown types left out.
  std::vector<Membership> memberships_;  // Conditions that hold for every version left out.
  std::vector<Bound> bounds_;
  std::optional<std::vector<record_index>> candidates_;
};

}  // namespace taverin
