#pragma once
// Converts plain Python objects (None, bool, int, float, str, list, tuple, dict) to JSON values
// and back, for the arguments and results of the tool adapter.

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "python/utf8_string_caster.h"

namespace taverin::python {

// False when source, or anything inside it, is of no convertible kind. Raises the binding
// layer's cast error (RuntimeError) for an int outside the signed 64-bit range, RecursionError
// for nesting past the interpreter's limit, and whatever str(key) raises.
bool python_to_json(pybind11::handle source, nlohmann::json& out);
// The arguments of a tool call as python_to_json converts them; TypeError when they are of no
// convertible kind.
nlohmann::json tool_arguments_to_json(pybind11::handle source);
// As python_to_json, for the arguments of a checked tool call, where whatever json.loads can
// produce must reach the adapter and come back as an envelope: an int outside the signed 64-bit
// range becomes a float, and text that is not valid Unicode (a lone surrogate) or nesting deeper
// than the checked schemas can use returns a message naming the argument instead of raising.
// Objects of no JSON kind (sets, bytes) still raise TypeError.
std::optional<std::string> python_to_checked_json(pybind11::handle source, nlohmann::json& out);
// A new Python object; unsigned integers are read as signed 64-bit, byte arrays become None.
pybind11::object json_to_python(const nlohmann::json& value);

}  // namespace taverin::python

namespace pybind11::detail {

template <>
struct type_caster<nlohmann::json> {
  PYBIND11_TYPE_CASTER(nlohmann::json, const_name("object"));

  bool load(handle source, bool) { return taverin::python::python_to_json(source, value); }

  static handle cast(const nlohmann::json& source, return_value_policy, handle) {
    return taverin::python::json_to_python(source).release();
  }
};

}  // namespace pybind11::detail
