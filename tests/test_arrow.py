"""The columnar export to pyarrow and pandas, and the import of such a table back."""

import datetime as dt
import os
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

import taverin
from conftest import UTC, at, make_event

pa = pytest.importorskip("pyarrow")

SCHEMA = {
    "id": "dictionary<values=string, indices=int32, ordered=0>",
    "valid_from": "timestamp[us, tz=UTC]",
    "valid_to": "timestamp[us, tz=UTC]",
    "recorded_at": "timestamp[us, tz=UTC]",
    "type": "dictionary<values=string, indices=int32, ordered=0>",
    "data": "map<string, string>",
    "causal_links": "list<item: string>",
    "branch_id": "dictionary<values=string, indices=int32, ordered=0>",
    "confidence": "double",
}
MIN = dt.datetime.min.replace(tzinfo=UTC)
MAX = dt.datetime.max.replace(tzinfo=UTC)


@pytest.fixture
def story(core):
    """Versions on main, a corrected one, a refuted and an open branch, odd strings and times."""
    core.add_event(make_event("order", 0, 1, type="message", data={"to": "Elm St", "n": "1"}))
    core.add_event(make_event("pickup", 5, 8, recorded_at=8, causal_links=["order", "order"]))
    core.add_event(make_event("door", 20, 21, recorded_at=21, data={"door": "closed"}))
    core.add_event(make_event("door", 20, 21, recorded_at=40, data={"door": "open"}))
    core.add_projection(make_event("eta", 35, 36, recorded_at=24, branch_id="forecast",
                                   confidence=0.8, causal_links=["never-stored"]))
    core.add_projection(make_event("caf\u00e9 \u2014 \U0001F600", MIN, MAX, recorded_at=MAX,
                                   type="", data={"": ""}, branch_id="plan B"))
    core.add_event(make_event("old", dt.datetime(1969, 7, 20, 20, 17, 40, 1, tzinfo=UTC)))
    core.refute_branch("forecast")
    return core


def test_export_has_the_event_columns(story):
    table = story.to_arrow()
    assert {field.name: str(field.type) for field in table.schema} == SCHEMA
    assert table.num_rows == len(story.get_all_events())
    assert table.column("id").chunk(0).dictionary.to_pylist()[:3] == ["order", "pickup", "door"]
    row = table.slice(1, 1).to_pylist()[0]
    assert row["causal_links"] == ["order", "order"] and row["valid_to"] == at(8)


def test_times_are_exact_nanoseconds_when_every_time_fits(core):
    # Promotion stamps the copy one microsecond after a future recorded_at, the version it must
    # win over.
    future = dt.datetime(2100, 1, 1, tzinfo=UTC)
    core.add_event(make_event("x", recorded_at=future, type="main"))
    core.add_projection(make_event("x", recorded_at=at(0), type="revised", branch_id="b"))
    core.promote_branch("b")
    table = core.to_arrow()
    assert str(table.schema.field("recorded_at").type) == "timestamp[ns, tz=UTC]"
    fresh = taverin.TemporalCore()
    fresh.add_events(table)
    assert fresh.get("x").type == core.get("x").type == "revised"
    assert fresh.to_arrow().equals(table)


def test_nanoseconds_finer_than_a_tick_are_truncated_toward_zero(core):
    stamps = pa.array([-150, 199], pa.timestamp("ns", tz="UTC"))
    core.add_events(pa.table({"id": ["a", "b"], "valid_from": stamps}))
    assert core.to_arrow().column("valid_from").cast(pa.int64()).to_pylist() == [-100, 100]


def test_export_round_trips_into_equal_records(story):
    fresh = taverin.TemporalCore()
    fresh.add_events(story.to_arrow())
    assert fresh.get_all_events() == story.get_all_events()
    # The refuted set is store state, not a record: the import leaves it to the caller.
    assert fresh.get_refuted_branches() == []


TEXT = st.text(max_size=6)
TIMES = st.one_of(st.datetimes(timezones=st.just(UTC)),
                  st.sampled_from([MIN, MAX, dt.datetime(1970, 1, 1, tzinfo=UTC)]))
