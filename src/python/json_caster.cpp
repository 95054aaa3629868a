#include "python/json_caster.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "tools/llm_tool_adapter.h"

namespace py = pybind11;
using nlohmann::json;

namespace taverin::python {
namespace {

constexpr const char* kToJsonWhere = " while converting a Python object to JSON";
constexpr const char* kFromJsonWhere = " while converting JSON to a Python object";
constexpr const char* kNotJson =
    "tool arguments must be made of None, bool, int, float, str, list, tuple and dict";
constexpr const char* kIntOutOfRange =
    "Unable to convert Python int to JSON: outside the signed 64-bit range";

// The interpreter's own depth limit, so nesting raises RecursionError instead of exhausting the
// C stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Raised inside a conversion for an object of no JSON kind.
struct NotJson {};

// Python to JSON for the arguments of a tool call, under one of two policies. Unchecked: what
// JSON cannot hold raises (the binding layer's cast error for an int past 64 bits, the codec's
// error for a lone surrogate, RecursionError past the interpreter's depth limit). Checked: it
// comes back as a message naming the argument, an int past 64 bits becomes a float (which the
// checker refuses as a time or count), and nesting past the checked adapter's own limit
// (LLMToolAdapter::kMaxArgumentDepth) is a message too.
class ArgumentConversion {
 public:
  explicit ArgumentConversion(bool checked) : checked_(checked) {}

  // The arguments of a checked call: a dict's members are the arguments, each at depth 1.
  std::optional<std::string> arguments(py::handle source, json& out) {
    if (!PyDict_Check(source.ptr())) return value(source, out, 1, "");
    return members(source, out, 1, "", /*names_arguments=*/true);
  }

  std::optional<std::string> value(py::handle source, json& out, int depth,
                                   const std::string& argument) {
    RecursionGuard guard(kToJsonWhere);
    if (checked_ && depth > LLMToolAdapter::kMaxArgumentDepth) {
      return where(argument) + ": nested deeper than " +
             std::to_string(LLMToolAdapter::kMaxArgumentDepth) + " levels";
    }
    PyObject* object = source.ptr();
    if (object == Py_None) {
      out = nullptr;
    } else if (PyBool_Check(object)) {  // before int: True and False must stay booleans
      out = object == Py_True;
    } else if (PyLong_Check(object)) {
      out = integer(source);
    } else if (PyFloat_Check(object)) {
      out = PyFloat_AsDouble(object);
    } else if (PyUnicode_Check(object)) {
      std::string converted;
      if (!text(source, converted)) {
        return where(argument) + ": text that is not valid Unicode (a lone surrogate)";
      }
      out = std::move(converted);
    } else if (PyList_Check(object) || PyTuple_Check(object)) {
      return items(source, out, depth, argument);
    } else if (PyDict_Check(object)) {
      return members(source, out, depth + 1, argument, /*names_arguments=*/false);
    } else {
      throw NotJson{};
    }
    return std::nullopt;
  }

 private:
  static std::string where(const std::string& argument) {
    return argument.empty() ? "the arguments" : "argument \"" + argument + "\"";
  }

  json integer(py::handle source) const {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(source.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) return static_cast<std::int64_t>(value);
    if (!checked_) throw py::cast_error(kIntOutOfRange);
    const double approximate = PyLong_AsDouble(source.ptr());
    if (approximate == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return overflow > 0 ? HUGE_VAL : -HUGE_VAL;
    }
    return approximate;
  }

  // The UTF-8 of a str; false for a lone surrogate when checked (unchecked, it raises).
  bool text(py::handle source, std::string& out) const {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (!utf8) {
      if (!checked_) throw py::error_already_set();
      PyErr_Clear();
      return false;
    }
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
  }

  std::optional<std::string> items(py::handle sequence, json& out, int depth,
                                   const std::string& argument) {
    out = json::array();
    for (py::handle element : py::iter(py::reinterpret_borrow<py::object>(sequence))) {
      json converted;
      if (auto issue = value(element, converted, depth + 1, argument)) return issue;
      out.push_back(std::move(converted));
    }
    return std::nullopt;
  }

  // Members in the dict's own order under str(key), so a later key with the same text wins. In
  // the arguments' own dict, each key names the argument its value is.
  std::optional<std::string> members(py::handle mapping, json& out, int depth,
                                     const std::string& argument, bool names_arguments) {
    // A snapshot of the items: code run by str(key) cannot upset the walk by changing the dict.
    auto snapshot = py::reinterpret_steal<py::object>(PyDict_CheckExact(mapping.ptr())
                                                          ? PyDict_Items(mapping.ptr())
                                                          : PyMapping_Items(mapping.ptr()));
    if (!snapshot) throw py::error_already_set();
    out = json::object();
    for (py::handle item : snapshot) {
      auto pair = py::reinterpret_borrow<py::sequence>(item);
      std::string key;
      if (!text(py::str(pair[0]), key)) {
        if (names_arguments) return "an argument name that is not valid Unicode (a lone surrogate)";
        return where(argument) + ": a key that is not valid Unicode (a lone surrogate)";
      }
      json converted;
      const std::string& named = names_arguments ? key : argument;
      if (auto issue = value(pair[1], converted, depth, named)) return issue;
      out[std::move(key)] = std::move(converted);
    }
    return std::nullopt;
  }

  bool checked_;
};

// Elements of an array converted between runs of Python's signal handlers: a long answer (every
// event of a large store) stops at Ctrl-C while it is made.
constexpr std::size_t kElementsBetweenSignalChecks = 4096;

py::object array_to_python(const json& value) {
  py::list list;
  std::size_t converted = 0;
  for (const json& element : value) {
    if (++converted % kElementsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
    list.append(json_to_python(element));
  }
  return list;
}

py::object object_to_python(const json& value) {
  py::dict dict;
  for (const auto& [key, member] : value.items()) dict[py::str(key)] = json_to_python(member);
  return dict;
}

}  // namespace

bool python_to_json(py::handle source, json& out) {
  try {
    ArgumentConversion(false).value(source, out, 0, "");
  } catch (const NotJson&) {
    return false;
  }
  return true;
}

json tool_arguments_to_json(py::handle source) {
  json out;
  if (!python_to_json(source, out)) throw py::type_error(kNotJson);
  return out;
}

std::optional<std::string> python_to_checked_json(py::handle source, json& out) {
  try {
    return ArgumentConversion(true).arguments(source, out);
  } catch (const NotJson&) {
    throw py::type_error(kNotJson);
  }
}

py::object json_to_python(const json& value) {
  RecursionGuard guard(kFromJsonWhere);
  switch (value.type()) {
    case json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case json::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return py::int_(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    case json::value_t::number_float:
      return py::float_(value.get<double>());
    case json::value_t::string:
      return py::str(value.get_ref<const std::string&>());
    case json::value_t::array:
      return array_to_python(value);
    case json::value_t::object:
      return object_to_python(value);
    default:  // null, byte arrays and discarded values
      return py::none();
  }
}

}  // namespace taverin::python
