#pragma once
// Ids returned to Python as str objects drawn from a small cache of recent ones, so a question
// asked again about the same neighbourhood hands back the strings it made before instead of
// building new ones. The cache keeps at most a few thousand strings; callers hold the GIL.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <string>
#include <vector>

namespace taverin::python {

pybind11::typing::List<pybind11::str> id_strings(const std::vector<std::string>& ids);

}  // namespace taverin::python
