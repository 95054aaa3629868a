// Text search: SearchHit, TemporalCore.search and configure_search, and the tokenizer they share.
// The search runs with the GIL released once its arguments are copied out of Python objects.

#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/float_rows.h"
#include "python/time_point_caster.h"
#include "search/search.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

using OptionalNames = std::optional<std::vector<std::string>>;
using OptionalPairs = std::optional<std::map<std::string, std::string>>;

std::string hit_repr(const SearchHit& hit) {
  const py::object fields = py::cast(hit.fields);
  return "<SearchHit id=" + py::repr(py::str(hit.event.id)).cast<std::string>() +
         " score=" + py::repr(py::float_(hit.score)).cast<std::string>() +
         " fields=" + py::repr(fields).cast<std::string>() + ">";
}

std::size_t count_argument(std::int64_t value, const char* problem, std::int64_t lowest) {
  if (value < lowest) throw std::invalid_argument(problem);
  return static_cast<std::size_t>(value);
}

std::vector<SearchHit> search_method(const TemporalCore& core, std::optional<std::string> query,
                                     const std::optional<VectorArgument>& vector,
                                     std::int64_t limit, std::int64_t offset,
                                     std::optional<TimeWindow> window,
                                     std::optional<time_point> as_of,
                                     std::optional<std::string> branch, bool latest_only,
                                     OptionalNames types, const OptionalPairs& where,
                                     OptionalNames ids) {
  SearchRequest request;
  request.query = std::move(query);
  if (vector) {
    const FloatRows values = read_vector(vector->object, "search");
    request.vector.emplace(values.values.begin(), values.values.end());
  }
  request.limit = count_argument(limit, "limit must be positive", 1);
  request.offset = count_argument(offset, "offset must not be negative", 0);
  request.filters.window = window;
  request.filters.as_of = as_of;
  request.filters.branch = std::move(branch);
  request.filters.latest_only = latest_only;
  request.filters.types = std::move(types);
  if (where) request.filters.where.assign(where->begin(), where->end());
  request.filters.ids = std::move(ids);
  py::gil_scoped_release release;
  return search(core, request);
}

void configure(const TemporalCore& core, double k1, double b,
               const std::optional<std::map<std::string, double>>& field_weights,
               const std::optional<std::string>& language) {
  SearchSettings settings;
  settings.k1 = k1;
  settings.b = b;
  if (field_weights) settings.field_weights.insert(field_weights->begin(), field_weights->end());
  settings.language = language;
  configure_search(core, settings);
}

py::dict settings_dict(const TemporalCore& core) {
  const SearchSettings settings = search_settings(core);
  py::dict result;
  result["k1"] = settings.k1;
  result["b"] = settings.b;
  result["field_weights"] = py::cast(std::map<std::string, double>(
      settings.field_weights.begin(), settings.field_weights.end()));
  result["language"] = py::cast(settings.language);
  return result;
}

std::vector<std::string> tokenize(std::string_view text, const std::optional<std::string>& language) {
  Tokenizer tokenizer(language);
  return tokenizer.terms(text);
}

}  // namespace

void bind_search(py::module_& m) {
  py::class_<SearchHit>(m, "SearchHit", doc::kSearchHit)
      .def_property_readonly(
          "event", [](const SearchHit& hit) { return hit.event; }, doc::kHitEvent)
      .def_property_readonly(
          "score", [](const SearchHit& hit) { return hit.score; }, doc::kHitScore)
      .def_property_readonly(
          "fields", [](const SearchHit& hit) { return hit.fields; }, doc::kHitFields)
      .def("__repr__", &hit_repr);
  auto core = py::reinterpret_borrow<py::class_<TemporalCore>>(py::type::of<TemporalCore>());
  core.def("search", &search_method, py::arg("query") = py::none(), py::kw_only(),
           py::arg("vector") = py::none(), py::arg("limit") = 10, py::arg("offset") = 0, py::arg("window") = py::none(),
           py::arg("as_of") = py::none(), py::arg("branch") = py::none(),
           py::arg("latest_only") = true, py::arg("types") = py::none(),
           py::arg("where") = py::none(), py::arg("ids") = py::none(), doc::kSearch);
  core.def("configure_search", &configure, py::kw_only(), py::arg("k1") = 1.2,
           py::arg("b") = 0.75, py::arg("field_weights") = py::none(),
           py::arg("language") = "english", doc::kConfigureSearch);
  core.def("search_settings", &settings_dict, doc::kSearchSettings);
  m.def("tokenize", &tokenize, py::arg("text"), py::kw_only(), py::arg("language") = "english",
        doc::kTokenize);
  m.def("search_languages", &Tokenizer::languages, doc::kSearchLanguages);
}

}  // namespace taverin::python
