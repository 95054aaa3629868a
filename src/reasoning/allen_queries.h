#pragma once
// The Allen relation queries over one store: classifying two events, and finding the events that
// stand in a relation to one stored event.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/temporal_core.h"
#include "reasoning/allen_relation.h"

namespace taverin {

// Read only the two events, never a store.
AllenRelation get_allen_relation(const TemporalEvent& a, const TemporalEvent& b);
bool holds(AllenRelation relation, const TemporalEvent& a, const TemporalEvent& b);

// Ids of the visible versions standing in relation to the source: id's latest version recorded
// by the handle's as_of, on any branch. Every matching version counts on its own, the source id
// never does; ascending valid_from. Empty for an unknown id or branch or when nothing is recorded
// by as_of.
std::vector<std::string> find_related(const ReadHandle& reader, std::string_view id,
                                      AllenRelation relation);

}  // namespace taverin
