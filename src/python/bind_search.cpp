// Search: SearchHit, the search methods of TemporalCore (bound with the class) and the tokenizer
// they share. A search runs with the GIL released once its arguments are copied out of Python
// objects.

#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "python/bindings.h"
#include "python/core_methods.h"
#include "python/docstrings.h"
#include "python/float_rows.h"
#include "python/time_point_caster.h"
#include "search/search.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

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

std::vector<std::string> tokenize(std::string_view text,
                                  const std::optional<std::string>& language) {
  return thread_tokenizer(language).terms(text);
}

// search's keywords as one call gave them, the defaults where it gave none.
struct SearchKeywords {
  std::optional<VectorArgument> vector;
  std::int64_t limit = 10;
  std::int64_t offset = 0;
  std::optional<TimeWindow> window;
  std::optional<time_point> as_of;
  std::optional<std::string> branch;
  bool latest_only = true;
  OptionalNames types;
  OptionalPairs where;
  OptionalNames ids;
};

// Converts value as a declared argument of that type would be; a value of another type is a
// TypeError naming the keyword.
template <typename Value>
void read_keyword(py::handle value, const char* name, Value& into) {
  try {
    into = py::cast<Value>(value);
  } catch (const py::cast_error&) {
    throw py::type_error(std::string("TemporalCore.search(): ") + name + " cannot be of type " +
                         Py_TYPE(value.ptr())->tp_name);
  }
}

struct SearchKeyword {
  const char* name;
  void (*read)(py::handle value, SearchKeywords& into);
};

#define TAVERIN_SEARCH_KEYWORD(field) \
  SearchKeyword { #field, [](py::handle value, SearchKeywords& into) { \
    read_keyword(value, #field, into.field); } }
constexpr SearchKeyword kSearchKeywords[] = {
    TAVERIN_SEARCH_KEYWORD(vector),      TAVERIN_SEARCH_KEYWORD(limit),
    TAVERIN_SEARCH_KEYWORD(offset),      TAVERIN_SEARCH_KEYWORD(window),
    TAVERIN_SEARCH_KEYWORD(as_of),       TAVERIN_SEARCH_KEYWORD(branch),
    TAVERIN_SEARCH_KEYWORD(latest_only), TAVERIN_SEARCH_KEYWORD(types),
    TAVERIN_SEARCH_KEYWORD(where),       TAVERIN_SEARCH_KEYWORD(ids)};
#undef TAVERIN_SEARCH_KEYWORD
constexpr std::size_t kSearchKeywordCount = std::size(kSearchKeywords);

// The keyword a call's key names. Keys written in a call are interned, so they are matched by
// identity with the interned names (made once and kept for the interpreter's life); a key built
// at run time is compared by value.
const SearchKeyword& search_keyword(py::handle key) {
  static const std::array<PyObject*, kSearchKeywordCount> names = [] {
    std::array<PyObject*, kSearchKeywordCount> interned{};
    for (std::size_t i = 0; i < kSearchKeywordCount; ++i) {
      interned[i] = PyUnicode_InternFromString(kSearchKeywords[i].name);
      if (!interned[i]) throw py::error_already_set();
    }
    return interned;
  }();
  for (std::size_t i = 0; i < kSearchKeywordCount; ++i) {
    if (key.ptr() == names[i]) return kSearchKeywords[i];
  }
  for (std::size_t i = 0; i < kSearchKeywordCount; ++i) {
    if (PyUnicode_Compare(key.ptr(), names[i]) == 0) return kSearchKeywords[i];
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  throw py::type_error("TemporalCore.search() got an unexpected keyword argument " +
                       py::repr(key).cast<std::string>());
}

}  // namespace

std::vector<SearchHit> search_method(const TemporalCore& core, std::optional<std::string> query,
                                     const py::kwargs& keywords) {
  SearchKeywords given;
  for (const auto& [key, value] : keywords) search_keyword(key).read(value, given);
  SearchRequest request;
  request.query = std::move(query);
  if (given.vector) {
    const FloatRows values = read_vector(given.vector->object, "search");
    request.vector.emplace(values.values.begin(), values.values.end());
  }
  request.limit = count_argument(given.limit, "limit must be positive", 1);
  request.offset = count_argument(given.offset, "offset must not be negative", 0);
  request.filters.window = given.window;
  request.filters.as_of = given.as_of;
  request.filters.branch = std::move(given.branch);
  request.filters.latest_only = given.latest_only;
  request.filters.types = std::move(given.types);
  if (given.where) request.filters.where.assign(given.where->begin(), given.where->end());
  request.filters.ids = std::move(given.ids);
  py::gil_scoped_release release;
  return search(core, request);
}

void configure_search_method(const TemporalCore& core, double k1, double b,
                             const std::optional<std::map<std::string, double>>& field_weights,
                             const std::optional<std::string>& language) {
  SearchSettings settings;
  settings.k1 = k1;
  settings.b = b;
  if (field_weights) settings.field_weights.insert(field_weights->begin(), field_weights->end());
  settings.language = language;
  configure_search(core, settings);
}

py::dict search_settings_method(const TemporalCore& core) {
  const SearchSettings settings = search_settings(core);
  py::dict result;
  result["k1"] = settings.k1;
  result["b"] = settings.b;
  result["field_weights"] = py::cast(std::map<std::string, double>(
      settings.field_weights.begin(), settings.field_weights.end()));
  result["language"] = py::cast(settings.language);
  return result;
}

py::dict configure_vector_search_method(const TemporalCore& core,
                                        std::optional<std::size_t> approximate_from,
                                        std::optional<double> vector_weight) {
  if (vector_weight &&
      (!(*vector_weight >= 0.0) || *vector_weight == std::numeric_limits<double>::infinity())) {
    throw py::value_error(
        "TemporalCore.configure_vector_search: vector_weight must be a "
        "finite number >= 0");
  }
  VectorSearchSettings settings;
  {
    // Let go before any Python object is made: making one may run Python code, which may wait
    // for the GIL, and no thread may wait for it while holding the store's lock.
    const ReadHandle reader = core.read();
    settings = reader.derived_vector_index().settings();
    if (approximate_from) settings.approximate_from = *approximate_from;
    if (vector_weight) settings.vector_weight = *vector_weight;
    reader.derived_vector_index().set_settings(settings);
  }
  py::dict result;
  result["approximate_from"] = settings.approximate_from;
  result["vector_weight"] = settings.vector_weight;
  return result;
}

void bind_search(py::module_& m) {
  py::class_<SearchHit>(m, "SearchHit", doc::kSearchHit)
      .def_property_readonly(
          "event", [](const SearchHit& hit) { return hit.event; }, doc::kHitEvent)
      .def_property_readonly(
          "score", [](const SearchHit& hit) { return hit.score; }, doc::kHitScore)
      .def_property_readonly(
          "fields", [](const SearchHit& hit) { return hit.fields; }, doc::kHitFields)
      .def("__repr__", &hit_repr);
  m.def("tokenize", &tokenize, py::arg("text"), py::kw_only(), py::arg("language") = "english",
        doc::kTokenize);
  m.def("search_languages", &Tokenizer::languages, doc::kSearchLanguages);
}

}  // namespace taverin::python
