// LLMToolAdapter: the tool catalogue and JSON tool calls, with plain Python objects as JSON.

#include "core/temporal_core.h"
#include "python/bindings.h"
#include "python/json_caster.h"
#include "reasoning/temporal_engine.h"
#include "tools/llm_tool_adapter.h"

namespace py = pybind11;

namespace taverin::python {

void bind_tools(py::module_& m) {
  py::class_<LLMToolAdapter>(m, "LLMToolAdapter")
      .def(py::init<TemporalCore&, TemporalEngine&>(), py::arg("core"), py::arg("engine"),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
      .def("get_tool_schemas", &LLMToolAdapter::get_tool_schemas)
      .def("handle_tool_call", &LLMToolAdapter::handle_tool_call, py::arg("tool_name"),
           py::arg("args"));
}

}  // namespace taverin::python
