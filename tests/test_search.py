"""Search: BM25 text ranking and attribute search against a plain reference, the tokenizer,
record(), and the index kept current through every change of the store."""

import array
import datetime as dt
import math
import random
import struct
from collections import Counter

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import taverin
from conftest import T0, at, make_event

FAR_PAST = dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc)
FAR_FUTURE = dt.datetime(9999, 12, 31, tzinfo=dt.timezone.utc)


def single(value):
    """value as the index keeps weights: single precision."""
    return struct.unpack("f", struct.pack("f", value))[0]


EDIT_CHARACTERS = "abcdefghijklmnopqrstuvwxyz0123456789"


def nearest_held(word, held_words, df):
    """The term of the held word one edit away whose term the most versions hold (of equals,
    the first such word in code point order), for a word of five to 24 characters."""
    if not 5 <= len(word) <= 24:
        return None
    edits = {word[:i] + word[i + 1:] for i in range(len(word))}
    edits |= {word[:i] + word[i + 1] + word[i] + word[i + 2:] for i in range(len(word) - 1)}
    edits |= {word[:i] + c + word[i + 1:] for i in range(len(word)) for c in EDIT_CHARACTERS}
    edits |= {word[:i] + c + word[i:] for i in range(len(word) + 1) for c in EDIT_CHARACTERS}
    held = [edit for edit in edits if df[held_words.get(edit)]]
    return held_words[min(held, key=lambda edit: (-df[held_words[edit]], edit))] if held else None


def reference_search(core, query=None, *, limit=10, offset=0, window=None, as_of=None,
                     branch=None, latest_only=True, types=None, where=None, ids=None):
    """search as documented, from get_all_events and tokenize alone."""
    config = core.search_settings()
    k1, b, language = config["k1"], config["b"], config["language"]
    weights = {key: single(w) for key, w in config["field_weights"].items()}
    events = core.get_all_events()
    tokens = lambda text: taverin.tokenize(text, language=language)  # noqa: E731

    held_words = {}  # The folded words of the text filed, each to its term.

    def hold_words(text):
        for word in taverin.tokenize(text, language=None):
            held_words.update((word, term) for term in tokens(word))

    docs = []
    for event in events:
        tf = Counter(tokens(event.type))
        hold_words(event.type)
        for key, value in event.data.items():
            weight = weights.get(key, 1.0)
            if weight > 0:
                hold_words(value)
                for term in tokens(value):
                    tf[term] += weight
        # Each count summed exactly, then kept in single precision as the index keeps it.
        docs.append(({term: single(count) for term, count in tf.items()}, single(sum(tf.values()))))
    n = len(events)
    avgdl = sum(length for _, length in docs) / n if n else 0.0
    df = Counter(term for tf, _ in docs for term in tf)

    def visible(event):
        on_branch = event.branch_id == (branch if branch is not None else "main")
        return on_branch and (as_of is None or event.recorded_at <= as_of)

    current = {}  # id -> its latest visible version: greatest recorded_at, the first of equals
    for index, event in enumerate(events):
        if visible(event) and (event.id not in current
                               or event.recorded_at > events[current[event.id]].recorded_at):
            current[event.id] = index

    def latest(index):
        return current.get(events[index].id) == index

    def admitted(index):
        event = events[index]
        return (visible(event)
                and (window is None or (event.valid_from <= window.end and event.valid_to >= window.start))
                and (types is None or event.type in types)
                and (ids is None or event.id in ids)
                and all(event.data.get(k) == v for k, v in (where or {}).items())
                and (not latest_only or latest(index)))

    if query is not None:
        terms = []
        for word in dict.fromkeys(taverin.tokenize(query, language=None)):
            for term in tokens(word):  # Nothing for a stop word.
                terms.append(term if df[term] else nearest_held(word, held_words, df))
        if not terms:
            return []
        terms = list(dict.fromkeys(t for t in terms if t))
    ranked = []
    for index, (tf, length) in enumerate(docs):
        if not admitted(index):
            continue
        score, fields = 0.0, []
        if query is not None:
            found = [t for t in terms if t in tf]
            if not found:
                continue
            for t in found:
                idf = math.log(1 + (n - df[t] + 0.5) / (df[t] + 0.5))
                score += idf * tf[t] / (tf[t] + k1 * (1 - b + b * length / avgdl))
            fields = [key for key, value in events[index].data.items()
                      if weights.get(key, 1.0) > 0 and set(tokens(value)) & set(terms)]
        ranked.append((-score, -(events[index].recorded_at - T0).total_seconds(), index, fields))
    ranked.sort(key=lambda r: r[:3])
    return [(events[i], -s, f) for s, _, i, f in ranked[offset:offset + limit]]


