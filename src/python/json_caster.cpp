#include "python/json_caster.h"

#include <cmath>
#include <cstdint>
#include <string>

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

bool int_to_json(py::handle source, json& out) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(source.ptr(), &overflow);
  if (overflow != 0) throw py::cast_error(kIntOutOfRange);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  out = static_cast<std::int64_t>(value);
  return true;
}

bool str_to_json(py::handle source, json& out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
  if (!text) throw py::error_already_set();
  out = std::string(text, static_cast<std::size_t>(size));
  return true;
}

bool items_to_json(py::handle sequence, json& out) {
  out = json::array();
  for (py::handle element : py::iter(py::reinterpret_borrow<py::object>(sequence))) {
    json converted;
    if (!python_to_json(element, converted)) return false;
    out.push_back(std::move(converted));
  }
  return true;
}

// Members in the dict's own order under str(key), so a later key with the same text wins.
bool mapping_to_json(py::handle mapping, json& out) {
  // A snapshot of the items: code run by str(key) cannot upset the walk by changing the dict.
  auto items = py::reinterpret_steal<py::object>(PyDict_CheckExact(mapping.ptr())
                                                     ? PyDict_Items(mapping.ptr())
                                                     : PyMapping_Items(mapping.ptr()));
  if (!items) throw py::error_already_set();
  out = json::object();
  for (py::handle item : items) {
    auto pair = py::reinterpret_borrow<py::sequence>(item);
    std::string key = py::str(pair[0]);
    json converted;
    if (!python_to_json(pair[1], converted)) return false;
    out[std::move(key)] = std::move(converted);
  }
  return true;
}

// Deeper than any checked schema goes (an event inside "mutation" holding "data"), with room.
constexpr int kMaxCheckedDepth = 32;

// Python to JSON for checked tool calls: a problem becomes a message, never an exception.
class CheckedConversion {
 public:
  std::optional<std::string> arguments(py::handle source, json& out) {
    if (!PyDict_Check(source.ptr())) return convert(source, out, 1, "");
    out = json::object();
    for (py::handle item : items_of(source)) {
      std::string name;
      if (!text(py::str(item[py::int_(0)]), name)) {
        return "an argument name that is not valid Unicode (a lone surrogate)";
      }
      json converted;
      if (auto issue = convert(item[py::int_(1)], converted, 1, name)) return issue;
      out[std::move(name)] = std::move(converted);
    }
    return std::nullopt;
  }

 private:
  // A snapshot of the items: code run by str(key) cannot upset the walk by changing the dict.
  static py::list items_of(py::handle dict) {
    auto items = py::reinterpret_steal<py::list>(PyDict_Items(dict.ptr()));
    if (!items) throw py::error_already_set();
    return items;
  }

  static bool text(py::handle source, std::string& out) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (!utf8) {
      PyErr_Clear();
      return false;
    }
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
  }

  static std::string where(const std::string& argument) {
    return argument.empty() ? "the arguments" : "argument \"" + argument + "\"";
  }

  static json wide_int(py::handle source) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(source.ptr(), &overflow);
    if (overflow == 0) return static_cast<std::int64_t>(value);
    const double approximate = PyLong_AsDouble(source.ptr());
    if (approximate == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return overflow > 0 ? HUGE_VAL : -HUGE_VAL;
    }
    return approximate;
  }

  std::optional<std::string> convert(py::handle source, json& out, int depth,
                                     const std::string& argument) {
    if (depth > kMaxCheckedDepth) {
      return where(argument) + ": nested deeper than " + std::to_string(kMaxCheckedDepth) +
             " levels";
    }
    PyObject* object = source.ptr();
    if (PyUnicode_Check(object)) {
      std::string converted;
      if (!text(source, converted)) {
        return where(argument) + ": text that is not valid Unicode (a lone surrogate)";
      }
      out = std::move(converted);
      return std::nullopt;
    }
    if (PyLong_Check(object) && !PyBool_Check(object)) {
      out = wide_int(source);
      return std::nullopt;
    }
    if (PyList_Check(object) || PyTuple_Check(object)) {
      out = json::array();
      for (py::handle element : py::iter(py::reinterpret_borrow<py::object>(source))) {
        json converted;
        if (auto issue = convert(element, converted, depth + 1, argument)) return issue;
        out.push_back(std::move(converted));
      }
      return std::nullopt;
    }
    if (PyDict_Check(object)) {
      out = json::object();
      for (py::handle item : items_of(source)) {
        std::string name;
        if (!text(py::str(item[py::int_(0)]), name)) {
          return where(argument) + ": a key that is not valid Unicode (a lone surrogate)";
        }
        json converted;
        if (auto issue = convert(item[py::int_(1)], converted, depth + 1, argument)) return issue;
        out[std::move(name)] = std::move(converted);
      }
      return std::nullopt;
    }
    if (!python_to_json(source, out)) throw py::type_error(kNotJson);
    return std::nullopt;
  }
};

py::object array_to_python(const json& value) {
  py::list list;
  for (const json& element : value) list.append(json_to_python(element));
  return list;
}

py::object object_to_python(const json& value) {
  py::dict dict;
  for (const auto& [key, member] : value.items()) dict[py::str(key)] = json_to_python(member);
  return dict;
}

}  // namespace

bool python_to_json(py::handle source, json& out) {
  RecursionGuard guard(kToJsonWhere);
  PyObject* object = source.ptr();
  if (object == Py_None) {
    out = nullptr;
    return true;
  }
  // bool first: True and False must never become integers.
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  if (PyLong_Check(object)) return int_to_json(source, out);
  if (PyFloat_Check(object)) {
    out = PyFloat_AsDouble(object);
    return true;
  }
  if (PyUnicode_Check(object)) return str_to_json(source, out);
  if (PyList_Check(object) || PyTuple_Check(object)) return items_to_json(source, out);
  if (PyDict_Check(object)) return mapping_to_json(source, out);
  return false;
}

json tool_arguments_to_json(py::handle source) {
  json out;
  if (!python_to_json(source, out)) throw py::type_error(kNotJson);
  return out;
}

std::optional<std::string> python_to_checked_json(py::handle source, json& out) {
  return CheckedConversion().arguments(source, out);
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
