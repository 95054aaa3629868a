// LLMToolAdapter: the tool catalogue and JSON tool calls, with plain Python objects as JSON.

#include "core/temporal_core.h"
#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/json_caster.h"
#include "reasoning/temporal_engine.h"
#include "tools/llm_tool_adapter.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

std::string adapter_repr(const LLMToolAdapter& adapter) {
  return "<LLMToolAdapter core=" + core_repr(adapter.core()) + ">";
}

}  // namespace

void bind_tools(py::module_& m) {
  py::class_<LLMToolAdapter>(m, "LLMToolAdapter", doc::kToolAdapter)
      .def(py::init<TemporalCore&, TemporalEngine&>(), py::arg("core"), py::arg("engine"),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), doc::kToolAdapterInit)
      .def("get_tool_schemas", &LLMToolAdapter::get_tool_schemas, doc::kGetToolSchemas)
      .def("handle_tool_call", &LLMToolAdapter::handle_tool_call, py::arg("tool_name"),
           py::arg("args"), doc::kHandleToolCall)
      .def("__repr__", &adapter_repr);
}

}  // namespace taverin::python
