#include "python/utf8_string_caster.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

void require_utf8_bytes(const char* bytes, Py_ssize_t size) {
  // Decoding is the check: the interpreter names the offending byte and its position.
  PyObject* decoded = PyUnicode_DecodeUTF8(bytes, size, "strict");
  if (!decoded) throw py::error_already_set();
  Py_DECREF(decoded);
}

}  // namespace

void require_utf8(py::handle source) {
  PyObject* object = source.ptr();
  if (PyBytes_Check(object)) {
    require_utf8_bytes(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
  } else if (PyByteArray_Check(object)) {
    require_utf8_bytes(PyByteArray_AS_STRING(object), PyByteArray_GET_SIZE(object));
  } else if (PyUnicode_Check(object) && !PyUnicode_AsUTF8AndSize(object, nullptr)) {
    throw py::error_already_set();
  }
}

}  // namespace taverin::python
