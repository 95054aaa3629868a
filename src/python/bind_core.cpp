// TemporalCore: the store, its lifecycle operations, its reasoning queries, its search and the
// methods of a durable store, all bound here. Every call that can wait on the store's lock or the
// disk runs without the GIL (python/without_gil.h); the store's own lock keeps concurrent calls
// correct, and no call waits for the GIL while it holds that lock.

#include <pybind11/stl.h>

#include <map>
#include <set>
#include <string>

#include "core/temporal_core.h"
#include "python/arrow_columns.h"
#include "python/bindings.h"
#include "python/core_methods.h"
#include "python/docstrings.h"
#include "python/event_rows.h"
#include "python/float_rows.h"
#include "python/id_strings.h"
#include "python/time_point_caster.h"
#include "python/without_gil.h"
#include "reasoning/allen_queries.h"
#include "reasoning/causal_walk.h"
#include "reasoning/counterfactual.h"
#include "search/vector_search.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

constexpr const char* kCloneDoc =
    "Deep-copy the core into an independent TemporalCore. Use for hypothetical reasoning: clone, "
    "mutate the copy, query, drop.";
constexpr const char* kWhyNotDoc =
    "Counterfactual: return one CounterfactualExplanation per refuted projection branch that "
    "contained a prediction of `id`. Empty if the event actually happened on main.";

using OptionalTime = std::optional<time_point>;
using OptionalName = std::optional<std::string>;
using WalkFunction = std::vector<std::string> (*)(const ReadHandle&, std::string_view);

// The events as a new list of Python objects, with Ctrl-C noticed while it is built.
py::typing::List<TemporalEvent> event_list(std::vector<TemporalEvent>&& events) {
  // PyErr_CheckSignals is too costly to call for each element. With this spacing the check runs at
  // index 0, 4096, 8192 and so on, so a list of 10,000 events checks three times.
  constexpr std::size_t kEventsBetweenSignalChecks = 4096;
  // The list is made at its full length with null slots that the loop fills by index. If an
  // exception leaves the loop early, the list's destructor releases the filled slots and skips the
  // null ones, so a half-built list can simply be dropped.
  py::typing::List<TemporalEvent> list(events.size());
  for (std::size_t index = 0; index < events.size(); ++index) {
    // A non-zero result means a Python signal handler has raised and its exception is already set,
    // so it is picked up as it stands instead of making a new one.
    if (index % kEventsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
    // PyList_SET_ITEM takes over the reference it is given. release() hands that reference across;
    // without it the temporary object would drop the count the list relies on. The macro does not
    // free an earlier value either, so each slot must be written once only.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(index),
                    py::cast(std::move(events[index])).release().ptr());
  }
  return list;
}

// query_range with its window copied while the GIL is held, so no other thread can change it
// during the query.
py::typing::List<TemporalEvent> query_range(const TemporalCore& core, TimeWindow window,
                                            OptionalTime as_of, const OptionalName& branch,
                                            bool latest_only, const OptionalName& prefix) {
  check_prefix(prefix, "TemporalCore.query_range");
  return event_list(stoppable_without_gil([&] {
    return core.query_range(window, {as_of, branch, latest_only, {}, prefix});
  }));
}

py::typing::List<TemporalEvent> get_all_events(const TemporalCore& core,
                                               const OptionalName& prefix) {
  check_prefix(prefix, "TemporalCore.get_all_events");
  return event_list(stoppable_without_gil([&] { return core.get_all_events(prefix); }));
}

// The ids a read shows, in id order; see the docstring for the arguments.
py::typing::List<py::str> ids_method(const TemporalCore& core, const OptionalName& prefix,
                                     OptionalTime as_of, const OptionalName& branch,
                                     bool latest_only, std::optional<std::size_t> limit,
                                     std::size_t offset) {
  check_prefix(prefix, "TemporalCore.ids");
  const std::vector<std::string> ids = stoppable_without_gil([&] {
    const ReadHandle reader = core.read({as_of, branch, latest_only, {}, prefix});
    std::vector<std::string> names;
    for (id_number id : reader.listed_ids(offset, limit)) names.emplace_back(reader.id_name(id));
    return names;
  });
  return id_strings(ids);
}

