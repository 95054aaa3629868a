// Search: SearchHit, the search methods of TemporalCore (bound with the class) and the tokenizer
// they share. A search runs with the GIL released once its arguments are copied out of Python
// objects.

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <array>
#include <cmath>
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
#include "python/interruptible.h"
#include "python/time_point_caster.h"
#include "search/search.h"
#include "search/vector_search.h"
#include "search/where_condition.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// Every part goes through Python's own repr, so quotes and control characters in an id come out
// escaped and the score prints as Python prints a float. The GIL must be held.
std::string hit_repr(const SearchHit& hit) {
  const py::object fields = py::cast(hit.fields);
  return "<SearchHit id=" + py::repr(py::str(hit.event.id)).cast<std::string>() +
         " score=" + py::repr(py::float_(hit.score)).cast<std::string>() +
         " fields=" + py::repr(fields).cast<std::string>() + ">";
}

std::vector<std::string> tokenize(std::string_view text,
                                  const std::optional<std::string>& language) {
  return thread_tokenizer(language).terms(text);
}

// What one call of search gave: the request, and the vector as given, converted once every
// keyword is read.
struct SearchCall {
  SearchRequest request;
  std::optional<VectorArgument> vector;
};

[[noreturn]] void refuse_keyword(py::handle value, const char* name) {
  throw py::type_error(std::string("TemporalCore.search(): ") + name + " cannot be of type " +
                       Py_TYPE(value.ptr())->tp_name);
}

// Converts value as a declared argument of that type would be; a value of another type is a
// TypeError naming the keyword.
template <typename Value>
void read_keyword(py::handle value, const char* name, Value& into) {
  try {
    into = py::cast<Value>(value);
  } catch (const py::cast_error&) {
    refuse_keyword(value, name);
  }
}

// A count from any integer: one past the signed 64-bit range stands for the most there can be,
// as no page holds more; one below lowest is refused with problem.
void read_count(py::handle value, const char* name, std::int64_t lowest, const char* problem,
                std::size_t& into) {
  if (!PyIndex_Check(value.ptr())) refuse_keyword(value, name);
  const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  const long long read = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (read == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && read < lowest)) throw py::value_error(problem);
  into = overflow > 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(read);
}

// The items of a mapping, or nullptr for anything else (a sequence answers no items()).
py::object mapping_items(py::handle value) {
  auto items = py::reinterpret_steal<py::object>(
      PyMapping_Check(value.ptr()) ? PyMapping_Items(value.ptr()) : nullptr);
  if (!items) PyErr_Clear();
  return items;
}

[[noreturn]] void refuse_where(const std::string& named, const std::string& problem) {
  throw py::value_error("TemporalCore.search(): " + named + problem);
}

// One value a comparison compares with: a str as text, an int or float (not a bool)
// numerically, when finite.
WhereValue where_value(py::handle value, const std::string& named) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  const bool integer = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
  if (!integer && !PyFloat_Check(value.ptr())) {
    refuse_where(named, std::string(" must be a str or a number (int or float), not ") +
                            Py_TYPE(value.ptr())->tp_name);
  }
  const double number = integer ? PyLong_AsDouble(value.ptr()) : PyFloat_AsDouble(value.ptr());
  const bool overflowed = number == -1.0 && PyErr_Occurred();  // An int past a double's range.
  if (overflowed) PyErr_Clear();
  if (overflowed || !std::isfinite(number)) {
    refuse_where(named, " must be a finite number, not " + py::repr(value).cast<std::string>());
  }
  return number;
}