def assert_same(hits, expected):
    assert [h.event for h in hits] == [e for e, _, _ in expected]
    for hit, (_, score, fields) in zip(hits, expected):
        assert hit.score == pytest.approx(score, rel=1e-9, abs=1e-12)
        assert hit.fields == fields


# ---- random stores and queries -------------------------------------------------------------

WORDS = ["apple", "apples", "Café", "cafe", "running", "ran", "don't", "the", "Zoë", "naïve",
         "ﬁle", "file", "42", "Caroline's", "meeting", "MEETINGS", "東京", "x", "receive",
         "recieve", "Carolyn", "Zoëlle", "Zoell", "meetnig", "北京大学", "北京", "서울에", "ビール",
         "ヒール"]
text = st.lists(st.sampled_from(WORDS), max_size=6).map(" ".join)
words = st.lists(st.sampled_from(WORDS), min_size=1, max_size=3).map(" ".join)
times = st.sampled_from([0, 1, 2, 5, 10])


@st.composite
def operations(draw):
    ops = []
    for _ in range(draw(st.integers(0, 16))):
        kind = draw(st.sampled_from(["add"] * 6 + ["promote", "refute", "prune"]))
        branch = draw(st.sampled_from(["main", "b1", "b2"]))
        if kind == "add":
            start = draw(times)
            data = draw(st.fixed_dictionaries({}, optional={
                "speaker": text, "text": text, "status": st.sampled_from(["open", "closed"])}))
            ops.append(("add", make_event(
                id=draw(st.sampled_from(["a", "b", "c"])), valid_from=start,
                valid_to=start + draw(st.sampled_from([0, 1, 5])), recorded_at=draw(times),
                type=draw(st.sampled_from(["", "note", "chat turn"])), data=data,
                branch_id=branch)))
        else:
            ops.append((kind, branch))
    return ops


def build(ops, core=None):
    core = core if core is not None else taverin.TemporalCore()
    for kind, arg in ops:
        if kind == "add":
            core.add_event(arg)
        else:
            getattr(core, f"{kind}_branch")(arg)
    return core


@st.composite
def queries(draw):
    sometimes = lambda: draw(st.integers(0, 3)) == 0  # noqa: E731
    args = {"query": draw(st.one_of(st.none(), words, words)),
            "limit": draw(st.integers(1, 5)), "offset": draw(st.sampled_from([0, 0, 0, 1, 3])),
            "latest_only": draw(st.booleans())}
    if sometimes():
        start = at(draw(times))
        args["window"] = taverin.TimeWindow(start, start + dt.timedelta(seconds=draw(times)))
    if sometimes():
        args["as_of"] = at(draw(times))
    if sometimes():
        args["branch"] = draw(st.sampled_from(["main", "b1", "b2", "nowhere"]))
    if sometimes():
        args["types"] = draw(st.lists(st.sampled_from(["", "note", "chat turn"]), max_size=2,
                                      min_size=draw(st.sampled_from([0, 1, 1, 1]))))
    if sometimes():
        args["where"] = draw(st.sampled_from([{}, {"status": "open"}, {"status": "closed"},
                                              {"status": "open", "speaker": "apple"}]))
    if sometimes():
        args["ids"] = draw(st.lists(st.sampled_from(["a", "b", "zz"]), max_size=2,
                                    min_size=draw(st.sampled_from([0, 1, 1, 1]))))
    return args