std::vector<TemporalEvent> get_projections(const TemporalCore& core, const OptionalName& branch,
                                           const OptionalName& prefix) {
  check_prefix(prefix, "TemporalCore.get_projections");
  return without_gil([&] { return core.get_projections(branch, prefix); });
}

// A single str is one id, not the characters of one; anything else is an iterable of str.
std::vector<std::string> ids_argument(const py::handle& ids) {
  if (ids.is_none()) return {};
  if (py::isinstance<py::str>(ids)) return {ids.cast<std::string>()};
  std::vector<std::string> names;
  for (const py::handle id : py::iter(ids)) {
    if (!py::isinstance<py::str>(id)) {
      throw py::type_error("TemporalCore.erase: ids must be str, not " +
                           std::string(Py_TYPE(id.ptr())->tp_name));
    }
    names.push_back(id.cast<std::string>());
  }
  return names;
}

std::size_t erase_method(TemporalCore& core, const py::object& ids, const OptionalName& prefix) {
  if (ids.is_none() && !prefix) {
    throw py::value_error(
        "TemporalCore.erase: give ids, a prefix or both; with neither nothing is erased");
  }
  check_prefix(prefix, "TemporalCore.erase");
  const std::vector<std::string> names = ids_argument(ids);
  return without_gil([&] { return core.erase(names, prefix); });
}

TemporalEvent retract_method(TemporalCore& core, const std::string& id,
                             const std::string& branch_id) {
  try {
    return without_gil([&] { return core.retract(id, branch_id); });
  } catch (const std::out_of_range& error) {
    throw py::key_error(error.what());
  }
}

// A store's method that materialises events, run without the GIL and stopped by Ctrl-C.
template <auto method, typename... Arguments>
py::typing::List<TemporalEvent> materialising(const TemporalCore& core, Arguments... arguments) {
  return event_list(stoppable_without_gil([&] { return (core.*method)(arguments...); }));
}

// A causal query as a method: the store first, then the query's own arguments. The walk runs
// without the GIL; its ids become Python strings once the GIL is back. The id arrives as a copy:
// for a short id that costs less than the binding's bookkeeping to keep a view's source alive.
template <WalkFunction walk>
py::typing::List<py::str> walk_method(const TemporalCore& core, const std::string& id,
                                      OptionalTime as_of, const OptionalName& branch) {
  const std::vector<std::string> ids = stoppable_without_gil(
      [&] { return walk(core.read({.as_of = as_of, .branch = branch}), id); });
  return id_strings(ids);
}

// A lookup takes a microsecond or two, which releasing and taking back the GIL would lengthen by
// a tenth: it runs with the GIL when the store's lock is free at once (try_read never waits), and
// without it when it must wait behind a change.
std::optional<TemporalEvent> get_method(const TemporalCore& core, std::string_view id,
                                        OptionalTime as_of, const OptionalName& branch) {
  if (auto reader = core.try_read({.as_of = as_of, .branch = branch})) return reader->get(id);
  return WithoutGil<&TemporalCore::get>::call(core, std::string(id), as_of, branch);
}

std::vector<std::string> find_related_method(const TemporalCore& core, std::string_view id,
                                             AllenRelation relation, OptionalTime as_of,
                                             const OptionalName& branch) {
  return find_related(core.read({.as_of = as_of, .branch = branch}), id, relation);
}

bool has_cycle_method(const TemporalCore& core) {
  return has_cycle(core.read());
}

std::vector<CounterfactualExplanation> why_not_method(const TemporalCore& core,
                                                      std::string_view id) {
  return why_not(core.read(), id);
}