EVENTS = st.builds(taverin.TemporalEvent, id=TEXT, valid_from=TIMES, valid_to=TIMES,
                   recorded_at=TIMES, type=TEXT, data=st.dictionaries(TEXT, TEXT, max_size=3),
                   causal_links=st.lists(TEXT, max_size=3), branch_id=st.sampled_from(
                       ["main", "b", ""]), confidence=st.floats(allow_nan=False))


@settings(max_examples=150, deadline=None)
@given(st.lists(EVENTS, max_size=8))
def test_any_store_round_trips_through_arrow(events):
    core = taverin.TemporalCore()
    for event in events:
        core.add_event(event)
    fresh = taverin.TemporalCore()
    fresh.add_events(core.to_arrow())
    assert fresh.get_all_events() == core.get_all_events() == events


@pytest.mark.parametrize("window, as_of, branch", [
    ((0, 30), None, None),
    ((0, 30), 30, None),
    ((21, 35), None, "forecast"),
    ((0, 100), None, "plan B"),
    ((100, 200), None, None),
    ((0, 30), None, "unknown"),
])
def test_filtered_export_matches_query_range(story, window, as_of, branch):
    span = taverin.TimeWindow(at(window[0]), at(window[1]))
    as_of_time = None if as_of is None else at(as_of)
    table = story.to_arrow(span, as_of_time, branch)
    imported = taverin.TemporalCore()
    imported.add_events(table)
    assert imported.get_all_events() == story.query_range(span, as_of_time, branch)
    assert str(table.schema.field("data").type) == SCHEMA["data"]


@pytest.mark.parametrize("as_of, branch, expected", [
    (None, "forecast", ["eta"]),
    (at(21), None, ["order", "pickup", "door", "old"]),
    (at(21), "forecast", []),
])
def test_export_without_window_filters_every_record(story, as_of, branch, expected):
    table = story.to_arrow(as_of=as_of, branch=branch)
    assert table.column("id").to_pylist() == expected


def test_to_pandas_gives_a_dataframe_with_dict_data(story):
    frame = story.to_pandas(branch="main")
    assert list(frame.columns) == list(SCHEMA)
    assert frame["data"].iloc[0] == {"n": "1", "to": "Elm St"}
    assert frame["valid_to"].iloc[1] == at(8)
    assert list(frame["id"]) == ["order", "pickup", "door", "door", "old"]


def test_to_pandas_output_imports_back_into_equal_records(story):
    pytest.importorskip("pandas")
    fresh = taverin.TemporalCore()
    fresh.add_events(story.to_pandas())
    assert fresh.get_all_events() == story.get_all_events()
    some = taverin.TemporalCore()
    some.add_events(story.to_pandas()[["id", "data", "valid_from"]])
    assert [(e.id, e.data) for e in some.get_all_events()] == [
        (e.id, e.data) for e in story.get_all_events()]


@pytest.mark.parametrize("columns, message", [
    ({"id": ["a", "b"], "data": pa.array([[], [("k", None)]],
                                         pa.map_(pa.string(), pa.string()))},
     "column 'data' row 1: the value of key 'k' is null"),
    ({"id": ["a", "b"], "causal_links": pa.array([["x"], ["y", None]], pa.list_(pa.string()))},
     "column 'causal_links' row 1: link 1 is null"),
], ids=["data-value", "link"])
def test_nulls_inside_data_and_links_are_refused(core, columns, message):
    with pytest.raises(ValueError, match=message):
        core.add_events(pa.table(columns))
    assert core.get_all_events() == []


def test_a_null_in_a_frames_data_is_refused(core):
    pd = pytest.importorskip("pandas")
    with pytest.raises(ValueError, match="column 'data' row 0: the value of key 'k' is null"):
        core.add_events(pd.DataFrame({"id": ["a"], "data": [{"k": None}]}))
    assert core.get_all_events() == []