weights = st.fixed_dictionaries({}, optional={
    "speaker": st.sampled_from([0.0, 0.5, 2.0, 0.47]), "text": st.sampled_from([1.0, 3.0, 0.3])})


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(ops=operations(), query=queries(), field_weights=weights,
       language=st.sampled_from(["english", None]))
@example(ops=[], query={"query": "apple"}, field_weights={}, language="english")
@example(ops=[("add", make_event(data={"text": "apple apple apple", "speaker": "apple pear"}))],
         query={"query": "apple pear"}, field_weights={"text": 0.3, "speaker": 0.47},
         language="english")  # Weighted counts that single precision rounds.
@example(ops=[("add", make_event(data={"text": "apple"}))],
         query={"query": "the"}, field_weights={}, language="english")
@example(ops=[("add", make_event(id="a", valid_from=0, valid_to=5, data={"text": "apple"})),
              ("add", make_event(id="b", valid_from=5, valid_to=5, data={"text": "apple"}))],
         query={"query": "apple", "window": taverin.TimeWindow(at(5), at(5))},
         field_weights={}, language="english")
@example(ops=[("add", make_event(id="a", recorded_at=1, data={"text": "apple"})),
              ("add", make_event(id="a", recorded_at=1, data={"text": "pear"}))],
         query={"query": "apple"}, field_weights={}, language="english")
@example(ops=[("add", make_event(id="a", valid_from=FAR_PAST, valid_to=FAR_FUTURE,
                                 recorded_at=FAR_PAST, data={"text": "apple"}))],
         query={"query": "apple", "window": taverin.TimeWindow(FAR_FUTURE, FAR_FUTURE),
                "as_of": FAR_PAST},
         field_weights={}, language="english")
def test_search_equals_the_reference(ops, query, field_weights, language):
    core = build(ops)
    core.configure_search(field_weights=field_weights, language=language)
    assert_same(core.search(**query), reference_search(core, **query))


@settings(max_examples=60, deadline=None)
@given(ops=operations(), query=queries())
def test_search_is_kept_current_between_changes(ops, query):
    # One index across every change: caught up or rebuilt, never stale.
    core = taverin.TemporalCore()
    for step in range(len(ops) + 1):
        assert_same(core.search(**query), reference_search(core, **query))
        if step < len(ops):
            build(ops[step:step + 1], core)


@settings(max_examples=40, deadline=None)
@given(ops=operations(), query=queries())
def test_search_survives_a_snapshot_round_trip_and_a_durable_reopen(ops, query, tmp_path_factory):
    core = build(ops)
    expected = reference_search(core, **query)
    folder = tmp_path_factory.mktemp("search")
    taverin.TemporalPersistence(core).save(folder / "snapshot.bin")
    loaded = taverin.TemporalCore()
    loaded.search("warm up the index first")
    taverin.TemporalPersistence(loaded).load(folder / "snapshot.bin")
    assert_same(loaded.search(**query), expected)
    with taverin.open(folder / "durable") as durable:
        build(ops, durable)
        before = [(h.event, h.score, h.fields) for h in durable.search(**query)]
    with taverin.open(folder / "durable") as reopened:
        assert_same(reopened.search(**query), reference_search(reopened, **query))
        assert [(h.event, h.score, h.fields) for h in reopened.search(**query)] == before


@settings(max_examples=25, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), count=st.integers(100, 700),
       query=st.lists(st.sampled_from(["w0", "w1", "w2", "w3", "w5", "w8", "w13"]), min_size=1,
                      max_size=4).map(" ".join),
       limit=st.sampled_from([1, 3, 10]), latest_only=st.booleans())