// The module of that name if Python has imported it, else None: without pyarrow (pandas)
// imported, no object can be a table (frame).
py::object imported_module(const char* name) {
  return py::module_::import("sys").attr("modules").attr("get")(name);
}

bool is_arrow_table(const py::object& events) {
  const py::object pyarrow = imported_module("pyarrow");
  return !pyarrow.is_none() && (py::isinstance(events, pyarrow.attr("Table")) ||
                                py::isinstance(events, pyarrow.attr("RecordBatch")));
}

// A pyarrow Table or RecordBatch, or a pandas DataFrame, goes through its columns; anything else
// is an iterable of rows.
void add_table_or_rows(TemporalCore& core, const py::object& events) {
  if (is_arrow_table(events)) {
    add_events_from_arrow(core, events);
    return;
  }
  const py::object pandas = imported_module("pandas");
  if (!pandas.is_none() && py::isinstance(events, pandas.attr("DataFrame"))) {
    add_events_from_pandas(core, events);
    return;
  }
  add_event_rows(core, events);
}

std::size_t locked_record_count(const TemporalCore& core) {
  return without_gil([&] { return core.read().record_count(); });
}

// The rows and their vectors: the store checks both against each other before adding any.
void add_rows_with_vectors(TemporalCore& core, const py::object& events,
                           const VectorRowsArgument& vectors) {
  const FloatRows rows = read_vector_rows(vectors.object, "add_events");
  const bool table = is_arrow_table(events);
  if (rows.rows > 0 && rows.dimension == 0) {
    throw py::value_error(
        "TemporalCore.add_events: a vector needs at least one float; nothing "
        "was added");
  }
  if (table) {
    check_vector_count(rows, py::len(events));
    add_events_from_arrow(core, events, rows.batch());
  } else {
    add_event_rows(core, events, &rows);
  }
}

// Once the batch is stored, a batch large against the store gives back the room its growth left.
void add_events(TemporalCore& core, const py::object& events,
                const std::optional<VectorRowsArgument>& vectors) {
  const std::size_t before = locked_record_count(core);
  if (vectors) {
    add_rows_with_vectors(core, events, *vectors);
  } else {
    add_table_or_rows(core, events);
  }
  const std::size_t after = locked_record_count(core);
  without_gil([&] { core.trim_after_batch(after > before ? after - before : 0); });
}

// An event copied out of Python while the GIL is held, into this thread's own event: the next
// copy reuses its strings and nodes, where a fresh copy per call would interleave its
// allocations with the store's growth and leave the heap holding more per stored event. The room
// a big version took is given back once its call is done.
class CopiedEvent {
 public:
  explicit CopiedEvent(const TemporalEvent& event) : event_(scratch()) { event_ = event; }
  CopiedEvent(const CopiedEvent&) = delete;
  CopiedEvent& operator=(const CopiedEvent&) = delete;
  ~CopiedEvent() {
    if (text_bytes() > kKeptTextBytes) event_ = TemporalEvent{};
  }
  const TemporalEvent& event() const { return event_; }

 private:
  static constexpr std::size_t kKeptTextBytes = std::size_t{64} << 10;

  static TemporalEvent& scratch() {
    thread_local TemporalEvent event;
    return event;
  }
  std::size_t text_bytes() const {
    std::size_t bytes = event_.id.size() + event_.type.size() + event_.branch_id.size();
    for (const auto& [key, value] : event_.data) bytes += key.size() + value.size();
    for (const std::string& link : event_.causal_links) bytes += link.size();
    return bytes;
  }

  TemporalEvent& event_;
};

// An add to a store held only in memory takes a microsecond or two, which releasing and taking
// back the GIL would lengthen by a sixth: it runs with the GIL when the store's lock is free at
// once (try_add never waits). Otherwise, and always for a store with a change hook (a durable one
// writes each change down before the call returns), the add runs on a copy without the GIL.
template <typename TryAdd, typename Add>
void add_to(TemporalCore& core, const TemporalEvent& given, const TryAdd& try_add, const Add& add) {
  if (!core.change_hook() && try_add(given)) return;
  const CopiedEvent copied(given);
  without_gil([&] { add(copied.event()); });
}

