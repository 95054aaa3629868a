"""TaverinSession beyond the SDK's own suite: durability, shared files, time travel, erasure and
recall, through the session and through Runner.run."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import taverin

pytest.importorskip("agents")

from agents import Agent, Runner, set_tracing_disabled  # noqa: E402
from agents.testing import ScriptedModel, assistant_message, function_call  # noqa: E402

from taverin.agents import TaverinSession  # noqa: E402

run = asyncio.run
set_tracing_disabled(True)  # the SDK would send traces to the OpenAI platform


def taverin_env():
    """The environment of a child process that imports this run's taverin."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(taverin.__path__[0]), os.path.dirname(taverin.__file__)]))


def user(text):
    return {"role": "user", "content": text}


def contents(items):
    return [item["content"] for item in items]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.taverin")


@pytest.mark.parametrize("limit, settings, expected", [
    (None, None, ["a", "b", "c"]),
    (2, None, ["b", "c"]),
    (10, None, ["a", "b", "c"]),
    (0, None, []),
    (-1, None, []),
    (None, {"limit": 1}, ["c"]),
    (3, {"limit": 1}, ["a", "b", "c"]),
], ids=["all", "latest-two", "more-than-held", "zero", "negative", "settings", "explicit-wins"])
def test_get_items_takes_the_latest_items_in_order(limit, settings, expected):
    session = TaverinSession("s", session_settings=settings)
    run(session.add_items([user("a"), user("b")]))
    run(session.add_items([user("c")]))
    assert contents(run(session.get_items(limit))) == expected


def test_items_come_back_as_added_falsey_ones_included_and_none_never():
    session = TaverinSession("s")
    items = [user("older"), False, 0, [], "", {"role": "user", "content": "\ud800 lone"}]
    run(session.add_items([*items, None]))
    assert run(session.get_items()) == items
    assert run(session.get_items(1)) == items[-1:]
    assert run(session.pop_item()) == items[-1]
    assert [run(session.pop_item()) for _ in items[1:]] == items[-2::-1]
    assert run(session.pop_item()) is None


def test_an_item_json_cannot_encode_adds_nothing_of_its_call(path):
    with TaverinSession("s", path) as session:
        run(session.add_items([user("kept")]))
        with pytest.raises(TypeError):
            run(session.add_items([user("dropped"), {"role": "user", "content": object()}]))
        assert contents(run(session.get_items())) == ["kept"]
    with TaverinSession("s", path) as session:
        assert contents(run(session.get_items())) == ["kept"]


def test_a_durable_session_reopens_with_its_items_and_never_reuses_a_popped_seq(path):
    with TaverinSession("s", path) as session:
        run(session.add_items([user("a"), user("b")]))
        assert run(session.pop_item()) == user("b")
    with TaverinSession("s", path) as session:
        assert contents(run(session.get_items())) == ["a"]
        run(session.add_items([user("c")]))
        assert contents(run(session.get_items())) == ["a", "c"]
    with taverin.open(path) as store:
        assert store.ids("session/s/", latest_only=False) == [
            "session/s/000000000000", "session/s/000000000001", "session/s/000000000002"]
        assert [json.loads(e.data["item"]) if not e.retracted else "retracted"
                for e in store.history("session/s/000000000001")] == [user("b"), "retracted"]


@pytest.mark.parametrize("first, second", [
    ("a", "a/b"), ("a", "ab"), ("a%2Fb", "a/b"), ("", "x"), ("user 1", "user-1"),
], ids=["slash", "longer", "escape-lookalike", "empty", "space"])
def test_sessions_in_one_file_are_separate_scopes(path, first, second):
    one, two = TaverinSession(first, path), TaverinSession(second, path)
    run(one.add_items([user("one")]))
    run(two.add_items([user("two"), user("two again")]))
    run(two.pop_item())
    assert contents(run(one.get_items())) == ["one"]
    assert contents(run(two.get_items())) == ["two"]
    run(one.clear_session())
    assert contents(run(two.get_items())) == ["two"]
    assert [hit.session_id for hit in run(one.search("two"))] == [second]
    one.close()
    two.close()
    with TaverinSession(first, path) as one, TaverinSession(second, path) as two:
        assert run(one.get_items()) == []
        run(one.erase_session())
        assert contents(run(two.get_items())) == ["two"]


def test_sessions_over_one_path_share_its_store_until_the_last_closes(path):
    first = TaverinSession("a", path)
    second = TaverinSession("a", path)
    run(first.add_items([user("from first")]))
    assert contents(run(second.get_items())) == ["from first"]
    first.close()
    with pytest.raises(RuntimeError, match="TaverinSession is closed"):
        run(first.add_items([]))
    run(second.add_items([user("from second")]))
    with pytest.raises(RuntimeError):  # the store has its one writer still
        taverin.open(path)
    second.close()
    second.close()
    with taverin.open(path, readonly=True) as store:
        assert len(store.ids("session/a/")) == 2


