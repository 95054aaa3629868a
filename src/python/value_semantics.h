#pragma once
// copy.copy and copy.deepcopy for bound value records: both give an independent copy of the native
// value, which owns everything it holds.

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

}  // namespace taverin::python