void add_event(TemporalCore& core, const TemporalEvent& event,
               const std::optional<VectorArgument>& vector) {
  if (!vector) {
    add_to(
        core, event, [&](const TemporalEvent& added) { return core.try_add_event(added); },
        [&](const TemporalEvent& added) { core.add_event(added); });
    return;
  }
  const FloatRows row = read_vector(vector->object, "add_event");
  add_to(
      core, event,
      [&](const TemporalEvent& added) { return core.try_add_event(added, row.values); },
      [&](const TemporalEvent& added) { core.add_event(added, row.values); });
}

void add_projection(TemporalCore& core, const TemporalEvent& event) {
  add_to(
      core, event, [&](const TemporalEvent& added) { return core.try_add_projection(added); },
      [&](const TemporalEvent& added) { core.add_projection(added); });
}

// record() with its optional containers defaulting to empty ones.
TemporalEvent record(TemporalCore& core, std::string id, OptionalTime valid_from,
                     OptionalTime valid_to, std::string type,
                     std::optional<std::map<std::string, std::string>> data,
                     std::optional<std::vector<std::string>> causal_links, std::string branch_id,
                     double confidence, const std::optional<VectorArgument>& vector) {
  std::optional<FloatRows> row;
  if (vector) row = read_vector(vector->object, "record");
  return without_gil([&] {
    return core.record(std::move(id), valid_from, valid_to, std::move(type),
                       std::move(data).value_or(std::map<std::string, std::string>{}),
                       std::move(causal_links).value_or(std::vector<std::string>{}),
                       std::move(branch_id), confidence,
                       row ? std::optional(row->values) : std::nullopt);
  });
}

}  // namespace

void check_prefix(const std::optional<std::string>& prefix, const std::string& operation) {
  if (prefix && prefix->empty()) {
    throw py::value_error(operation +
                          ": prefix is empty, which would match every id; give None, or the "
                          "start that the ids of one scope share");
  }
}

std::string core_repr(const TemporalCore& core) {
  const ReadHandle::Counts counts = without_gil([&] { return core.read().counts(); });
  return "<TemporalCore events=" + std::to_string(counts.events) +
         " ids=" + std::to_string(counts.ids) + " branches=" + std::to_string(counts.branches) +
         " refuted=" + std::to_string(counts.refuted) + ">";
}

