"""Typed comparisons in search's where: numbers compare numerically with stored values that read
as numbers, strings as text in UTF-8 byte order, a missing key satisfies only $ne; bad conditions
are refused naming the key and the operator; the same grammar in the search tool."""

import json
import math

import jsonschema
import pytest

import taverin
from conftest import make_event

# The stored value of "n" per id; "none" holds no "n" at all.
STORED = {
    "nine": "9", "ten": "10", "ten.0": "10.0", "neg": "-3.5", "kilo": "1e3", "half": ".5",
    "text": "abc", "empty": "", "spaced": " 1", "plus": "+1", "nan": "nan", "inf": "inf",
    "hex": "0x10", "huge": "1e400",
}
ALL = set(STORED) | {"none"}
NUMERIC = {"nine", "ten", "ten.0", "neg", "kilo", "half"}


@pytest.fixture(scope="module")
def store():
    core = taverin.TemporalCore()
    for id, value in STORED.items():
        data = {"n": value}
        if id in ("nine", "kilo"):
            data["k"] = "x"
        core.add_event(make_event(id, data=data))
    core.add_event(make_event("none", data={"k": "x"}))
    core.add_event(make_event("e-acute", data={"s": "\u00e9"}))
    core.add_event(make_event("z", data={"s": "z"}))
    core.add_event(make_event("emoji", data={"s": "\U0001f600"}))
    core.add_event(make_event("fullwidth", data={"s": "\uff5a"}))
    return core


def found(core, where, query=None):
    return {hit.event.id for hit in core.search(query, where=where, limit=1000)}


@pytest.mark.parametrize("where, expected", [
    # exact matches as before, and $eq with a string the same
    ({"n": "10"}, {"ten"}),
    ({"n": {"$eq": "10"}}, {"ten"}),
    ({"n": {"$eq": "zzz"}}, set()),
    # a number matches every spelling of it
    ({"n": {"$eq": 10}}, {"ten", "ten.0"}),
    ({"n": {"$eq": 10.0}}, {"ten", "ten.0"}),
    ({"n": {"$eq": 1000}}, {"kilo"}),
    ({"n": {"$eq": 0.5}}, {"half"}),
    # 9 < 10 as numbers, "9" > "10" as text
    ({"n": {"$gt": 9}}, {"ten", "ten.0", "kilo"}),
    ({"n": {"$gte": 9}}, {"nine", "ten", "ten.0", "kilo"}),
    ({"n": {"$lt": 10}}, {"nine", "neg", "half"}),
    ({"n": {"$lte": 10}}, {"nine", "ten", "ten.0", "neg", "half"}),
    ({"n": {"$gte": -1e308}}, NUMERIC),
    ({"n": {"$gt": "9"}}, {"text", "nan", "inf"}),
    ({"n": {"$lt": "1"}}, {"neg", "half", "empty", "spaced", "plus", "hex"}),
    ({"n": {"$gte": "", "$lt": "1"}}, {"neg", "half", "empty", "spaced", "plus", "hex"}),
    ({"n": {"$lte": ""}}, {"empty"}),
    # several operators on one key, and several keys: all of them hold
    ({"n": {"$gt": 0, "$lt": 100}}, {"nine", "ten", "ten.0", "half"}),
    ({"n": {"$gt": 5}, "k": "x"}, {"nine", "kilo"}),
    ({"n": {"$gt": 5}, "k": {"$ne": "x"}}, {"ten", "ten.0"}),
    ({"n": {"$gt": 5, "$ne": 10}}, {"nine", "kilo"}),
    # $ne holds for non-numbers and for a missing key
    ({"n": {"$ne": 10}}, ALL - {"ten", "ten.0"} | {"e-acute", "z", "emoji", "fullwidth"}),
    ({"n": {"$ne": "10"}}, ALL - {"ten"} | {"e-acute", "z", "emoji", "fullwidth"}),
    ({"n": {"$ne": "zzz"}, "k": "x"}, {"nine", "kilo", "none"}),
    # $in: any listed value would satisfy $eq
    ({"n": {"$in": [9, "abc"]}}, {"nine", "text"}),
    ({"n": {"$in": ["10", 1000]}}, {"ten", "kilo"}),
    ({"n": {"$in": [10, "10"]}}, {"ten", "ten.0"}),
    ({"n": {"$in": ("zzz", 7)}}, set()),
    ({"n": {"$in": []}}, set()),
    # text compares in UTF-8 byte order (code point order), not UTF-16's
    ({"s": {"$gt": "z"}}, {"e-acute", "emoji", "fullwidth"}),
    ({"s": {"$gt": "\uff5a"}}, {"emoji"}),
    ({"s": {"$lt": "\u00e9"}}, {"z"}),
    # numbers beyond every stored one
    ({"n": {"$gt": 2**70}}, set()),
    ({"n": {"$lt": 2**70}}, NUMERIC),
], ids=lambda case: json.dumps(case) if isinstance(case, dict) else None)
def test_conditions_admit_as_the_rules_say(store, where, expected):
    assert found(store, where) == expected
    assert found(store, where, query="x") == expected & {"nine", "kilo", "none"}


