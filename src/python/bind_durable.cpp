// taverin.open: a TemporalCore kept on disk, and the methods a durable store adds to it (bound
// with the class in bind_core.cpp).

#include <pybind11/stl.h>
#include <pybind11/warnings.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/temporal_core.h"
#include "persistence/durable_store.h"
#include "persistence/store_reader.h"
#include "python/bindings.h"
#include "python/core_methods.h"
#include "python/docstrings.h"
#include "python/path_argument.h"
#include "python/without_gil.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// Opens a store on disk as a TemporalCore and offers the calls that act on the store behind such a
// core. open_store picks a reader or a writer; later methods look that store up again from the
// core, and a null pointer means it has none of that kind. File work runs with the GIL released,
// and results become Python objects once it is held again. Checkpoint, flush and the closing of a
// writer hold the core's write lock.
constexpr const char* kOpenDoc =
    "Open (or create) a durable store at path and return it as a TemporalCore whose every "
    "change is in its journal before the call returns.\n\n"
    "path names the snapshot file; the journal is path + '-journal' and the lock file path + "
    "'-lock', beside it. sync is 'full' (fsync each change), 'normal' (fsync at checkpoints, "
    "flush and close; a crash of the process loses nothing) or 'off'. A change that finds the "
    "journal at least auto_checkpoint_bytes long writes a checkpoint first (0: never). A journal "
    "damaged before its last record is refused unless keep_valid_prefix is true. A torn last "
    "record is dropped with a RecoveryWarning and counted in dropped_journal_bytes. An erasure "
    "that a crash interrupted (its record is in the journal) is completed before open returns: "
    "no file keeps the erased versions; temporary files a killed writer left are removed.\n\n"
    "readonly=True opens the store for reading only, beside its writer (in any process) or "
    "without one, also on a read-only disk: it writes no file and takes no lock. It holds the "
    "snapshot and every whole journal record as of the open; refresh() catches up with the "
    "writer; changes raise.";

// Text that may hold a path's bytes: those that are not UTF-8 kept as os.fsdecode keeps them.
py::object text_object(std::string_view text) {
  return py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
}

// A file-system path as Python shows it: bytes that are no text survive as os.fsdecode keeps
// them.
py::object path_object(const std::string& path) {
  return py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

TemporalCore open_store(py::module_& m, const PathArgument& path, const std::string& sync,
                        std::uint64_t auto_checkpoint_bytes, bool keep_valid_prefix,
                        bool readonly) {
  DurableOptions options;
  // The name is converted before any file is opened, even for readonly, where the options then go
  // unused.
  options.sync = sync_policy_named(sync);
  options.auto_checkpoint_bytes = auto_checkpoint_bytes;
  options.keep_valid_prefix = keep_valid_prefix;
  TemporalCore core = stoppable_without_gil([&] {
    return readonly ? StoreReader::open(path.text, keep_valid_prefix)
                    : DurableStore::open(path.text, options);
  });
  const DurableStore* store = durable_store_of(core);
  if (store && store->dropped_bytes() > 0) {
    // The path may hold bytes that are not UTF-8, so the message goes through text_object;
    // pybind11's own std::string conversion would raise on them.
    const std::string message = "taverin.open: dropped " + std::to_string(store->dropped_bytes()) +
                                " bytes at the end of the journal " + store->path() + "-journal (" +
                                store->dropped_reason() + ")";
    // If the caller's filters turn this warning into an error, warn raises and core is destroyed
    // instead of returned.
    py::module_::import("warnings")
        .attr("warn")(text_object(message), m.attr("RecoveryWarning"), 2);
  }
  return core;
}

// Runtime errors whose text is not UTF-8 (it names a path that is not): their bytes kept as
// os.fsdecode keeps them, rather than failing to decode.
void translate_undecodable_runtime_errors(std::exception_ptr error) {
  try {
    // Rethrowing lets the handlers choose by type. pybind11 passes an exception that leaves a
    // translator to the next one, so types not caught here are still translated.
    std::rethrow_exception(error);
  } catch (const std::range_error&) {
    // range_error and overflow_error derive from runtime_error, so they are caught first and keep
    // their own Python types, ValueError and OverflowError.
    throw;
  } catch (const std::overflow_error&) {
    throw;
  } catch (const std::runtime_error& failure) {
    const std::string_view text = failure.what();
    py::object message = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (message) throw;
    // The failed strict decode left a UnicodeDecodeError set, which must be cleared before more
    // Python calls are made.
    PyErr_Clear();
    message = text_object(text);
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  }
}

std::optional<std::string> journal_mark(TemporalCore& core) {
  StoreReader* reader = store_reader_of(core);
  if (!reader) return std::nullopt;
  const std::optional<JournalMark> mark = without_gil([&] { return reader->mark(); });
  if (!mark) return std::nullopt;
  return mark_text(*mark);
}

// The mark goes in as text, is handed to read_journal_after, and comes back as text in the last
// field. A caller starts from _journal_mark and passes each returned mark to the next call; after
// None it has no new mark and must read the store as a whole.
py::object journal_changes(const PathArgument& path, const std::string& mark_given) {
  JournalMark mark = mark_of_text(mark_given);
  std::optional<JournalChanges> changes =
      stoppable_without_gil([&] { return read_journal_after(path.text, mark); });
  if (!changes) return py::none();
  return py::make_tuple(py::cast(std::move(changes->added)), py::cast(changes->refuted),
                        changes->complete, mark_text(mark));
}

}  // namespace