void bind_temporal_core(py::module_& m) {
  const auto as_of = py::arg("as_of") = py::none();
  const auto branch = py::arg("branch") = py::none();
  const auto since = py::arg("since") = py::none();
  py::class_<TemporalCore>(m, "TemporalCore", doc::kTemporalCore)
      .def(py::init<>(), doc::kCoreInit)
      .def("add_event", &add_event, py::arg("event"), py::arg("vector") = py::none(),
           doc::kAddEvent)
      .def("add_projection", &add_projection, py::arg("event"), doc::kAddProjection)
      .def("record", &record, py::arg("id"), py::kw_only(), py::arg("valid_from") = py::none(),
           py::arg("valid_to") = py::none(), py::arg("type") = "", py::arg("data") = py::none(),
           py::arg("causal_links") = py::none(), py::arg("branch_id") = kMainBranch,
           py::arg("confidence") = 1.0, py::arg("vector") = py::none(), doc::kRecord)
      .def("query_range", &query_range, py::arg("window"), as_of, branch,
           py::arg("latest_only") = false, py::kw_only(), py::arg("prefix") = py::none(),
           doc::kQueryRange)
      .def("get", &get_method, py::arg("id"), as_of, branch, doc::kGet)
      .def("build_causal_graph", &WithoutGil<&TemporalCore::build_causal_graph>::call,
           doc::kBuildCausalGraph)
      .def("has_cycle", &WithoutGil<&has_cycle_method>::call, doc::kHasCycle)
      .def("get_ancestors", &walk_method<&get_ancestors>, py::arg("id"), as_of, branch,
           doc::kGetAncestors)
      .def("get_descendants", &walk_method<&get_descendants>, py::arg("id"), as_of, branch,
           doc::kGetDescendants)
      .def("get_causes", &walk_method<&get_causes>, py::arg("id"), as_of, branch, doc::kGetCauses)
      .def("get_effects", &walk_method<&get_effects>, py::arg("id"), as_of, branch,
           doc::kGetEffects)
      .def(
          "get_allen_relation",
          [](const TemporalCore&, const TemporalEvent& a, const TemporalEvent& b) {
            return get_allen_relation(a, b);
          },
          py::arg("a"), py::arg("b"), doc::kGetAllenRelation)
      .def(
          "holds",
          [](const TemporalCore&, AllenRelation relation, const TemporalEvent& a,
             const TemporalEvent& b) { return holds(relation, a, b); },
          py::arg("relation"), py::arg("a"), py::arg("b"), doc::kHolds)
      .def("find_related", &WithoutGil<&find_related_method>::call, py::arg("id"),
           py::arg("relation"), as_of, branch, doc::kFindRelated)
      .def("get_projections", &get_projections, branch, py::kw_only(),
           py::arg("prefix") = py::none(), doc::kGetProjections)
      .def("promote_branch", &WithoutGil<&TemporalCore::promote_branch>::call, py::arg("branch"),
           doc::kPromoteBranch)
      .def("refute_branch", &WithoutGil<&TemporalCore::refute_branch>::call, py::arg("branch"),
           doc::kRefuteBranch)
      .def("prune_branch", &WithoutGil<&TemporalCore::prune_branch>::call, py::arg("branch"),
           doc::kPruneBranch)
      .def("is_refuted", &WithoutGil<&TemporalCore::is_refuted>::call, py::arg("branch"),
           doc::kIsRefuted)
      .def("now", &WithoutGil<&TemporalCore::now>::call, doc::kNow)
      .def("get_all_events", &get_all_events, py::kw_only(), py::arg("prefix") = py::none(),
           doc::kGetAllEvents)
      .def("get_refuted_branches", &WithoutGil<&TemporalCore::get_refuted_branches>::call,
           doc::kGetRefutedBranches)
      .def("clone", &WithoutGil<&TemporalCore::clone>::call, kCloneDoc)
      .def("why_not", &WithoutGil<&why_not_method>::call, py::arg("id"), kWhyNotDoc)
      .def("history", &materialising<&TemporalCore::history, std::string_view, const OptionalName&>,
           py::arg("id"), branch, doc::kHistory)
      .def(
          "to_arrow",
          [](TemporalCore& core, const std::optional<TimeWindow>& window,
             std::optional<time_point> as_of, const std::optional<std::string>& branch,
             std::optional<time_point> since, bool ticks, bool vectors,
             const std::optional<std::string>& prefix, bool latest_only) {
            check_prefix(prefix, "TemporalCore.to_arrow");
            return core_to_arrow(core, {{as_of, branch, latest_only, window, prefix}, since}, ticks,
                                 vectors);
          },
          py::arg("window") = py::none(), as_of, branch, since, py::kw_only(),
          py::arg("ticks") = false, py::arg("vectors") = false, py::arg("prefix") = py::none(),
          py::arg("latest_only") = false, doc::kToArrow)
      .def(
          "to_pandas",
          [](TemporalCore& core, const std::optional<TimeWindow>& window,
             std::optional<time_point> as_of, const std::optional<std::string>& branch,
             std::optional<time_point> since, bool vectors,
             const std::optional<std::string>& prefix, bool latest_only) {
            check_prefix(prefix, "TemporalCore.to_pandas");
            return core_to_pandas(core, {{as_of, branch, latest_only, window, prefix}, since},
                                  vectors);
          },
          py::arg("window") = py::none(), as_of, branch, since, py::kw_only(),
          py::arg("vectors") = false, py::arg("prefix") = py::none(),
          py::arg("latest_only") = false, doc::kToPandas)
      .def("branch_states", &core_branch_states, doc::kBranchStates)
      .def("add_events", &add_events, py::arg("events"), py::arg("vectors") = py::none(),
           doc::kAddEvents)
      .def("retract", &retract_method, py::arg("id"), py::kw_only(),
           py::arg("branch_id") = kMainBranch, doc::kRetract)
      .def("erase", &erase_method, py::arg("ids") = py::none(), py::kw_only(),
           py::arg("prefix") = py::none(), doc::kErase)
      .def("ids", &ids_method, py::arg("prefix") = py::none(), py::kw_only(), as_of, branch,
           py::arg("latest_only") = true, py::arg("limit") = py::none(), py::arg("offset") = 0,
           doc::kIds)
      .def("__repr__", &core_repr)
      .def("checkpoint", &checkpoint_method, doc::kCheckpoint)
      .def("flush", &flush_method, doc::kFlush)
      .def("refresh", &refresh_method, doc::kRefresh)
      .def("backup", &backup_method, py::arg("path"), doc::kBackup)
      .def("close", &close_method, doc::kClose)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](TemporalCore& core, const py::args&) {
             close_method(core);
             return false;
           })
      .def_property_readonly("closed", &is_closed, doc::kClosed)
      .def_property_readonly("readonly", &is_readonly, doc::kReadonly)
      .def_property_readonly("path", &store_path_object, doc::kPath)
      .def_property_readonly("sync", &sync_name, doc::kSync)
      .def_property_readonly("dropped_journal_bytes", &dropped_journal_bytes,
                             doc::kDroppedJournalBytes)
      .def_property_readonly(
          "erasure_count",
          [](const TemporalCore& core) {
            return without_gil([&] { return core.read().erasure_count(); });
          },
          doc::kErasureCount);
}

