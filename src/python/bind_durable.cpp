// taverin.open: a TemporalCore kept on disk, and the methods a durable store adds to it.

#include <pybind11/stl.h>
#include <pybind11/warnings.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/temporal_core.h"
#include "persistence/durable_store.h"
#include "python/bindings.h"
#include "python/path_argument.h"

namespace py = pybind11;

namespace taverin::python {
namespace {


constexpr const char* kOpenDoc =
    "Open (or create) a durable store at path and return it as a TemporalCore whose every "
    "change is in its journal before the call returns.\n\n"
    "path names the snapshot file; the journal is path + '-journal' and the lock file path + "
    "'-lock', beside it. sync is 'full' (fsync each change), 'normal' (fsync at checkpoints, "
    "flush and close; a crash of the process loses nothing) or 'off'. A change that finds the "
    "journal at least auto_checkpoint_bytes long writes a checkpoint first (0: never). A journal "
    "damaged before its last record is refused unless keep_valid_prefix is true. A torn last "
    "record is dropped with a RecoveryWarning and counted in dropped_journal_bytes.";
constexpr const char* kCheckpointDoc =
    "Write the whole store as the snapshot (atomically) and start an empty journal.";
constexpr const char* kFlushDoc = "Force every journaled change to disk, whatever the sync policy.";
constexpr const char* kCloseDoc =
    "Flush and release the files and the lock; later changes raise. Does nothing for a store "
    "held only in memory, or when already closed.";

SyncPolicy sync_policy_named(const std::string& name) {
  if (name == "full") return SyncPolicy::full;
  if (name == "normal") return SyncPolicy::normal;
  if (name == "off") return SyncPolicy::off;
  throw py::value_error("taverin.open: sync must be 'full', 'normal' or 'off', not '" + name + "'");
}

const char* sync_policy_name(SyncPolicy policy) {
  switch (policy) {
    case SyncPolicy::full:
      return "full";
    case SyncPolicy::normal:
      return "normal";
    case SyncPolicy::off:
      return "off";
  }
  return "";
}

DurableStore& durable_store(const TemporalCore& core, const char* method) {
  DurableStore* store = durable_store_of(core);
  if (!store) {
    throw std::runtime_error(std::string("TemporalCore.") + method +
                             ": this store is held only in memory; open a durable one with "
                             "taverin.open(path)");
  }
  return *store;
}

void close_store(TemporalCore& core) {
  const auto lock = core.write_lock();
  if (DurableStore* store = durable_store_of(core)) store->close();
}

TemporalCore open_store(py::module_& m, const PathArgument& path, const std::string& sync,
                        std::uint64_t auto_checkpoint_bytes, bool keep_valid_prefix) {
  DurableOptions options;
  options.sync = sync_policy_named(sync);
  options.auto_checkpoint_bytes = auto_checkpoint_bytes;
  options.keep_valid_prefix = keep_valid_prefix;
  TemporalCore core = DurableStore::open(path.text, options);
  const DurableStore& store = *durable_store_of(core);
  if (store.dropped_bytes() > 0) {
    py::warnings::warn(("taverin.open: dropped " + std::to_string(store.dropped_bytes()) +
                        " bytes at the end of the journal " + store.path() + "-journal (" +
                        store.dropped_reason() + ")")
                           .c_str(),
                       m.attr("RecoveryWarning"), 2);
  }
  return core;
}

}  // namespace

void bind_durable(py::module_& m) {
  py::warnings::new_warning_type(m, "RecoveryWarning", PyExc_UserWarning);
  m.attr("RecoveryWarning").attr("__doc__") =
      "Warned by taverin.open when it drops a torn last record of the journal (an interrupted "
      "write); the store opens with every whole record before it.";
  auto core_class = py::reinterpret_borrow<py::class_<TemporalCore>>(m.attr("TemporalCore"));
  core_class
      .def(
          "checkpoint",
          [](TemporalCore& core) {
            const auto lock = core.write_lock();
            durable_store(core, "checkpoint").checkpoint(core.read_under(lock));
          },
          kCheckpointDoc)
      .def(
          "flush",
          [](TemporalCore& core) {
            const auto lock = core.write_lock();
            durable_store(core, "flush").flush();
          },
          kFlushDoc)
      .def(
          "close", [](TemporalCore& core) { close_store(core); }, kCloseDoc)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](TemporalCore& core, const py::args&) {
             close_store(core);
             return false;
           })
      .def_property_readonly(
          "closed",
          [](const TemporalCore& core) {
            const DurableStore* store = durable_store_of(core);
            return store && store->closed();
          },
          "True once a durable store is closed; always False for a store held in memory.")
      .def_property_readonly(
          "path",
          [](const TemporalCore& core) -> std::optional<std::string> {
            if (const DurableStore* store = durable_store_of(core)) return store->path();
            return std::nullopt;
          },
          "The snapshot path of a durable store; None for a store held in memory.")
      .def_property_readonly(
          "sync",
          [](const TemporalCore& core) -> std::optional<std::string> {
            if (const DurableStore* store = durable_store_of(core)) {
              return sync_policy_name(store->sync());
            }
            return std::nullopt;
          },
          "The sync policy of a durable store; None for a store held in memory.")
      .def_property_readonly(
          "dropped_journal_bytes",
          [](const TemporalCore& core) -> std::uint64_t {
            const DurableStore* store = durable_store_of(core);
            return store ? store->dropped_bytes() : 0;
          },
          "Journal bytes dropped when the store was opened (a torn last record, or the damaged "
          "rest under keep_valid_prefix); 0 when the journal was whole.");
  m.def(
      "open",
      [m](const PathArgument& path, const std::string& sync, std::uint64_t auto_checkpoint_bytes,
          bool keep_valid_prefix) mutable {
        return open_store(m, path, sync, auto_checkpoint_bytes, keep_valid_prefix);
      },
      py::arg("path"), py::arg("sync") = "full", py::kw_only(),
      py::arg("auto_checkpoint_bytes") = kDefaultAutoCheckpointBytes,
      py::arg("keep_valid_prefix") = false, kOpenDoc);
}

}  // namespace taverin::python
