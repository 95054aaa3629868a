// LLMToolAdapter: the tool catalogue and JSON tool calls, with plain Python objects as JSON.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "core/temporal_core.h"
#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/interruptible.h"
#include "python/json_caster.h"
#include "reasoning/temporal_engine.h"
#include "tools/llm_tool_adapter.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

constexpr const char* kBadToolName = "tool_name must be valid Unicode text";

json get_tool_schemas(const LLMToolAdapter& adapter, const std::optional<std::string>& format,
                      bool strict) {
  if (!format && !strict) return adapter.get_tool_schemas();
  return adapter.get_tool_schemas(format.value_or("catalogue"), strict);
}

// The UTF-8 text of a str; a lone surrogate is replaced when the adapter is checked (so the
// answer can name it), and raises TypeError otherwise.
std::string tool_name_text(const LLMToolAdapter& adapter, const py::str& text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8) return std::string(utf8, static_cast<std::size_t>(size));
  PyErr_Clear();
  if (!adapter.checked()) throw py::type_error(kBadToolName);
  return py::bytes(text.attr("encode")("utf-8", "replace")).cast<std::string>();
}

// Runs the tool without the GIL, stopped by Ctrl-C as a long native call is.
json dispatch_without_gil(LLMToolAdapter& adapter, const std::string& name, const json& args) {
  return interruptible([&] {
    const py::gil_scoped_release release;
    return adapter.handle_tool_call(name, args);
  });
}

// A checked adapter answers an envelope for whatever json.loads can give, bad text included; an
// unchecked one raises as the JSON conversion does.
json handle_tool_call(LLMToolAdapter& adapter, const py::str& tool_name, py::handle args) {
  const std::string name = tool_name_text(adapter, tool_name);
  if (!adapter.checked()) return dispatch_without_gil(adapter, name, tool_arguments_to_json(args));
  json arguments;
  if (auto issue = python_to_checked_json(args, arguments)) {
    return error_envelope(name + ": " + *issue);
  }
  return dispatch_without_gil(adapter, name, arguments);
}

// Both texts are copied out while the GIL is held; everything after runs without it.
py::str handle_tool_call_json(LLMToolAdapter& adapter, const py::str& tool_name,
                              const py::str& arguments_json) {
  const std::string name = tool_name_text(adapter, tool_name);
  const std::string arguments =
      py::bytes(arguments_json.attr("encode")("utf-8", "replace")).cast<std::string>();
  return py::str(interruptible([&] {
    const py::gil_scoped_release release;
    return adapter.handle_tool_call_json(name, arguments);
  }));
}

std::unique_ptr<LLMToolAdapter> make_adapter(TemporalCore& core, TemporalEngine& engine,
                                             bool checked, bool allow_erase) {
  return std::make_unique<LLMToolAdapter>(core, engine, checked,
                                          allow_erase ? EraseTool::kOffered : EraseTool::kWithheld);
}

std::string adapter_repr(const LLMToolAdapter& adapter) {
  return "<LLMToolAdapter core=" + core_repr(adapter.core()) + ">";
}

}  // namespace

void bind_tools(py::module_& m) {
  py::class_<LLMToolAdapter>(m, "LLMToolAdapter", doc::kToolAdapter)
      .def(py::init(&make_adapter), py::arg("core"), py::arg("engine"), py::arg("checked") = false,
           py::kw_only(), py::arg("allow_erase") = false, py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>(), doc::kToolAdapterInit)
      .def_property_readonly("checked", &LLMToolAdapter::checked, doc::kToolAdapterChecked)
      .def("get_tool_schemas", &get_tool_schemas, py::arg("format") = py::none(),
           py::arg("strict") = false, doc::kGetToolSchemas)
      .def("handle_tool_call", &handle_tool_call, py::arg("tool_name"), py::arg("args"),
           doc::kHandleToolCall)
      .def("handle_tool_call_json", &handle_tool_call_json, py::arg("tool_name"),
           py::arg("arguments_json"), doc::kHandleToolCallJson)
      .def("__repr__", &adapter_repr);
}

}  // namespace taverin::python