def test_import_fills_missing_columns_with_event_defaults_and_reads_slices(core):
    table = pa.table({
        "id": ["a", "b", "c"],
        "valid_from": pa.array([at(0), at(1), at(2)], pa.timestamp("ns", tz="Europe/Paris")),
        "confidence": pa.array([1, 2, 3], pa.int8()),
        "causal_links": pa.array([["x"], [], ["y", "z"]], pa.large_list(pa.large_string())),
    })
    core.add_events(table.slice(1))
    expected = [make_event("b", 1, recorded_at=dt.datetime(1970, 1, 1, tzinfo=UTC),
                           confidence=2.0),
                make_event("c", 2, recorded_at=dt.datetime(1970, 1, 1, tzinfo=UTC),
                           causal_links=["y", "z"], confidence=3.0)]
    for event in expected:
        event.valid_to = dt.datetime(1970, 1, 1, tzinfo=UTC)
    assert core.get_all_events() == expected
    core.add_events(table.to_batches()[0])
    assert len(core.get_all_events()) == 5


def bad_utf8_strings():
    offsets = pa.py_buffer(bytes([0, 0, 0, 0, 4, 0, 0, 0]))
    return pa.Array.from_buffers(pa.string(), 1, [None, offsets, pa.py_buffer(b"caf\xe9")])


@pytest.mark.parametrize("columns, error, message", [
    ({"valid_from": [at(0)]}, ValueError, "has no 'id' column"),
    ({"id": ["a"], "colour": ["red"]}, ValueError, "unknown column 'colour'"),
    ({"id": ["a", None]}, ValueError, "column 'id' holds nulls"),
    ({"id": [1]}, ValueError, "column 'id' must hold strings"),
    ({"id": ["a"], "valid_to": pa.array([dt.datetime(2024, 1, 1)])}, ValueError,
     "timestamps with a time zone"),
    ({"id": ["a"], "data": [[("k", "v")]]}, ValueError, "maps of strings to strings"),
    ({"id": ["a"], "confidence": ["high"]}, ValueError, "must hold numbers"),
    ({"id": bad_utf8_strings()}, ValueError, "(?i)utf-?8"),
    ({"id": ["a"], "recorded_at": pa.array([253_402_300_800_000], pa.timestamp("ms", tz="UTC"))},
     ValueError, "row 0 lies outside the years 1 to 9999"),
], ids=["no-id", "unknown", "null", "int-ids", "naive", "not-a-map", "text-confidence",
        "bad-utf8", "after-year-9999"])
def test_bad_tables_are_refused_and_add_nothing(core, columns, error, message):
    core.add_event(make_event("kept"))
    with pytest.raises(error, match=message):
        core.add_events(pa.table(columns))
    assert [event.id for event in core.get_all_events()] == ["kept"]


def test_a_mapping_of_columns_is_not_a_table(core):
    with pytest.raises(TypeError, match="row 0: expected a TemporalEvent or a tuple"):
        core.add_events({"id": ["a"]})
    assert core.get_all_events() == []