@pytest.mark.parametrize("op, value", [
    ("$eq", "x"), ("$eq", 1), ("$ne", "x"), ("$ne", 1), ("$gt", ""), ("$gt", -1e308),
    ("$gte", ""), ("$lt", "\U0010ffff"), ("$lte", 1e308), ("$in", ["x", 1]),
])
@pytest.mark.parametrize("key", ["n", "absent"])
def test_a_missing_key_satisfies_only_ne(store, key, op, value):
    lacking = ALL - STORED.keys() | {"e-acute", "z", "emoji", "fullwidth"}
    if key == "absent":
        lacking |= ALL
    assert found(store, {key: {op: value}}) & lacking == (lacking if op == "$ne" else set())


ERRORS = [
    ({"n": {"$regex": "a"}}, r"where\['n'\] has an unknown operator '\$regex'; operators: "
                             r"\$eq, \$ne, \$gt, \$gte, \$lt, \$lte, \$in"),
    ({"n": {"$and": [{"$gt": 1}]}}, r"where\['n'\] has an unknown operator '\$and'"),
    ({"n": {"gt": 5}}, r"where\['n'\] has an unknown operator 'gt'"),
    ({"n": {5: 5}}, r"where\['n'\] has an unknown operator 5"),
    ({"n": {"$gt": True}}, r"where\['n'\]\['\$gt'\] must be a str or a number \(int or float\), "
                           r"not bool"),
    ({"n": {"$eq": None}}, r"where\['n'\]\['\$eq'\] must be .*, not NoneType"),
    ({"n": {"$ne": {}}}, r"where\['n'\]\['\$ne'\] must be .*, not dict"),
    ({"n": {"$lt": [1]}}, r"where\['n'\]\['\$lt'\] must be .*, not list"),
    ({"n": {"$in": "abc"}}, r"where\['n'\]\['\$in'\] must be a list of str and numbers, not str"),
    ({"n": {"$in": 5}}, r"where\['n'\]\['\$in'\] must be a list of str and numbers, not int"),
    ({"n": {"$in": [1, {}]}}, r"where\['n'\]\['\$in'\]\[1\] must be .*, not dict"),
    ({"n": {"$in": [[1]]}}, r"where\['n'\]\['\$in'\]\[0\] must be .*, not list"),
    ({"n": {"$in": [False]}}, r"where\['n'\]\['\$in'\]\[0\] must be .*, not bool"),
    ({"n": {"$gt": math.nan}}, r"where\['n'\]\['\$gt'\] must be a finite number, not nan"),
    ({"n": {"$lte": -math.inf}}, r"where\['n'\]\['\$lte'\] must be a finite number, not -inf"),
    ({"n": {"$in": [math.inf]}}, r"where\['n'\]\['\$in'\]\[0\] must be a finite number, not inf"),
    ({"n": {"$gte": 10**400}}, r"where\['n'\]\['\$gte'\] must be a finite number"),
    ({"n": {}}, r"where\['n'\] is an empty dict; a comparison names one of the operators \$eq"),
    ({"k": "x", "n": {"$gt": 1, "$like": "a"}}, r"where\['n'\] has an unknown operator '\$like'"),
]


@pytest.mark.parametrize("where, message", ERRORS)
def test_bad_conditions_are_value_errors_naming_key_and_operator(store, where, message):
    before = store.get_all_events()
    with pytest.raises(ValueError, match=r"^TemporalCore\.search\(\): " + message):
        store.search(where=where)
    with pytest.raises(ValueError, match=message):
        store.search("x", where=where, limit=0)
    assert store.get_all_events() == before


def test_an_exact_value_of_another_type_stays_a_type_error(store):
    with pytest.raises(TypeError, match=r"where\['n'\] must be a str, not int \(or a dict of "
                                        r"comparisons, such as \{'\$gt': 5\}\)"):
        store.search(where={"n": 10})


@pytest.mark.parametrize("query", [None, "item"])
def test_pages_of_a_comparison_are_full_and_cover_it_once(query):
    core = taverin.TemporalCore()
    for number in range(40):
        core.add_event(make_event(f"e{number:02}", recorded_at=number,
                                  data={"n": str(number), "text": "item"}))
    where = {"n": {"$gte": 7, "$lt": 30, "$ne": 12}}
    wanted = {f"e{number:02}" for number in range(7, 30) if number != 12}
    whole = [hit.event.id for hit in core.search(query, where=where, limit=100)]
    assert set(whole) == wanted and len(whole) == len(wanted)
    pages = [[hit.event.id for hit in core.search(query, where=where, limit=5, offset=offset)]
             for offset in range(0, len(wanted), 5)]
    assert [len(page) for page in pages] == [5, 5, 5, 5, 2]
    assert sum(pages, []) == whole


