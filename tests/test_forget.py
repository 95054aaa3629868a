"""Retraction, erasure and id scopes in a store held in memory."""

import copy
import datetime as dt
import pickle
import random

import pytest

import taverin
from conftest import at, make_event

EVERYTHING = taverin.TimeWindow(at(-10**6), at(10**8))


@pytest.fixture
def store():
    """Three ids in two scopes, one of them corrected once, all on main."""
    core = taverin.TemporalCore()
    core.add_event(make_event("user-1/a", 10, recorded_at=1, type="note", data={"text": "red apple"}))
    core.add_event(make_event("user-1/a", 10, recorded_at=2, type="note", data={"text": "green apple"}))
    core.add_event(make_event("user-1/b", 20, recorded_at=3, type="note", data={"text": "apple pie"},
                              causal_links=["user-1/a"]))
    core.add_event(make_event("user-2/a", 30, recorded_at=4, type="note", data={"text": "apple tree"}))
    return core


def current_reads(core, id):
    """What each current read shows of id."""
    return {
        "get": core.get(id),
        "latest window": [e for e in core.query_range(EVERYTHING, latest_only=True) if e.id == id],
        "search": [h for h in core.search("apple", limit=100) if h.event.id == id],
        "ids": [i for i in core.ids() if i == id],
        "effects": core.get_effects(id),
        "causes": [i for i in core.get_causes("user-1/b") if i == id],
    }


class TestRetract:
    def test_every_current_read_hides_the_id_and_as_of_before_shows_the_old_belief(self, store):
        retraction = store.retract("user-1/a")
        assert retraction.retracted and retraction.id == "user-1/a" and retraction.branch_id == "main"
        assert retraction.type == "" and retraction.data == {} and retraction.causal_links == []
        assert retraction.valid_from == retraction.valid_to == retraction.recorded_at
        assert all(not shown for shown in current_reads(store, "user-1/a").values())
        before = retraction.recorded_at - dt.timedelta(microseconds=1)
        assert store.get("user-1/a", as_of=before).data == {"text": "green apple"}
        assert [e.id for e in store.query_range(EVERYTHING, as_of=before, latest_only=True)] == [
            "user-1/a", "user-1/b", "user-2/a"]
        assert store.ids(as_of=before) == ["user-1/a", "user-1/b", "user-2/a"]
        # The other ids stand as they were.
        assert store.get("user-1/b").data == {"text": "apple pie"}

    def test_history_lists_the_retraction_after_the_versions_it_ends(self, store):
        retraction = store.retract("user-1/a")
        assert [(e.data.get("text"), e.retracted) for e in store.history("user-1/a")] == [
            ("red apple", False), ("green apple", False), (None, True)]
        assert store.history("user-1/a")[-1] == retraction
        assert store.ids(latest_only=False) == ["user-1/a", "user-1/b", "user-2/a"]
        # Window reads of every version never show the retraction itself.
        assert not any(e.retracted for e in store.query_range(EVERYTHING))

    def test_a_later_version_brings_the_id_back(self, store):
        store.retract("user-1/a")
        store.record("user-1/a", type="note", data={"text": "apple crumble"})
        assert store.get("user-1/a").data == {"text": "apple crumble"}
        assert [h.event.data["text"] for h in store.search("crumble")] == ["apple crumble"]

    @pytest.mark.parametrize("id, branch, why", [
        ("user-9/typo", "main", "is not stored"),
        ("user-1/a", "main", "is retracted already"),
        ("user-1/a", "plan", "is retracted already"),  # No version on plan: main's latest decides.
    ])
    def test_nothing_to_retract_is_a_key_error_that_records_nothing(self, store, id, branch, why):
        store.retract("user-1/a")
        before = store.get_all_events()
        with pytest.raises(KeyError, match=why):
            store.retract(id, branch_id=branch)
        assert store.get_all_events() == before

    def test_a_retraction_on_a_projection_retracts_main_when_promoted(self, store):
        store.retract("user-1/b", branch_id="plan")
        assert store.get("user-1/b", branch="plan") is None
        assert store.get("user-1/b", branch="main") is not None  # Main keeps its fact.
        store.refute_branch("plan")
        assert store.get("user-1/b") is not None
        store.promote_branch("plan")
        assert store.get("user-1/b") is None
        assert store.history("user-1/b")[-1].retracted

    def test_a_retraction_is_a_value_that_copies_pickles_and_reloads(self, store):
        retraction = store.retract("user-1/a")
        assert pickle.loads(pickle.dumps(retraction)) == retraction
        assert copy.deepcopy(retraction) == retraction
        assert repr(retraction) == "<TemporalEvent id='user-1/a' branch='main' type='' retracted>"
        # An ordinary event pickles as it always did: nine fields.
        assert len(store.get("user-1/b").__getstate__()) == 9
        again = taverin.TemporalCore()
        again.add_events(store.get_all_events())
        assert again.get_all_events() == store.get_all_events()
        assert again.get("user-1/a") is None
        assert store.clone().get("user-1/a") is None

    @pytest.mark.parametrize("field, value", [
        ("type", "note"), ("data", {"k": "v"}), ("causal_links", ["x"])])
    def test_a_retraction_holding_content_is_refused(self, field, value):
        core = taverin.TemporalCore()
        event = taverin.TemporalEvent("x", retracted=True, **{field: value})
        with pytest.raises(ValueError, match="a retraction holds no"):
            core.add_event(event)
        with pytest.raises(ValueError, match="a retraction holds no"):
            core.add_events([event])
        assert core.get_all_events() == []

    def test_a_refuted_retraction_is_no_prediction_for_why_not(self):
        core = taverin.TemporalCore()
        core.add_projection(make_event("d", 5, recorded_at=1, branch_id="plan"))
        core.retract("d", branch_id="plan")
        core.refute_branch("plan")
        assert [(entry.branch, entry.hypothetical_event.retracted) for entry in core.why_not("d")] == [
            ("plan", False)]

    def test_related_intervals_leave_out_a_retracted_id(self, store):
        assert "user-1/b" in store.find_related("user-1/a", taverin.AllenRelation.Precedes)
        store.retract("user-1/b")
        assert "user-1/b" not in store.find_related("user-1/a", taverin.AllenRelation.Precedes)
        assert store.find_related("user-1/b", taverin.AllenRelation.PrecededBy) == []