def test_pruned_walks_over_long_postings_equal_the_reference(seed, count, query, limit,
                                                             latest_only):
    # Skewed words over hundreds of records: many postings blocks per term, so the walk skips.
    rng = random.Random(seed)
    core = taverin.TemporalCore()
    core.configure_search(language=None)
    for i in range(count):
        words = [f"w{min(int(rng.paretovariate(1.2)) - 1, 20)}" for _ in range(rng.randint(1, 12))]
        core.add_event(make_event(id=f"e{i % 50}", recorded_at=rng.randint(0, 5),
                                  data={"text": " ".join(words)}))
    args = {"limit": limit, "latest_only": latest_only}
    assert_same(core.search(query, **args), reference_search(core, query, **args))


@settings(max_examples=15, deadline=None)
@given(seed=st.integers(0, 2**32 - 1),
       query=st.lists(st.sampled_from(["w0", "w1", "w2", "w5", "w13"]), min_size=1,
                      max_size=3).map(" ".join),
       limit=st.sampled_from([1, 3, 10]))
@example(seed=0, query="w0", limit=1)
def test_pruned_walks_over_odd_weighted_counts_equal_the_reference(seed, query, limit):
    # Thirty fields of weights in sixteenths: hundreds of distinct weighted counts, more than the
    # index keeps as short codes, and block bounds of more significant bits than it keeps of
    # them, so it rounds them. Sixteenths sum exactly, so single-precision counts stay exact.
    rng = random.Random(seed)
    core = taverin.TemporalCore()
    core.configure_search(language=None,
                          field_weights={f"k{j}": (1 + 7 * j) / 16 for j in range(30)})
    for i in range(400):
        data = {f"k{rng.randrange(30)}": " ".join(
                    f"w{min(int(rng.paretovariate(1.2)) - 1, 20)}" for _ in range(rng.randint(1, 6)))
                for _ in range(rng.randint(1, 4))}
        core.add_event(make_event(id=f"e{i % 60}", recorded_at=rng.randint(0, 5), data=data))
    args = {"limit": limit, "latest_only": False}
    assert_same(core.search(query, **args), reference_search(core, query, **args))


# ---- behaviour in particular ---------------------------------------------------------------

def test_a_corrected_fact_no_longer_matches_its_old_text(core):
    core.add_event(make_event(id="job", recorded_at=1, data={"text": "Alice works at Acme"}))
    core.add_event(make_event(id="job", recorded_at=2, data={"text": "Alice works at Globex"}))
    assert core.search("acme") == []
    assert [h.event.data["text"] for h in core.search("acme", latest_only=False)] == [
        "Alice works at Acme"]
    assert [h.event.recorded_at for h in core.search("acme", as_of=at(1))] == [at(1)]


@pytest.mark.parametrize("texts, query, found", [
    (["I recieve letters", "no post"], "receive letter", ["I recieve letters"]),  # swapped
    (["the pottery class", "a class"], "potery", ["the pottery class"]),  # one left out
    (["Sara painted", "Sarah sang", "Sarah danced"], "Sarax", ["Sarah danced", "Sarah sang"]),
    (["a cat sat"], "cst", []),  # Too short to guess at.
    (["apples and pears"], "apples pearss", ["apples and pears"]),
    # Held by equally many versions: the first word in code point order, wherever its edit is.
    (["the mitten", "the bitten apple"], "xitten", ["the bitten apple"]),
    (["the bitten apple", "the aitteny"], "bitteny", ["the aitteny"]),
], ids=["swapped", "left-out", "most-held", "short", "extra", "tie", "tie-found-last"])
def test_a_misspelt_query_word_finds_what_it_meant(core, texts, query, found):
    for number, value in enumerate(texts):
        core.add_event(make_event(id=f"e{number}", recorded_at=number, data={"text": value}))
    hits = core.search(query)
    assert [hit.event.data["text"] for hit in hits] == found
    assert_same(hits, reference_search(core, query))


def test_attribute_search_is_newest_first(core):
    for i, (second, status) in enumerate([(1, "open"), (3, "open"), (2, "closed"), (3, "open")]):
        core.add_event(make_event(id=f"e{i}", recorded_at=second, data={"status": status}))
    hits = core.search(where={"status": "open"})
    assert [h.event.id for h in hits] == ["e1", "e3", "e0"]
    assert {h.score for h in hits} == {0.0} and all(h.fields == [] for h in hits)