void bind_temporal_core_search(py::module_& m) {
  auto core = py::reinterpret_borrow<py::class_<TemporalCore>>(m.attr("TemporalCore"));
  {
    // search takes its keywords as **kwargs, so its docstring carries the signature they form.
    py::options signature_in_docstring;
    signature_in_docstring.disable_function_signatures();
    static const std::string search_doc =
        std::string(doc::kSearchSignature) + "\n\n" + doc::kSearch;
    core.def("search", &search_method, py::arg("query") = py::none(), search_doc.c_str());
  }
  // A setting not given keeps its value; language=None is a setting (no language), so "not
  // given" is the Ellipsis, which the signature shows as the stubs' own "...".
  core.def("configure_search", &configure_search_method, py::kw_only(), py::arg("k1") = py::none(),
           py::arg("b") = py::none(), py::arg("field_weights") = py::none(),
           py::arg_v("language", py::ellipsis(), "..."), doc::kConfigureSearch)
      .def("search_settings", &search_settings_method, doc::kSearchSettings)
      .def("configure_vector_search", &configure_vector_search_method, py::kw_only(),
           py::arg("approximate_from") = py::none(), py::arg("vector_weight") = py::none(),
           doc::kConfigureVectorSearch)
      .def("build_vector_index", &build_vector_index_method, doc::kBuildVectorIndex)
      .def("vector_of", &vector_of_method, py::arg("id"), py::arg("as_of") = py::none(),
           py::arg("branch") = py::none(), doc::kVectorOf)
      .def_property_readonly(
          "vector_index_rows",
          [](const TemporalCore& store) {
            return without_gil([&] { return vector_index_rows(store.read()); });
          },
          doc::kVectorIndexRows)
      .def_property_readonly(
          "vector_dimension",
          [](const TemporalCore& store) {
            return without_gil([&] { return store.read().vectors().dimension(); });
          },
          doc::kVectorDimension);
}

}  // namespace taverin::python