class TestErase:
    def test_every_version_on_every_branch_goes_and_the_count_says_how_many(self, store):
        store.add_event(make_event("user-1/a", 10, recorded_at=5, branch_id="plan"))
        store.retract("user-1/a")
        assert store.erase("user-1/a") == 4
        assert store.history("user-1/a") == []
        assert store.get("user-1/a", branch="plan") is None
        assert store.ids(latest_only=False) == ["user-1/b", "user-2/a"]
        assert store.erasure_count == 1
        assert [h.event.id for h in store.search("apple")] == ["user-2/a", "user-1/b"]
        assert store.search("green") == []

    def test_a_surviving_link_to_an_erased_id_stays_but_names_nothing_visible(self, store):
        store.erase(["user-1/a"])
        assert store.get("user-1/b").causal_links == ["user-1/a"]
        assert store.get_causes("user-1/b") == []
        assert store.get_ancestors("user-1/b") == []

    def test_erasing_by_prefix_takes_the_scope_and_nothing_else(self, store):
        assert store.erase(prefix="user-1/") == 3
        assert store.get_all_events() == [e for e in store.get_all_events() if e.id == "user-2/a"]
        assert store.ids() == ["user-2/a"]
        # A prefix that is a whole id takes it and the ids it begins.
        store.record("user-2/ab")
        assert store.erase(prefix="user-2/a") == 2
        assert store.ids() == []

    def test_vectors_go_with_their_versions(self):
        core = taverin.TemporalCore()
        core.add_event(make_event("gone", 1, recorded_at=1), vector=[1.0, 0.0])
        core.add_event(make_event("kept", 1, recorded_at=2), vector=[0.0, 1.0])
        core.erase("gone")
        assert core.vector_of("gone") is None
        assert list(core.vector_of("kept")) == [0.0, 1.0]
        assert [h.event.id for h in core.search(vector=[1.0, 0.0])] == ["kept"]

    def test_nothing_to_erase_counts_zero_and_changes_nothing(self, store):
        before = store.get_all_events()
        assert store.erase(["user-9/none"]) == 0
        assert store.erase(prefix="zzz") == 0
        assert store.erasure_count == 0
        assert store.get_all_events() == before

    @pytest.mark.parametrize("call, message", [
        (lambda core: core.erase(), "give ids, a prefix or both"),
        (lambda core: core.erase(prefix=""), "prefix is empty"),
        (lambda core: core.erase([""], prefix=""), "prefix is empty"),
        (lambda core: core.ids(prefix=""), "prefix is empty"),
        (lambda core: core.search("apple", prefix=""), "prefix is empty"),
        (lambda core: core.query_range(EVERYTHING, prefix=""), "prefix is empty"),
        (lambda core: core.get_all_events(prefix=""), "prefix is empty"),
    ])
    def test_bad_arguments_are_value_errors_that_change_nothing(self, store, call, message):
        before = store.get_all_events()
        with pytest.raises(ValueError, match=message):
            call(store)
        assert store.get_all_events() == before

    def test_ids_must_be_strings(self, store):
        with pytest.raises(TypeError, match="ids must be str"):
            store.erase(["user-1/a", 7])
        assert store.get("user-1/a") is not None


