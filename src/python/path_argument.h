#pragma once
// A file-system path argument: str, bytes or any os.PathLike, as the file-system encoding gives
// its bytes. An embedded NUL is kept, so the operation itself reports the path it cannot open.

#include <pybind11/pybind11.h>

#include <string>

namespace taverin::python {

struct PathArgument {
  std::string text;
};

}  // namespace taverin::python

namespace pybind11::detail {

template <>
struct type_caster<taverin::python::PathArgument> {
  PYBIND11_TYPE_CASTER(taverin::python::PathArgument, const_name("os.PathLike | str | bytes"));

  bool load(handle source, bool) {
    object path = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
    if (!path) {
      PyErr_Clear();
      return false;
    }
    object encoded = PyUnicode_Check(path.ptr())
                         ? reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()))
                         : path;
    if (!encoded) throw error_already_set();
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.ptr(), &bytes, &size) != 0) throw error_already_set();
    value.text.assign(bytes, static_cast<std::size_t>(size));
    return true;
  }
};

}  // namespace pybind11::detail