@pytest.mark.parametrize("missing, call", [
    ("pyarrow", "core.to_arrow()"),
    ("pyarrow", "core.add_events([('y',)]); assert core.get('y'); core.to_arrow()"),
    ("pandas", "core.to_pandas()"),
])
def test_the_module_works_without_the_optional_libraries(missing, call):
    script = (
        "import sys\n"
        f"sys.modules[{missing!r}] = None\n"
        "import taverin\n"
        "core = taverin.TemporalCore()\n"
        "core.add_event(taverin.TemporalEvent(id='x'))\n"
        "assert core.get('x').id == 'x'\n"
        "try:\n"
        f"    {call}\n"
        "except ImportError as error:\n"
        "    print(error)\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(taverin.__file__))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=env, check=True)
    assert result.stdout.startswith(f"{missing} is needed for the columnar export")
    assert "pip install 'taverin[arrow]'" in result.stdout


@pytest.fixture
def with_vectors(core):
    """Versions with vectors and without: the export holds a null where a version has none."""
    core.add_event(make_event("a", 0), [3.0, 4.0, 0.0])
    core.add_event(make_event("b", 1))
    core.add_event(make_event("a", 0, recorded_at=2), [0.0, 0.0, 2.0])
    core.add_event(make_event("c", 3), [1.0, 1.0, 1.0])
    return core


def test_export_with_vectors_holds_each_versions_unit_vector(with_vectors):
    table = with_vectors.to_arrow(vectors=True)
    assert str(table.schema.field("vector").type) == "list<item: float>"
    assert table.schema.names[-1] == "vector"
    third = 3 ** -0.5
    vectors = table.column("vector").to_pylist()
    assert vectors[1] is None
    for got, want in zip(vectors, [[0.6, 0.8, 0.0], None, [0.0, 0.0, 1.0], [third] * 3]):
        assert got == (None if want is None else pytest.approx(want, rel=1e-6))
    assert "vector" not in with_vectors.to_arrow().schema.names
    window = taverin.TimeWindow(at(3), at(3))
    assert with_vectors.to_arrow(window, vectors=True).column("vector").to_pylist()[0] == (
        pytest.approx([third] * 3, rel=1e-6))


@pytest.mark.parametrize("export", [
    lambda core: core.to_arrow(vectors=True),
    lambda core: core.to_arrow(vectors=True, ticks=False).to_batches()[0],
    lambda core: core.to_pandas(vectors=True),
], ids=["table", "batch", "frame"])
def test_vectors_round_trip_through_an_export(with_vectors, export):
    fresh = taverin.TemporalCore()
    fresh.add_events(export(with_vectors))
    assert fresh.get_all_events() == with_vectors.get_all_events()
    assert fresh.to_arrow(vectors=True).equals(with_vectors.to_arrow(vectors=True))
    assert fresh.vector_dimension == 3
    assert [hit.event.id for hit in fresh.search(vector=[1, 1, 1], limit=3)] == ["c", "a"]


@pytest.mark.parametrize("start", [1, 2])
def test_a_sliced_export_gives_each_row_its_own_vector(with_vectors, start):
    table = with_vectors.to_arrow(vectors=True)
    fresh = taverin.TemporalCore()
    fresh.add_events(table.slice(start))
    assert fresh.get_all_events() == with_vectors.get_all_events()[start:]
    assert (fresh.to_arrow(vectors=True).column("vector").to_pylist()
            == table.column("vector").to_pylist()[start:])


@pytest.mark.parametrize("vectors, message", [
    ([[1.0, 0.0], [1.0, 0.0, 0.0]], "column 'vector' row 1 holds 3 floats, but row 0 holds 2"),
    ([[1.0, 0.0], [0.0, 0.0]], "zero"),
    ([[1.0, None], [1.0, 0.0]], "column 'vector' row 0: float 1 is null"),
    ([[1.0, 0.0], []], "a vector needs at least one float"),
    ([["x"], ["y"]], "column 'vector' must hold lists of floats"),
])
def test_bad_vector_columns_are_refused_and_add_nothing(core, vectors, message):
    with pytest.raises(ValueError, match=message):
        core.add_events(pa.table({"id": ["a", "b"], "vector": vectors}))
    assert core.get_all_events() == []


def test_a_table_with_vectors_takes_no_vectors_argument(core):
    table = pa.table({"id": ["a"], "vector": [[1.0, 0.0]]})
    with pytest.raises(ValueError, match="a 'vector' column and vectors"):
        core.add_events(table, [[0.0, 1.0]])
    assert core.get_all_events() == []


def test_vector_of_answers_as_get_does(with_vectors):
    assert with_vectors.vector_of("a") == pytest.approx([0.0, 0.0, 1.0])
    assert with_vectors.vector_of("a", as_of=at(0)) == pytest.approx([0.6, 0.8, 0.0])
    assert with_vectors.vector_of("b") is None
    assert with_vectors.vector_of("unknown") is None
    assert with_vectors.vector_of("a", branch="other") is None
