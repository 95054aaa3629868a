"""Retractions, erasures and id scopes in the columnar export."""

import pytest
from hypothesis import example, given, settings, strategies as st

import taverin
from conftest import at, make_event

pa = pytest.importorskip("pyarrow")


@pytest.fixture
def retracted(core):
    """An id retracted on main, one retracted on a branch over its main version, one retracted
    and told again, and one kept."""
    core.add_event(make_event("door", 0, 5, recorded_at=1, type="door", data={"door": "open"}))
    core.add_event(make_event("plan", 0, 5, recorded_at=2, type="plan"))
    core.add_projection(make_event("plan", 0, 5, recorded_at=3, type="plan", branch_id="b"))
    core.add_event(make_event("back", 0, 5, recorded_at=4, type="back"))
    core.add_event(make_event("kept", 0, 5, recorded_at=5, type="", causal_links=["door"]))
    core.retract("door")
    core.retract("plan", branch_id="b")
    core.retract("back")
    core.add_event(make_event("back", 10, 15, recorded_at=core.now(), type="back"))
    return core


def test_retractions_export_as_versions_marked_in_a_last_column(retracted):
    table = retracted.to_arrow(ticks=True, vectors=True)
    assert table.schema.names[-2:] == ["vector", "retracted"]
    assert str(table.schema.field("retracted").type) == "bool"
    rows = table.to_pylist()
    assert [(r["id"], r["branch_id"], r["retracted"]) for r in rows] == [
        ("door", "main", False), ("plan", "main", False), ("plan", "b", False),
        ("back", "main", False), ("kept", "main", False), ("door", "main", True),
        ("plan", "b", True), ("back", "main", True), ("back", "main", False)]
    history = retracted.history("door")
    for row in (r for r in rows if r["retracted"]):
        assert (row["type"], row["data"], row["causal_links"], row["confidence"],
                row["vector"]) == ("", [], [], 1.0, None)
        assert row["valid_from_ticks"] == row["valid_to_ticks"] == row["recorded_at_ticks"]
    assert rows[5]["recorded_at"] == history[-1].recorded_at
    # The type dictionary holds each name once, the store's own "" standing for a retraction.
    types = table.column("type").chunk(0).dictionary.to_pylist()
    assert sorted(types) == ["", "back", "door", "plan"]


def test_a_retraction_without_an_empty_type_in_the_store_shows_the_empty_name(core):
    core.add_event(make_event("x", type="t"))
    core.retract("x")
    column = core.to_arrow().column("type")
    assert column.to_pylist() == ["t", ""]
    assert column.chunk(0).dictionary.to_pylist() == ["t", ""]


@pytest.mark.parametrize("select, ids, marked", [
    (dict(), ["door", "plan", "plan", "back", "kept", "door", "plan", "back", "back"], True),
    (dict(branch="b"), ["plan", "plan"], True),
    (dict(as_of=at(5)), ["door", "plan", "plan", "back", "kept"], False),
    # query_range never shows a retraction
    (dict(window=taverin.TimeWindow(at(-10), at(10**9))), None, False),
], ids=["every-version", "branch", "as-of-before", "window"])
def test_the_column_comes_with_the_rows_that_hold_a_retraction(retracted, select, ids, marked):
    table = retracted.to_arrow(**select)
    assert ("retracted" in table.schema.names) is marked
    if ids is not None:
        assert table.column("id").to_pylist() == ids


def test_an_export_since_the_retractions_has_no_column(retracted):
    since = retracted.history("back")[-2].recorded_at  # the last retraction
    table = retracted.to_arrow(since=since)
    assert table.column("id").to_pylist() == ["back"]
    assert "retracted" not in table.schema.names


@pytest.mark.parametrize("window, as_of, branch, latest_only", [
    ((-10, 100), None, None, False),
    ((-10, 100), None, None, True),
    ((-10, 100), None, "b", True),
    ((-10, 100), at(3), None, True),
    ((12, 12), None, None, True),
])
def test_window_exports_answer_as_query_range(retracted, window, as_of, branch, latest_only):
    span = taverin.TimeWindow(at(window[0]), at(window[1]))
    table = retracted.to_arrow(span, as_of, branch, latest_only=latest_only)
    imported = taverin.TemporalCore()
    imported.add_events(table)
    assert imported.get_all_events() == retracted.query_range(span, as_of, branch,
                                                              latest_only=latest_only)


@pytest.mark.parametrize("as_of, branch, expected", [
    (None, None, ["kept", "back"]),
    (at(3), None, ["door", "plan"]),
    (None, "main", ["plan", "kept", "back"]),
    (None, "b", []),
], ids=["now", "before-the-retractions", "main", "retracted-branch"])
def test_latest_only_exports_each_id_as_get_shows_it(retracted, as_of, branch, expected):
    table = retracted.to_arrow(as_of=as_of, branch=branch, latest_only=True)
    assert table.column("id").to_pylist() == expected
    assert "retracted" not in table.schema.names
    for row in table.to_pylist():
        shown = retracted.get(row["id"], as_of=as_of, branch=branch)
        assert (row["recorded_at"], row["branch_id"]) == (shown.recorded_at, shown.branch_id)


