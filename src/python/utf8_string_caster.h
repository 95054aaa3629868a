#pragma once
// String arguments from Python: str is encoded as UTF-8, and bytes or bytearray are taken byte for
// byte only when they are valid UTF-8, so every string the store keeps reads back as a str.
// Included wherever the binding converts strings (through bindings.h), so every translation unit
// sees the same converter.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace taverin::python {

// Raises the interpreter's UnicodeDecodeError (a ValueError) when bytes or bytearray hold text
// that is not UTF-8, and UnicodeEncodeError for a str that cannot be encoded (lone surrogates).
void require_utf8(pybind11::handle source);

}  // namespace taverin::python

namespace pybind11::detail {

template <>
struct type_caster<std::string> : string_caster<std::string> {
  bool load(handle source, bool convert) {
    if (source) taverin::python::require_utf8(source);
    return string_caster<std::string>::load(source, convert);
  }
};

template <>
struct type_caster<std::string_view> : string_caster<std::string_view, true> {
  bool load(handle source, bool convert) {
    if (source) taverin::python::require_utf8(source);
    return string_caster<std::string_view, true>::load(source, convert);
  }
};

}  // namespace pybind11::detail
