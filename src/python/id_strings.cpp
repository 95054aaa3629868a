#include "python/id_strings.h"

#include <array>
#include <string_view>

#include "base/short_text.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// Direct-mapped by a hash of the text; a slot holds the last string made for any text hashed
// there, and is used only when its text matches.
constexpr std::size_t kCacheSlots = 4096;
// A longer answer rarely repeats and would only churn the cache.
constexpr std::size_t kLongestCachedAnswer = 4096;

using StringCache = std::array<PyObject*, kCacheSlots>;

StringCache& string_cache() {
  // Strong references held for the life of the process; the GIL guards every use.
  static StringCache cache{};
  return cache;
}

std::string_view text_of(PyObject* string) {
  // The strings this cache makes from ASCII ids are compact ASCII: their bytes are the text.
  if (PyUnicode_IS_COMPACT_ASCII(string)) {
    return {static_cast<const char*>(PyUnicode_DATA(string)),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(string))};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(string, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

py::str new_string(const std::string& text) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

py::str cached_string(const std::string& text) {
  PyObject*& slot = string_cache()[short_text_hash(text) % kCacheSlots];
  if (slot != nullptr && same_short_text(text_of(slot), text) && !text.empty()) {
    return py::reinterpret_borrow<py::str>(slot);
  }
  py::str made = new_string(text);
  if (made) Py_XSETREF(slot, made.inc_ref().ptr());
  return made;
}

}  // namespace

py::typing::List<py::str> id_strings(const std::vector<std::string>& ids) {
  py::typing::List<py::str> list(ids.size());
  const bool cached = ids.size() <= kLongestCachedAnswer;
  for (std::size_t at = 0; at < ids.size(); ++at) {
    py::str text = cached ? cached_string(ids[at]) : new_string(ids[at]);
    if (!text) throw py::error_already_set();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(at), text.release().ptr());
  }
  return list;
}

}  // namespace taverin::python