def test_hits_carry_the_matching_fields_and_rank_by_field_weight(core):
    core.add_event(make_event(id="said", data={"speaker": "Melanie", "text": "I paint"}))
    core.add_event(make_event(id="named", data={"speaker": "Paint", "text": "hello"}))
    hits = core.search("painting")
    assert {h.event.id: h.fields for h in hits} == {"said": ["text"], "named": ["speaker"]}
    core.configure_search(field_weights={"speaker": 0.0})
    assert [h.event.id for h in core.search("painting")] == ["said"]
    assert core.search("melanie") == []


def test_the_filter_never_shortens_a_page(core):
    for i in range(30):
        core.add_event(make_event(id=f"e{i}", type="chat" if i % 3 else "note",
                                  data={"text": "apple " * (1 + i % 4)}))
    assert len(core.search("apple", types=["note"], limit=10)) == 10
    assert len(core.search("apple", types=["note"], offset=8, limit=5)) == 2


def test_search_hit_is_read_only_and_shows_itself(core):
    core.add_event(make_event(id="e", data={"text": "apple"}))
    hit = core.search("apple")[0]
    with pytest.raises(AttributeError):
        hit.score = 1.0
    assert repr(hit).startswith("<SearchHit id='e' score=") and "fields=['text']" in repr(hit)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"limit": -1}, ValueError, "limit must not be negative"),
    ({"limit": -2**70}, ValueError, "limit must not be negative"),
    ({"offset": -1}, ValueError, "offset must not be negative"),
    ({"limit": 1.5}, TypeError, "limit cannot be of type float"),
    ({"tags": ["x"]}, TypeError, "unexpected keyword argument 'tags'"),
    ({"types": "note"}, TypeError, "types cannot be of type str"),
    ({"where": {"k": 5}}, TypeError, r"where\['k'\] must be a str, not int"),
    ({"where": {5: "v"}}, TypeError, r"where's keys are str, not int \(5\)"),
    ({"where": ["k"]}, TypeError, "where cannot be of type list"),
])
def test_bad_arguments_are_refused_naming_what_is_wrong(core, kwargs, error, message):
    core.add_event(make_event(data={"text": "apple"}))
    with pytest.raises(error, match=message):
        core.search("apple", **kwargs)
    assert len(core.get_all_events()) == 1


@pytest.mark.parametrize("kwargs, found", [
    ({"limit": 0}, 0), ({"limit": 2**63}, 3), ({"limit": 2**200}, 3),
    ({"offset": 10**12}, 0), ({"offset": 2**64, "limit": 2**64}, 0), ({"offset": 2}, 1),
])
def test_any_count_pages_the_one_order(core, kwargs, found):
    for n in range(3):
        core.add_event(make_event(id=f"e{n}", recorded_at=n, data={"text": "apple"}))
    everything = [hit.event.id for hit in core.search("apple")]
    offset = min(kwargs.get("offset", 0), 3)
    assert [hit.event.id for hit in core.search("apple", **kwargs)] == everything[offset:][:found]


def test_search_reads_the_ground_truth_unless_a_branch_is_named(core):
    fact = core.record("alice-home", data={"text": "Alice lives in Paris"})
    plan = core.record("alice-home", data={"text": "Alice moves to Berlin"}, branch_id="plan")
    assert [hit.event for hit in core.search("where does Alice live")] == [fact]
    assert [hit.event for hit in core.search("Paris")] == [fact]
    assert core.search("Berlin") == []
    assert [hit.event for hit in core.search(None)] == [fact]
    assert [hit.event for hit in core.search("Berlin", branch="plan")] == [plan]
    assert [hit.event for hit in core.search("Alice", branch="main")] == [fact]