void checkpoint_method(TemporalCore& core) {
  stoppable_without_gil([&] {
    // The lock is held from the lookup until the checkpoint is written, and read_under reads by
    // that same lock. A change that needs the lock therefore cannot come between the content read
    // and the file written.
    const auto lock = core.write_lock();
    writable_store_for(core, "checkpoint").checkpoint(core.read_under(lock));
  });
}

void flush_method(TemporalCore& core) {
  without_gil([&] {
    const auto lock = core.write_lock();
    writable_store_for(core, "flush").flush();
  });
}

void refresh_method(TemporalCore& core) {
  stoppable_without_gil([&] {
    if (StoreReader* reader = store_reader_of(core)) {
      reader->refresh(core);
    } else {
      // The result is dropped because the call serves only as a check: a writable store that
      // passes it is left as it is.
      writable_store_for(core, "refresh");
    }
  });
}

void backup_method(const TemporalCore& core, const PathArgument& path) {
  // No store is looked up, so the copy depends only on the core's content. The read handle is a
  // temporary that lives until write_backup returns.
  stoppable_without_gil([&] { write_backup(core.read(), path.text); });
}

void close_method(TemporalCore& core) {
  without_gil([&] {
    // A reader is closed before the write lock is requested, a writer while it is held. A core
    // with neither passes through without an error.
    if (StoreReader* reader = store_reader_of(core)) reader->close();
    const auto lock = core.write_lock();
    if (DurableStore* store = durable_store_of(core)) store->close();
  });
}

bool is_closed(const TemporalCore& core) {
  return store_closed(core);
}

bool is_readonly(const TemporalCore& core) {
  return store_kind(core) == StoreKind::kReadOnly;
}

std::optional<py::str> store_path_object(const TemporalCore& core) {
  const std::string* path = store_path_of(core);
  if (!path) return std::nullopt;
  // release hands over the one reference that path_object owns, so the count stays right without a
  // second increment.
  return py::reinterpret_steal<py::str>(path_object(*path).release());
}

std::optional<std::string> sync_name(const TemporalCore& core) {
  if (const DurableStore* store = durable_store_of(core)) return sync_policy_name(store->sync());
  return std::nullopt;
}

std::uint64_t dropped_journal_bytes(const TemporalCore& core) {
  const DurableStore* store = durable_store_of(core);
  // Zero can mean that nothing was dropped or that the core has no durable store.
  return store ? store->dropped_bytes() : 0;
}

void bind_durable(py::module_& m) {
  py::register_local_exception_translator(translate_undecodable_runtime_errors);
  SigintNote::watch();
  // This must come before any call of open, since open_store fetches the class from the module by
  // this name.
  py::warnings::new_warning_type(m, "RecoveryWarning", PyExc_UserWarning);
  m.attr("RecoveryWarning").attr("__doc__") =
      "Warned by taverin.open when it drops a torn last record of the journal (an interrupted "
      "write); the store opens with every whole record before it.";
  // The lambda holds its own reference to the module for that lookup. It is mutable because
  // open_store takes a non-const module_&, and a captured copy is const otherwise.
  m.def(
      "open",
      [m](const PathArgument& path, const std::string& sync, std::uint64_t auto_checkpoint_bytes,
          bool keep_valid_prefix, bool readonly) mutable {
        return open_store(m, path, sync, auto_checkpoint_bytes, keep_valid_prefix, readonly);
      },
      py::arg("path"), py::arg("sync") = "full", py::kw_only(),
      py::arg("auto_checkpoint_bytes") = kDefaultAutoCheckpointBytes,
      py::arg("keep_valid_prefix") = false, py::arg("readonly") = false, kOpenDoc);
  // For exporters that read a store again and again: where a read-only store's content ends in
  // its journal, and what the journal adds after such a mark while it is the same file.
  m.def("_journal_mark", &journal_mark, py::arg("core"),
        "Where a read-only store's content ends in its journal, as text; None without one.");
  m.def("_journal_changes", &journal_changes, py::arg("path"), py::arg("mark"),
        "What the journal of the store at path holds after mark: (a TemporalCore of the versions "
        "added, the branches refuted, False when a promotion, prune, erasure or attached vector "
        "needs the whole store, the new mark), or None when the journal is no longer the file "
        "marked or is damaged after it.");
}

}  // namespace taverin::python