# --- the search tool -------------------------------------------------------------------------

@pytest.fixture
def tools(store):
    return taverin.LLMToolAdapter(store, taverin.TemporalEngine(store), checked=True)


def tool_ids(tools, where):
    envelope = tools.handle_tool_call("search", {"where": where, "limit": 100})
    assert envelope["ok"], envelope
    return {hit["event"]["id"] for hit in envelope["result"]}


@pytest.mark.parametrize("where, expected", [
    ({"n": {"$gt": 9}}, {"ten", "ten.0", "kilo"}),
    ({"n": {"$gt": "9"}}, {"text", "nan", "inf"}),
    ({"n": {"$in": [9, "abc"]}, "k": "x"}, {"nine"}),
    ({"n": "10"}, {"ten"}),
    # the strict form: a list of {key, op, value} items, op null (or a plain pair) exact
    ([{"key": "n", "value": "10"}], {"ten"}),
    ([{"key": "n", "op": None, "value": "10"}], {"ten"}),
    ([{"key": "n", "op": "$gt", "value": 9}, {"key": "n", "op": "$ne", "value": "1e3"}],
     {"ten", "ten.0"}),
    ([{"key": "n", "op": "$in", "value": [9, "abc"]}], {"nine", "text"}),
])
def test_the_tool_reads_the_same_grammar(store, tools, where, expected):
    assert tool_ids(tools, where) == expected
    if isinstance(where, dict):
        schema = next(tool["input_schema"] for tool in tools.get_tool_schemas()
                      if tool["name"] == "search")
    else:
        schema = next(tool["parameters"] for tool in tools.get_tool_schemas(
            format="openai_responses", strict=True) if tool["name"] == "search")
        where = [{"op": None, **item} for item in where]
    jsonschema.validate({**dict.fromkeys(schema["required"]), "where": where}, schema)


MEMBER = 'search: argument "where" member "n"'


@pytest.mark.parametrize("where, message", [
    ({"n": {"$regex": "a"}}, MEMBER + ': unknown operator "$regex"; operators: $eq, $ne, $gt, '
                                      '$gte, $lt, $lte, $in'),
    ({"n": {"$gt": True}}, MEMBER + ' operator "$gt" must be a string or a finite number, got '
                                    'boolean'),
    ({"n": {"$eq": None}}, MEMBER + ' operator "$eq" must be a string or a finite number, got '
                                    'null'),
    ({"n": {"$in": "a"}}, MEMBER + ' operator "$in" must be an array of strings and finite '
                                   'numbers, got "a"'),
    ({"n": {"$in": [1, [2]]}}, MEMBER + ' operator "$in" element 1 must be a string or a finite '
                                        'number, got array'),
    ({"n": {"$lt": math.nan}}, MEMBER + ' operator "$lt" must be a string or a finite number, '
                                        'got nan'),
    ({"n": {}}, MEMBER + ' is an empty object; a comparison names one of the operators $eq, $ne, '
                         '$gt, $gte, $lt, $lte, $in'),
    ({"n": 10}, MEMBER + ' must be a string or an object of comparisons, got number'),
    ("n", 'search: argument "where" must be an object of strings or comparison objects, got "n"'),
    ([{"key": "n", "op": "$gt"}], 'search: argument "where" must be an object of strings or '
                                  'comparison objects or a list of {"key": string, "op": operator '
                                  'or null, "value"} items; element 0 is not one'),
    ([{"key": "n", "op": "$gt", "value": "1", "x": 1}], 'search: argument "where" must be an '
     'object of strings or comparison objects or a list of {"key": string, "op": operator or '
     'null, "value"} items; element 0 is not one'),
    ([{"key": "n", "op": "gt", "value": 1}], MEMBER + ': unknown operator "gt"; operators: $eq, '
                                            '$ne, $gt, $gte, $lt, $lte, $in'),
])
def test_the_tool_refuses_bad_conditions_naming_key_and_operator(tools, where, message):
    assert tools.handle_tool_call("search", {"where": where}) == {"ok": False, "error": message}


def test_comparisons_hide_retracted_ids_and_keep_to_a_scope():
    core = taverin.TemporalCore()
    for id, n in [("u1/a", "5"), ("u1/b", "50"), ("u2/a", "50")]:
        core.add_event(make_event(id, data={"n": n}))
    core.retract("u1/a")  # its retraction holds no data, so $ne alone would admit it
    assert found(core, {"n": {"$ne": "9"}}) == {"u1/b", "u2/a"}
    hits = core.search(where={"n": {"$ne": "9"}}, latest_only=False)
    assert {hit.event.id for hit in hits} == {"u1/a", "u1/b", "u2/a"}
    assert not any(hit.event.retracted for hit in hits)
    assert {hit.event.id for hit in core.search(where={"n": {"$lt": 100}}, prefix="u1/")} == {
        "u1/b"}