@pytest.mark.parametrize("kwargs", [
    {"k1": -1.0}, {"k1": math.inf}, {"b": 1.5}, {"b": math.nan},
    {"field_weights": {"text": -1.0}}, {"language": "klingon"},
    {"field_weights": {"text": 1e39}},  # Finite as a double, infinite as the float kept.
    {"field_weights": {"text": 1e30}},  # A sum of such weights would overflow a float.
])
def test_bad_settings_are_refused_and_keep_the_old_ones(core, kwargs):
    core.configure_search(k1=2.0)
    with pytest.raises(ValueError):
        core.configure_search(**kwargs)
    assert core.search_settings()["k1"] == 2.0


def test_a_setting_not_given_keeps_its_value(core):
    core.add_event(make_event(data={"text": "the running apples", "speaker": "bob"}))
    core.configure_search(language=None, field_weights={"speaker": 2.0})
    core.configure_search(k1=1.5)
    assert core.search_settings() == {"k1": 1.5, "b": 0.75, "field_weights": {"speaker": 2.0},
                                      "language": None}
    assert len(core.search("the")) == 1 and core.search("run") == []
    core.configure_search(b=0.5, language="english")
    assert core.search_settings() == {"k1": 1.5, "b": 0.5, "field_weights": {"speaker": 2.0},
                                      "language": "english"}
    assert core.search("the") == [] and len(core.search("run")) == 1
    core.configure_search(field_weights={})
    assert core.search_settings()["field_weights"] == {}


def test_the_largest_weight_ranks_in_order(core):
    core.add_event(make_event(id="heavy", data={"text": "apple " * 50}))
    core.add_event(make_event(id="light", data={"note": "apple"}))
    core.configure_search(field_weights={"text": 1e29})
    hits = core.search("apple")
    assert [hit.event.id for hit in hits] == ["heavy", "light"]
    assert all(math.isfinite(hit.score) for hit in hits)


def test_clones_keep_settings_and_index_their_own_records(core):
    core.configure_search(language=None)
    core.add_event(make_event(id="a", data={"text": "running"}))
    assert [h.event.id for h in core.search("running")] == ["a"]
    copy = core.clone()
    copy.add_event(make_event(id="b", data={"text": "running"}))
    assert copy.search_settings()["language"] is None
    assert [h.event.id for h in copy.search("running")] == ["a", "b"]
    assert [h.event.id for h in core.search("running")] == ["a"]


@pytest.mark.parametrize("text, language, terms", [
    ("", "english", []),
    ("The running dogs", "english", ["run", "dog"]),
    ("The running dogs", None, ["the", "running", "dogs"]),
    ("Café NAÏVE Zoë", None, ["cafe", "naive", "zoe"]),
    ("ﬁle １２３ Ⅻ", None, ["file", "123", "xii"]),
    ("don't stop, Caroline’s cat", "english", ["stop", "carolin", "cat"]),
    ("'quoted' o'clock --", None, ["quoted", "o'clock"]),
    ("co\u00adoperate e-mail", None, ["cooperate", "e", "mail"]),
    ("東京 3.5", None, ["東京", "3", "5"]),
    ("Straße ÿ", None, ["strasse", "y"]),
    ("chiens courants", "french", ["chien", "cour"]),
])
def test_tokenize(text, language, terms):
    assert taverin.tokenize(text, language=language) == terms


@given(st.text(alphabet="aZ9'’ -.\n", max_size=24))
@example("''a''b'")
@example("a'b'c d''e")
@example("a'")
@example("")
def test_ascii_words_are_read_as_any_text_is(text):
    # Text that is ASCII is split by a shortcut; with a no-break space added it takes the
    # general path, which must find the same words.
    assert taverin.tokenize(text, language=None) == taverin.tokenize(text + "\u00a0", language=None)


