#pragma once
// The pieces of the module definition, one per group of classes, called in registration order.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "python/utf8_string_caster.h"

namespace taverin {
class TemporalCore;
}

namespace taverin::python {

// Throws ValueError for an empty prefix, which would scope nothing: operation names the call.
void check_prefix(const std::optional<std::string>& prefix, const std::string& operation);

// "<TemporalCore events=... ids=... branches=... refuted=...>", also shown by the service objects.
std::string core_repr(const TemporalCore& core);

void bind_allen_relation(pybind11::module_& m);
void bind_records(pybind11::module_& m);
void bind_explanations(pybind11::module_& m);
void bind_temporal_core(pybind11::module_& m);
// SearchHit and the tokenizer, registered after TemporalEngine.
void bind_search(pybind11::module_& m);
// TemporalCore's search methods: bound once SearchHit is registered, since a method's signature
// names the classes registered before it.
void bind_temporal_core_search(pybind11::module_& m);
void bind_temporal_engine(pybind11::module_& m);
void bind_tools(pybind11::module_& m);
void bind_temporal_persistence(pybind11::module_& m);
void bind_durable(pybind11::module_& m);
void bind_anomaly(pybind11::module_& m);

}  // namespace taverin::python
