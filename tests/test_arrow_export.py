"""The export's columns as pyarrow takes them over from the native arrays: whole types (field
names and nullability inside the nested ones) and buffers that outlive the store."""

import gc

import pytest

import taverin
from conftest import at, make_event

pa = pytest.importorskip("pyarrow")

NAMES = pa.dictionary(pa.int32(), pa.string())
EVENT_FIELDS = [("id", NAMES), ("valid_from", "time"), ("valid_to", "time"),
                ("recorded_at", "time"), ("type", NAMES),
                ("data", pa.map_(pa.string(), pa.string())),
                ("causal_links", pa.list_(pa.string())), ("branch_id", NAMES),
                ("confidence", pa.float64())]
TICKS = [(f"{name}_ticks", pa.int64()) for name in ("valid_from", "valid_to", "recorded_at")]


def expected_schema(unit, ticks, vectors):
    fields = EVENT_FIELDS + (TICKS if ticks else [])
    fields = fields + ([("vector", pa.list_(pa.float32()))] if vectors else [])
    time = pa.timestamp(unit, tz="UTC")
    return pa.schema([pa.field(name, time if kind == "time" else kind) for name, kind in fields])


@pytest.fixture
def stored(core):
    core.add_event(make_event("a", 0, 1, data={"k": "v"}, causal_links=["b"]), [3.0, 4.0])
    core.add_event(make_event("b", 2, 3, branch_id="plan"))
    return core


@pytest.mark.parametrize("ticks, vectors, unit", [
    (False, False, "ns"),
    (True, False, "us"),
    (False, True, "ns"),
    (True, True, "us"),
])
def test_export_schema_is_exactly_the_documented_one(stored, ticks, vectors, unit):
    table = stored.to_arrow(ticks=ticks, vectors=vectors)
    assert table.schema.equals(expected_schema(unit, ticks, vectors), check_metadata=True)
    assert table.schema.field("data").type.key_field.nullable is False
    assert [column.num_chunks for column in table.columns] == [1] * table.num_columns
    table.validate(full=True)


@pytest.mark.parametrize("select", [
    lambda core: core.to_arrow(),
    lambda core: core.to_arrow(taverin.TimeWindow(at(2), at(2)), branch="plan", vectors=True),
    lambda core: core.to_arrow(branch="nowhere", vectors=True),
], ids=["whole", "window-branch-vectors", "empty"])
def test_exported_table_outlives_its_store(stored, select):
    table = select(stored)
    expected = table.to_pylist()
    del stored
    gc.collect()
    rebuilt = taverin.TemporalCore()
    rebuilt.add_events([make_event(f"x{n}", n, data={"z" * 64: "y" * 64}) for n in range(500)])
    table.validate(full=True)
    assert table.to_pylist() == expected
    assert pa.Table.from_batches(table.to_batches(), schema=table.schema).equals(table)


def test_branch_states_schema_and_rows(stored):
    stored.refute_branch("plan")
    table = stored.branch_states()
    assert table.schema.equals(pa.schema([("branch_id", pa.string()), ("versions", pa.int64()),
                                          ("refuted", pa.bool_())]))
    assert table.to_pylist() == [{"branch_id": "main", "versions": 1, "refuted": False},
                                 {"branch_id": "plan", "versions": 1, "refuted": True}]