@pytest.mark.parametrize("query, fields", [
    ("don", ["doubled", "quoted"]),
    ("don't", ["curly", "plain"]),
    ("x", ["doubled"]),
    ("o'clock", ["clock"]),
    ("clock", None),
])
def test_matched_fields_are_the_keys_holding_a_query_word(core, query, fields):
    core.configure_search(language=None)
    core.add_event(make_event(data={"plain": "I don't know", "quoted": "'don' said",
                                    "doubled": "x''don", "curly": "Don\u2019t panic",
                                    "clock": "five o'clock", "none": "dont donx"}))
    assert [hit.fields for hit in core.search(query)] == ([fields] if fields else [])


def test_record_stamps_with_the_clock_and_becomes_current(core):
    before = core.now()
    event = core.record("e", type="note", data={"text": "apple"})
    assert before < event.recorded_at and event.valid_from == event.recorded_at == event.valid_to
    assert core.get("e") == event
    later = core.record("e", valid_from=at(5), data={"text": "pear"})
    assert later.recorded_at > event.recorded_at and later.valid_to == at(5)
    assert [h.event for h in core.search("pear")] == [later] and core.search("apple") == []


# ---- hybrid: text and vector fused -----------------------------------------------------------

def fused_reference(core, query, vector, weight):
    """Reciprocal rank fusion of the whole text ranking and the whole vector ranking."""
    everything = len(core.get_all_events())
    fused, versions = {}, {}
    for ranking, share in ((core.search(query, limit=everything), 1.0),
                           (core.search(vector=vector, limit=everything), weight)):
        for rank, hit in enumerate(ranking, start=1):
            key = (hit.event.id, hit.event.recorded_at)
            fused[key] = fused.get(key, 0.0) + share / (60 + rank)
            versions[key] = hit.event
    order = sorted(fused, key=lambda key: (-fused[key], -(key[1] - T0).total_seconds()))
    return [(versions[key], fused[key]) for key in order]


@pytest.mark.parametrize("weight", [1.0, 0.3])
def test_hybrid_pages_are_slices_of_one_order(core, weight):
    rng = random.Random(7)
    # More matches than any ranking depth a page could ask for, text ranks spread by length,
    # some versions without a vector and some without the words.
    for n in range(260):
        text = " ".join(rng.choice(["apple", "pie", "plum", "jam"]) for _ in range(1 + n % 9))
        vector = [rng.gauss(0, 1) for _ in range(4)] if n % 5 else None
        core.add_event(make_event(id=f"e{n}", recorded_at=n, data={"text": text}), vector)
    core.configure_vector_search(vector_weight=weight)
    probe = [rng.gauss(0, 1) for _ in range(4)]
    expected = fused_reference(core, "apple pie", probe, weight)
    whole = core.search("apple pie", vector=probe, limit=1000)
    assert [hit.event for hit in whole] == [event for event, _ in expected]
    assert [hit.score for hit in whole] == pytest.approx([score for _, score in expected])
    pages = []
    for offset in range(0, len(whole) + 10, 10):
        pages += core.search("apple pie", vector=probe, limit=10, offset=offset)
    assert [(h.event.id, h.event.recorded_at) for h in pages] == [
        (h.event.id, h.event.recorded_at) for h in whole]
    assert len({(h.event.id, h.event.recorded_at) for h in pages}) == len(pages)


def test_a_finite_vector_beyond_float32_ranks_by_its_direction(core):
    core.add_event(make_event(id="x"), [1e300, 0.0, 0.0])
    core.add_event(make_event(id="y"), [0.0, 1e-300, 1e-300])
    core.add_event(make_event(id="z"), array.array("d", [1e300, 1e300, 0.0]))
    for probe, order in [([1e300, 0.0, 1e299], ["x", "z", "y"]),
                         ([0.0, 5e-320, 5e-320], ["y", "z", "x"]),
                         ([1.0, 0.0, 0.0], ["x", "z", "y"])]:
        hits = core.search(vector=probe)
        assert [hit.event.id for hit in hits] == order
    assert [hit.score for hit in core.search(vector=[1.0, 0.0, 0.0])] == pytest.approx(
        [1.0, math.sqrt(0.5), 0.0], abs=1e-6)