// The comparisons of one key's operator mapping, in the mapping's order.
void read_comparisons(const std::string& key, const std::string& named, py::handle items,
                      std::vector<WhereCondition>& into) {
  if (py::len(items) == 0) {
    refuse_where(named, " is an empty dict; a comparison names one of the operators " +
                            std::string(kWhereOperatorList));
  }
  for (const py::handle item : items) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    const std::optional<WhereOperator> op = py::isinstance<py::str>(pair[0])
                                                ? parse_where_operator(pair[0].cast<std::string>())
                                                : std::nullopt;
    const std::string compared = named + "[" + py::repr(pair[0]).cast<std::string>() + "]";
    if (!op) {
      refuse_where(named, " has an unknown operator " + py::repr(pair[0]).cast<std::string>() +
                              "; operators: " + std::string(kWhereOperatorList));
    }
    if (*op != WhereOperator::kIn) {
      into.push_back({key, *op, {where_value(pair[1], compared)}});
      continue;
    }
    if (!PyList_Check(pair[1].ptr()) && !PyTuple_Check(pair[1].ptr())) {
      refuse_where(compared, std::string(" must be a list of str and numbers, not ") +
                                 Py_TYPE(pair[1].ptr())->tp_name);
    }
    WhereCondition condition{key, *op, {}};
    const py::sequence listed = py::reinterpret_borrow<py::sequence>(pair[1]);
    for (std::size_t index = 0; index < listed.size(); ++index) {
      condition.values.push_back(
          where_value(listed[index], compared + "[" + std::to_string(index) + "]"));
    }
    into.push_back(std::move(condition));
  }
}

// where as a mapping of str keys to an exact str value or a mapping of comparisons; a key or
// value of another type is named.
void read_where(py::handle value, std::vector<WhereCondition>& into) {
  into.clear();
  if (value.is_none()) return;
  const py::object items = mapping_items(value);
  if (!items) refuse_keyword(value, "where");
  for (const py::handle item : items) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance<py::str>(pair[0])) {
      throw py::type_error("TemporalCore.search(): where's keys are str, not " +
                           std::string(Py_TYPE(pair[0].ptr())->tp_name) + " (" +
                           py::repr(pair[0]).cast<std::string>() + ")");
    }
    const std::string key = pair[0].cast<std::string>();
    const std::string named = "where[" + py::repr(pair[0]).cast<std::string>() + "]";
    if (py::isinstance<py::str>(pair[1])) {
      into.push_back({key, WhereOperator::kEq, {pair[1].cast<std::string>()}});
    } else if (const py::object comparisons = mapping_items(pair[1])) {
      read_comparisons(key, named, comparisons, into);
    } else {
      throw py::type_error("TemporalCore.search(): " + named + " must be a str, not " +
                           Py_TYPE(pair[1].ptr())->tp_name +
                           " (or a dict of comparisons, such as {'$gt': 5})");
    }
  }
}

struct SearchKeyword {
  const char* name;
  void (*read)(py::handle value, SearchCall& into);
};

