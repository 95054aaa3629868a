#pragma once
// Reads the rows of TemporalCore.add_events: TemporalEvent objects, or plain tuples (or lists)
// holding the event's fields in order (id, valid_from, valid_to, recorded_at, type, data,
// causal_links, branch_id, confidence), trailing fields optional with TemporalEvent's defaults.

#include <pybind11/pybind11.h>

#include "core/temporal_core.h"
#include "python/float_rows.h"

namespace taverin::python {

// Stores the rows of an iterable in order, converting a chunk at a time with the GIL held and
// storing it with the GIL released. A bad row raises TypeError naming its position and field;
// every row before it is stored, none after, as a loop of add_event would leave it.
// With vectors, row i is stored with vector row i, and every row is read before any is stored:
// a bad row adds nothing.
void add_event_rows(TemporalCore& core, pybind11::handle rows, const FloatRows* vectors = nullptr);

}  // namespace taverin::python