def test_pop_and_clear_retract_so_a_past_time_still_shows_the_items(path):
    with TaverinSession("s", path) as session:
        run(session.add_items([user("a"), user("b"), user("c")]))
        with taverin.open(path, readonly=True) as reader:
            all_three = reader.now()
        run(session.pop_item())
        with taverin.open(path, readonly=True) as reader:
            after_pop = reader.now()
        run(session.clear_session())
        assert run(session.get_items()) == []
        assert contents(run(session.get_items(as_of=all_three))) == ["a", "b", "c"]
        assert contents(run(session.get_items(2, as_of=after_pop))) == ["a", "b"]
        assert run(session.search("b")) == []
        assert [hit.item for hit in run(session.search("b", as_of=after_pop))] == [user("b")]
    with TaverinSession("s", path) as session:
        assert run(session.get_items()) == []
        assert contents(run(session.get_items(as_of=after_pop))) == ["a", "b"]


def test_erase_session_forgets_it_in_every_file_and_leaves_the_others(path):
    secret = "unforgettable-password-4711"
    with TaverinSession("gone", path) as gone, TaverinSession("kept", path) as kept:
        run(gone.add_items([user(f"my password is {secret}"), user("more")]))
        with taverin.open(path, readonly=True) as reader:
            before = reader.now()
        run(gone.pop_item())
        run(kept.add_items([user("stays")]))
        assert run(gone.erase_session()) == 3
        assert run(gone.get_items(as_of=before)) == []
        assert run(kept.search(secret)) == []
        run(gone.add_items([user("after")]))
        assert contents(run(gone.get_items())) == ["after"]
        assert contents(run(kept.get_items())) == ["stays"]
    for name in os.listdir(os.path.dirname(path)):
        with open(os.path.join(os.path.dirname(path), name), "rb") as file:
            assert secret.encode() not in file.read(), name


def test_a_killed_writer_loses_none_of_the_items_it_added(path):
    writer = textwrap.dedent(f"""
        import asyncio, sys
        from taverin.agents import TaverinSession
        session = TaverinSession("s", {path!r})
        for turn in range(5):
            asyncio.run(session.add_items([{{"role": "user", "content": f"turn {{turn}}"}}]))
        print("added", flush=True)
        sys.stdin.read()
    """)
    env = taverin_env()
    child = subprocess.Popen([sys.executable, "-c", writer], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "added\n"
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait()
    with TaverinSession("s", path) as session:
        assert contents(run(session.get_items())) == [f"turn {n}" for n in range(5)]


def test_search_ranks_the_items_of_every_session_or_of_one():
    session = TaverinSession("today")
    run(session.add_items([user("the cat sat"), {"type": "function_call_output",
                                                  "call_id": "c", "output": "cat cat cat"}]))
    hits = run(session.search("cat"))
    assert [hit.item.get("type", "message") for hit in hits] == ["function_call_output",
                                                                  "message"]
    assert hits[0].score > hits[1].score > 0
    assert run(session.search("cat", session_id="another")) == []
    assert run(session.search("role user content")) == []  # the JSON's keys are not its text
    with pytest.raises(TypeError, match="query must be a str"):
        run(session.search(None))


def test_runner_with_a_recall_tool_finds_an_earlier_session(path):
    with TaverinSession("monday", path) as monday:
        model = ScriptedModel([[assistant_message("Noted: the gate code is 2468.")]])
        agent = Agent(name="assistant", model=model)
        run(Runner.run(agent, "Remember that the gate code is 2468.", session=monday))
    with TaverinSession("tuesday", path) as tuesday:
        model = ScriptedModel([
            [function_call("recall", {"query": "gate code"}, call_id="call-1")],
            [assistant_message("The gate code is 2468.")],
        ])
        agent = Agent(name="assistant", model=model, tools=[tuesday.recall_tool(limit=2)])
        result = run(Runner.run(agent, "What was the gate code?", session=tuesday))
        assert result.final_output == "The gate code is 2468."
        (output,) = [item for item in model.calls[-1].input
                     if item.get("type") == "function_call_output"]
        recalled = json.loads(output["output"])
        # The question asked now is in this session, which the tool leaves to the agent.
        assert [(hit["session_id"], hit["role"], hit["text"]) for hit in recalled] == [
            ("monday", "assistant", "Noted: the gate code is 2468."),
            ("monday", "user", "Remember that the gate code is 2468.")]
        assert contents(run(tuesday.get_items(1))) == [
            [{"type": "output_text", "text": "The gate code is 2468.", "annotations": [],
              "logprobs": []}]]


def test_recall_tool_refuses_a_limit_or_size_below_one():
    session = TaverinSession("s")
    with pytest.raises(ValueError, match="limit and max_chars must be at least 1"):
        session.recall_tool(limit=0)
    with pytest.raises(ValueError, match="limit and max_chars must be at least 1"):
        session.recall_tool(max_chars=0)


def test_the_example_runs_offline_and_prints_what_it_says(tmp_path):
    example = os.path.join(os.path.dirname(__file__), "..", "examples", "agents_session.py")
    env = taverin_env()
    out = subprocess.run([sys.executable, example, str(tmp_path)], capture_output=True,
                         text=True, env=env, check=True).stdout.splitlines()
    assert out[1] == "tuesday: The gate code is 2468, as you told me on Monday."
    assert out[3] == "now: 3 items; before the pop: 4 items"
    assert out[5:] == ["erased monday: 2 versions", "search after: ['tuesday']"]