// clang-format off
#define TAVERIN_SEARCH_FILTER(field) \
  SearchKeyword { #field, [](py::handle value, SearchCall& into) { \
    read_keyword(value, #field, into.request.filters.field); } }
// clang-format on
constexpr SearchKeyword kSearchKeywords[] = {
    {"vector",
     [](py::handle value, SearchCall& into) { read_keyword(value, "vector", into.vector); }},
    {"limit",
     [](py::handle value, SearchCall& into) {
       read_count(value, "limit", 0, "limit must not be negative", into.request.limit);
     }},
    {"offset",
     [](py::handle value, SearchCall& into) {
       read_count(value, "offset", 0, "offset must not be negative", into.request.offset);
     }},
    TAVERIN_SEARCH_FILTER(window),
    TAVERIN_SEARCH_FILTER(as_of),
    TAVERIN_SEARCH_FILTER(branch),
    TAVERIN_SEARCH_FILTER(latest_only),
    TAVERIN_SEARCH_FILTER(types),
    {"where",
     [](py::handle value, SearchCall& into) { read_where(value, into.request.filters.where); }},
    TAVERIN_SEARCH_FILTER(ids),
    TAVERIN_SEARCH_FILTER(prefix)};
#undef TAVERIN_SEARCH_FILTER
constexpr std::size_t kSearchKeywordCount = std::size(kSearchKeywords);

// The keyword a call's key names. Keys written in a call are interned, so they are matched by
// identity with the interned names (made once and kept for the interpreter's life); a key built
// at run time is compared by value.
const SearchKeyword& search_keyword(py::handle key) {
  // Built on the first call, with names[i] belonging to kSearchKeywords[i]. If interning fails the
  // exception leaves the static uninitialised, and the next call tries again.
  static const std::array<PyObject*, kSearchKeywordCount> names = [] {
    std::array<PyObject*, kSearchKeywordCount> interned{};
    for (std::size_t i = 0; i < kSearchKeywordCount; ++i) {
      interned[i] = PyUnicode_InternFromString(kSearchKeywords[i].name);
      if (!interned[i]) throw py::error_already_set();
    }
    return interned;
  }();
  for (std::size_t i = 0; i < kSearchKeywordCount; ++i) {
    // A pointer comparison, enough for an interned key; the slower loop below runs only when no
    // pointer matched.
    if (key.ptr() == names[i]) return kSearchKeywords[i];
  }
  for (std::size_t i = 0; i < kSearchKeywordCount; ++i) {
    // PyUnicode_Compare returns -1 both for "less" and for an error, so the loop cannot tell them
    // apart and the error indicator is looked at once it ends.
    if (PyUnicode_Compare(key.ptr(), names[i]) == 0) return kSearchKeywords[i];
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  throw py::type_error("TemporalCore.search() got an unexpected keyword argument " +
                       py::repr(key).cast<std::string>());
}

}  // namespace

std::vector<SearchHit> search_method(const TemporalCore& core, std::optional<std::string> query,
                                     const py::kwargs& keywords) {
  SearchCall call;
  call.request.query = std::move(query);
  for (const auto& [key, value] : keywords) search_keyword(key).read(value, call);
  check_prefix(call.request.filters.prefix, "TemporalCore.search");
  if (call.vector) {
    const FloatRows values = read_vector(call.vector->object, "search");
    call.request.vector.emplace(values.values.begin(), values.values.end());
  }
  py::gil_scoped_release release;
  return search(core, call.request).hits;
}

void configure_search_method(const TemporalCore& core, std::optional<double> k1,
                             std::optional<double> b,
                             const std::optional<std::map<std::string, double>>& field_weights,
                             const py::typing::Optional<py::str>& language) {
  SearchSettings settings = search_settings(core);
  if (k1) settings.k1 = *k1;
  if (b) settings.b = *b;
  if (field_weights) settings.field_weights = {field_weights->begin(), field_weights->end()};
  if (language.is_none()) {
    settings.language.reset();
  } else if (!language.is(py::ellipsis())) {
    if (!py::isinstance<py::str>(language)) {
      throw py::type_error("TemporalCore.configure_search: language is a str or None, not " +
                           std::string(Py_TYPE(language.ptr())->tp_name));
    }
    settings.language = language.cast<std::string>();
  }
  configure_search(core, settings);
}

py::dict search_settings_method(const TemporalCore& core) {
  const SearchSettings settings = search_settings(core);
  py::dict result;
  result["k1"] = settings.k1;
  result["b"] = settings.b;
  result["field_weights"] = py::cast(
      std::map<std::string, double>(settings.field_weights.begin(), settings.field_weights.end()));
  result["language"] = py::cast(settings.language);
  return result;
}

py::dict configure_vector_search_method(const TemporalCore& core,
                                        std::optional<std::size_t> approximate_from,
                                        std::optional<double> vector_weight) {
  // Set before any Python object is made: making one may run Python code, which may wait for
  // the GIL, and no thread may wait for it while holding the store's lock.
  const VectorSearchSettings settings =
      configure_vector_search(core, approximate_from, vector_weight);
  py::dict result;
  result["approximate_from"] = settings.approximate_from;
  result["vector_weight"] = settings.vector_weight;
  return result;
}

std::size_t build_vector_index_method(const TemporalCore& core) {
  return interruptible([&] {
    const py::gil_scoped_release release;
    return build_vector_index(core);
  });
}

std::optional<std::vector<float>> vector_of_method(const TemporalCore& core, std::string_view id,
                                                   std::optional<time_point> as_of,
                                                   const std::optional<std::string>& branch) {
  const ReadHandle reader = core.read({as_of, branch});
  const std::optional<id_number> number = reader.find_id(id);
  if (!reader.visibility() || !number) return std::nullopt;
  const std::optional<record_index> record = reader.latest_visible(*number, *reader.visibility());
  if (!record) return std::nullopt;
  const std::optional<std::uint32_t> row = reader.vectors().row_of(*record);
  if (!row) return std::nullopt;
  const std::span<const float> values = reader.vectors().row(*row);
  return std::vector<float>(values.begin(), values.end());
}

// The three properties return by value: changing hit.event in Python alters a copy and leaves the
// hit as it was.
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