class TestScopes:
    def test_ids_come_in_byte_order_and_page_without_gaps(self):
        core = taverin.TemporalCore()
        names = ["b", "a", "ab", "é", "z", "a/1", "a/0", "A"]
        for name in names:
            core.record(name)
        every = sorted(names, key=lambda name: name.encode())
        assert core.ids() == every
        assert core.ids(prefix="a") == ["a", "a/0", "a/1", "ab"]
        pages = [core.ids(limit=3, offset=offset) for offset in range(0, 9, 3)]
        assert sum(pages, []) == every and [len(page) for page in pages] == [3, 3, 2]
        assert core.ids(limit=0) == []
        assert core.ids(prefix="é") == ["é"] and core.ids(prefix="\uffff") == []

    def test_ids_follow_the_view(self, store):
        store.add_event(make_event("user-3/p", 1, recorded_at=9, branch_id="plan"))
        assert store.ids(branch="plan") == ["user-3/p"]
        assert "user-3/p" not in store.ids(branch="main")
        assert store.ids(as_of=at(3)) == ["user-1/a", "user-1/b"]
        assert store.ids(branch="nowhere") == []

    def test_the_order_stays_exact_while_ids_arrive_between_scoped_reads(self):
        # Enough ids, arriving in random order, to split the order's blocks many times.
        generator = random.Random(7)
        core = taverin.TemporalCore()
        names = [f"s{generator.randrange(40):02d}/{generator.randrange(10**6):06d}"
                 for _ in range(3000)]
        seen = set()
        for count, name in enumerate(names, 1):
            core.record(name)
            seen.add(name)
            if count % 97 == 0 or count < 20:
                scope = name[:4]
                assert core.ids(prefix=scope) == sorted(n for n in seen if n.startswith(scope))
        assert core.ids() == sorted(seen)
        core.erase(prefix="s1")
        assert core.ids() == sorted(n for n in seen if not n.startswith("s1"))

    @pytest.mark.parametrize("words", ["apple", "apple pie " + " ".join(f"w{i}" for i in range(40))])
    def test_a_scope_spread_over_a_large_store_scores_as_the_whole_search(self, words):
        # A few versions among many, sharing common words: a scoped search scores its versions
        # from their own term lists (short texts) or by seeking the postings (long ones), and
        # either way exactly as the whole search does.
        core = taverin.TemporalCore()
        core.add_events([(f"bulk/{n:05d}", at(n), at(n), at(n), "note",
                          {"text": f"{words} {n % 7}"}) for n in range(20_000)])
        for n in (3, 9_000, 19_999):
            core.add_event(make_event(f"scope/{n}", n, recorded_at=n, type="note",
                                      data={"text": f"{words} {'pie ' * (n % 3)}"}))
        whole = [(h.event.id, h.score) for h in core.search("apple pie", limit=20_010)]
        scoped = [(h.event.id, h.score) for h in core.search("apple pie", prefix="scope/")]
        assert scoped == [hit for hit in whole if hit[0].startswith("scope/")]
        assert len(scoped) == 3

    @pytest.mark.parametrize("prefix", ["user-1/", "user-1/a", "user-", "u", "user-2/a", "x"])
    def test_scoped_reads_equal_the_whole_read_filtered(self, store, prefix):
        store.retract("user-1/b")
        store.add_event(make_event("user-1/c", 20, recorded_at=6, type="note",
                                   data={"text": "apple crumble"}))
        in_scope = lambda events: [e for e in events if e.id.startswith(prefix)]  # noqa: E731
        for latest_only in (False, True):
            assert store.query_range(EVERYTHING, latest_only=latest_only, prefix=prefix) == in_scope(
                store.query_range(EVERYTHING, latest_only=latest_only))
        window = taverin.TimeWindow(at(15), at(25))
        assert store.query_range(window, prefix=prefix) == in_scope(store.query_range(window))
        assert store.get_all_events(prefix=prefix) == in_scope(store.get_all_events())
        assert [h.event for h in store.search("apple", prefix=prefix)] == in_scope(
            [h.event for h in store.search("apple", limit=100)])
        assert store.ids(prefix=prefix) == [i for i in store.ids() if i.startswith(prefix)]
        store.add_event(make_event(f"{prefix}plan", 1, recorded_at=7, branch_id="plan"))
        assert store.get_projections(prefix=prefix) == in_scope(store.get_projections())
        assert store.get_projections("plan", prefix=prefix) == in_scope(store.get_projections("plan"))
