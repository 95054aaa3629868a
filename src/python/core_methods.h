#pragma once
// The methods of TemporalCore that reach past the store itself, into search and the durable
// files. Each is defined beside the binding of what it reaches; bind_core.cpp binds them all with
// the class, so the class is read in one place.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "python/float_rows.h"
#include "python/path_argument.h"
#include "search/search.h"

namespace taverin::python {

using OptionalNames = std::optional<std::vector<std::string>>;
using OptionalPairs = std::optional<std::map<std::string, std::string>>;

// Search (bind_search.cpp): the keywords read and copied out of Python, the search run without
// the GIL. Keywords are matched by name here rather than declared one by one, which would make
// every call look each declared name up; an unknown one is a TypeError, as for any method.
std::vector<SearchHit> search_method(const TemporalCore& core, std::optional<std::string> query,
                                     const pybind11::kwargs& keywords);
void configure_search_method(const TemporalCore& core, std::optional<double> k1,
                             std::optional<double> b,
                             const std::optional<std::map<std::string, double>>& field_weights,
                             const pybind11::typing::Optional<pybind11::str>& language);
pybind11::dict search_settings_method(const TemporalCore& core);
// Builds or extends the store's approximate vector index without the GIL; Ctrl-C stops it.
std::size_t build_vector_index_method(const TemporalCore& core);
// The vector of the version get(id, as_of, branch) returns, as the store keeps it.
std::optional<std::vector<float>> vector_of_method(const TemporalCore& core, std::string_view id,
                                                   std::optional<time_point> as_of,
                                                   const std::optional<std::string>& branch);
pybind11::dict configure_vector_search_method(const TemporalCore& core,
                                              std::optional<std::size_t> approximate_from,
                                              std::optional<double> vector_weight);

// Durable stores (bind_durable.cpp). Each refuses a store of the wrong kind, naming the method.
void checkpoint_method(TemporalCore& core);
void flush_method(TemporalCore& core);
void refresh_method(TemporalCore& core);
void backup_method(const TemporalCore& core, const PathArgument& path);
void close_method(TemporalCore& core);
bool is_closed(const TemporalCore& core);
bool is_readonly(const TemporalCore& core);
// The snapshot path as Python shows a file-system path; None for a store held in memory.
std::optional<pybind11::str> store_path_object(const TemporalCore& core);
std::optional<std::string> sync_name(const TemporalCore& core);
std::uint64_t dropped_journal_bytes(const TemporalCore& core);

}  // namespace taverin::python
