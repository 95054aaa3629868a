#pragma once
// Value behaviour of bound records: == over every field, and copy.copy and copy.deepcopy, both of
// which give an independent copy of the native value, which owns everything it holds.

#include <pybind11/pybind11.h>

namespace taverin::python {

template <class Record, class... Options>
void def_copies(pybind11::class_<Record, Options...>& cls) {
  cls.def(
         "__copy__", [](const Record& self) { return Record(self); }, "An independent copy.")
      .def(
          "__deepcopy__", [](const Record& self, const pybind11::dict&) { return Record(self); },
          pybind11::arg("memo"), "An independent copy.");
}

// == and != compare every field; any other kind of object is unequal. Records are mutable, so
// they are unhashable.
template <class Record, class... Options>
void def_equality(pybind11::class_<Record, Options...>& cls) {
  cls.def(
      "__eq__",
      [](const Record& self, const pybind11::object& other) {
        return pybind11::isinstance<Record>(other) && self == other.cast<const Record&>();
      },
      pybind11::arg("other"), "True when other is of the same class and every field is equal.");
  cls.attr("__hash__") = pybind11::none();
}

}  // namespace taverin::python