@pytest.mark.parametrize("export", [
    lambda core: core.to_arrow(vectors=True),
    lambda core: core.to_pandas(),
], ids=["table", "frame"])
def test_retractions_round_trip_through_an_export(retracted, export):
    fresh = taverin.TemporalCore()
    fresh.add_events(export(retracted))
    assert fresh.get_all_events() == retracted.get_all_events()
    assert [fresh.get(i) is None for i in ("door", "plan", "back", "kept")] == \
        [True, True, False, False]


def test_a_retracted_column_with_nulls_is_refused(core):
    with pytest.raises(ValueError, match="column 'retracted' holds nulls"):
        core.add_events(pa.table({"id": ["a", "b"], "retracted": [False, None]}))
    assert core.get_all_events() == []


def test_erased_ids_leave_no_row_and_no_name_in_the_export(core):
    core.add_event(make_event("secret", type="secret-type", data={"k": "secret-value"}))
    core.add_event(make_event("public", causal_links=["kept-link"]))
    core.retract("secret")
    assert core.erase(["secret"]) == 2
    table = core.to_arrow()
    assert table.column("id").to_pylist() == ["public"]
    assert table.column("id").chunk(0).dictionary.to_pylist() == ["public"]
    assert table.column("type").chunk(0).dictionary.to_pylist() == [""]
    assert "retracted" not in table.schema.names


# Scopes: ids starting with a prefix, compared byte by byte.

SCOPED_IDS = ["a", "ab", "abc", "b", "ba", "\u00e9t\u00e9", "\u00e9", "e"]


@pytest.fixture
def scoped(core):
    for n, ident in enumerate(SCOPED_IDS):
        core.add_event(make_event(ident, n, n + 2, recorded_at=n))
        core.add_projection(make_event(ident, n + 1, recorded_at=10 + n, branch_id="p"))
    core.retract("ab")
    core.refute_branch("p")
    return core


FILTERS = [dict(), dict(as_of=at(3)), dict(branch="p"), dict(since=at(4)),
           dict(window=taverin.TimeWindow(at(1), at(2))), dict(latest_only=True),
           dict(window=taverin.TimeWindow(at(0), at(20)), branch="p", latest_only=True)]


@pytest.mark.parametrize("prefix", ["a", "ab", "abc", "abcd", "b", "\u00e9", "\u00e9t\u00e9",
                                    "\xc3", "z"])
@pytest.mark.parametrize("select", FILTERS, ids=lambda select: "-".join(select) or "none")
def test_a_scoped_export_is_the_export_of_the_ids_in_scope(scoped, prefix, select):
    whole = scoped.to_arrow(ticks=True, **select).to_pylist()
    table = scoped.to_arrow(ticks=True, prefix=prefix, **select)
    rows = table.to_pylist()
    for row in rows + whole:
        row.pop("retracted", None)
    assert rows == [row for row in whole if row["id"].startswith(prefix)]
    assert set(table.column("id").chunk(0).dictionary.to_pylist()) == {r["id"] for r in rows}


def test_a_scoped_frame_holds_the_scope(scoped):
    assert scoped.to_pandas(prefix="b", branch="main")["id"].tolist() == ["b", "ba"]


@pytest.mark.parametrize("export", [
    lambda core: core.to_arrow(prefix=""),
    lambda core: core.to_pandas(prefix=""),
], ids=["arrow", "pandas"])
def test_an_empty_prefix_is_refused(scoped, export):
    with pytest.raises(ValueError, match="prefix"):
        export(scoped)


IDS = st.text(alphabet="ab\u00e9", max_size=3)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(IDS, st.booleans()), max_size=10), IDS.filter(bool))
@example([("", False), ("a", True), ("a", False)], "a")
def test_any_scoped_export_keeps_exactly_the_ids_in_scope(steps, prefix):
    core = taverin.TemporalCore()
    for n, (ident, retract) in enumerate(steps):
        if retract and core.get(ident) is not None:
            core.retract(ident)
        else:
            core.add_event(make_event(ident, n, recorded_at=n))
    rows = core.to_arrow(prefix=prefix).column("id").to_pylist()
    assert rows == [i for i in core.to_arrow().column("id").to_pylist() if i.startswith(prefix)]


@pytest.mark.parametrize("select", [dict(prefix="id-029"), dict(since=at(2990))],
                         ids=["scope", "since"])
def test_a_small_export_of_a_large_store_names_every_row(core, select):
    # Names numbered far beyond the few rows exported, beside one numbered first.
    core.add_events([make_event(f"id-{n:05d}", n, recorded_at=n, type=f"t{n}", branch_id=f"b{n}")
                     for n in range(3000)])
    core.add_event(make_event("id-00000", recorded_at=5000, type="t0", branch_id="b0"))
    core.add_event(make_event("id-02999", recorded_at=5001, type="t0", branch_id="b2999"))
    rows = core.to_arrow(**select).to_pylist()
    whole = core.to_arrow().to_pylist()
    since, prefix = select.get("since"), select.get("prefix", "")
    assert rows == [r for r in whole if r["id"].startswith(prefix)
                    and (since is None or r["recorded_at"] > since)]
    assert len(rows) in (101, 11)
