"""The knowledge-graph profile end to end: the real MCP client over stdio, a server in a subprocess
on a durable memory, answering as the reference memory server does, and more."""

import json
import os
import subprocess
import sys

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import taverin
from taverin_mcp.knowledge_graph import PAGE_BYTES

pytestmark = pytest.mark.skipif(not hasattr(taverin, "open"),
                                reason="this build has no durable store (taverin.open)")


def server_environment():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


async def call_all(memory, calls):
    """(text, is_error) of each (tool, arguments) call, in one session; the tools listed first."""
    parameters = StdioServerParameters(
        command=sys.executable,
        args=["-m", "taverin_mcp", "--profile", "knowledge-graph", "--memory", str(memory)],
        env=server_environment())
    answers = []
    async with stdio_client(parameters) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            tools = (await session.list_tools()).tools
            for tool, arguments in calls:
                if callable(arguments):  # built from the answers so far
                    arguments = arguments(answers)
                result = await session.call_tool(tool, arguments)
                assert [content.type for content in result.content] == ["text"]
                answers.append((result.content[0].text, result.is_error))
    return tools, answers


def serve(memory, calls):
    return anyio.run(call_all, memory, calls)


def entity(name, kind="person", *observations):
    return {"name": name, "entityType": kind, "observations": list(observations)}


def relation(source, kind, target):
    return {"from": source, "to": target, "relationType": kind}


def graph(entities=(), relations=()):
    return {"entities": list(entities), "relations": list(relations)}


def created(*entities):
    return ("create_entities", {"entities": list(entities)})


def related(*relations):
    return ("create_relations", {"relations": list(relations)})


def opened(*names):
    return ("open_nodes", {"names": list(names)})


# Each case: the calls, then the answers of its last len(expected) calls, as JSON or as a message
# (True when the answer is an error). Cases use names of their own: they run in one memory.
CASES = {
    "duplicate names are skipped, in the store and within the batch": (
        [created(entity("dup-a", "person", "first")),
         created(entity("dup-a", "robot", "second"), entity("dup-b"), entity("dup-b", "robot")),
         opened("dup-a", "dup-b")],
        [[entity("dup-b")], graph([entity("dup-a", "person", "first"), entity("dup-b")])]),
    "relations are deduplicated": (
        [created(entity("rel-a"), entity("rel-b")),
         related(relation("rel-a", "knows", "rel-b"), relation("rel-a", "knows", "rel-b"),
                 relation("rel-b", "knows", "rel-a")),
         related(relation("rel-a", "knows", "rel-b"), relation("rel-a", "trusts", "rel-b"))],
        [[relation("rel-a", "knows", "rel-b"), relation("rel-b", "knows", "rel-a")],
         [relation("rel-a", "trusts", "rel-b")]]),
    "a relation to an unknown entity is refused and nothing of its batch is kept": (
        [created(entity("unk-a")),
         related(relation("unk-a", "self", "unk-a"), relation("unk-a", "knows", "unk-ghost")),
         opened("unk-a")],
        [("Entity with name unk-ghost not found", True), graph([entity("unk-a")])]),
    "observations to an unknown entity are refused and nothing of the batch is kept": (
        [created(entity("obs-a")),
         ("add_observations", {"observations": [
             {"entityName": "obs-a", "contents": ["x"]},
             {"entityName": "obs-ghost", "contents": ["y"]}]}),
         opened("obs-a")],
        [("Entity with name obs-ghost not found", True), graph([entity("obs-a")])]),
    "observations already held are skipped": (
        [created(entity("add-a", "person", "old")),
         ("add_observations", {"observations": [
             {"entityName": "add-a", "contents": ["old", "new", "new"]}]}),
         opened("add-a")],
        [[{"entityName": "add-a", "addedObservations": ["new"]}],
         graph([entity("add-a", "person", "old", "new")])]),
    "deleting an entity deletes the relations from and to it": (
        [created(entity("cas-a"), entity("cas-b"), entity("cas-c")),
         related(relation("cas-a", "knows", "cas-b"), relation("cas-b", "knows", "cas-c"),
                 relation("cas-c", "knows", "cas-a")),
         ("delete_entities", {"entityNames": ["cas-b"]}),
         ("delete_entities", {"entityNames": ["cas-c", "cas-ghost", "cas-b"]}),
         opened("cas-a", "cas-b", "cas-c")],
        [("Entities deleted successfully", False),
         ("Deleted 1 of 3 entities. Not found: cas-ghost, cas-b", False),
         graph([entity("cas-a")])]),
    "a deleted entity is gone for every tool until created again, without its relations": (
        [created(entity("re-a", "person", "old"), entity("re-b")),
         related(relation("re-a", "knows", "re-b")),
         ("delete_entities", {"entityNames": ["re-a"]}),
         ("add_observations", {"observations": [{"entityName": "re-a", "contents": ["x"]}]}),
         related(relation("re-b", "knows", "re-a")),
         created(entity("re-a", "robot")),
         opened("re-a", "re-b")],
        [("Entity with name re-a not found", True), ("Entity with name re-a not found", True),
         [entity("re-a", "robot")], graph([entity("re-a", "robot"), entity("re-b")])]),
    "deleting observations removes exactly the texts named": (
        [created(entity("del-a", "person", "plays chess", "plays chess daily", "Plays chess")),
         ("delete_observations", {"deletions": [
             {"entityName": "del-a", "observations": ["plays chess"]}]}),
         ("delete_observations", {"deletions": [
             {"entityName": "del-a", "observations": ["Plays chess", "never held"]},
             {"entityName": "del-ghost", "observations": ["x"]}]}),
         opened("del-a")],
        [("Observations deleted successfully", False),
         ("Deleted 1 of 3 observations. Entities not found: del-ghost", False),
         graph([entity("del-a", "person", "plays chess daily")])]),
    "deleting relations counts what matched": (
        [created(entity("dr-a"), entity("dr-b")),
         related(relation("dr-a", "knows", "dr-b"), relation("dr-b", "knows", "dr-a")),
         ("delete_relations", {"relations": [relation("dr-a", "knows", "dr-b")]}),
         ("delete_relations", {"relations": [relation("dr-b", "knows", "dr-a"),
                                             relation("dr-b", "likes", "dr-a")]}),
         opened("dr-a")],
        [("Relations deleted successfully", False),
         ("Deleted 1 of 2 relations. The rest matched nothing.", False), graph([entity("dr-a")])]),
    "search matches names, types and observations, with the relations touching them": (
        [created(entity("Zyxlander", "planet"), entity("moon-1", "quorbit"),
                 entity("moon-2", "moon", "circles Zyxlander every fortnightly cycle")),
         related(relation("moon-1", "circles", "moon-2")),
         ("search_nodes", {"query": "zyxlander"}),
         ("search_nodes", {"query": "quorbit"}),
         ("search_nodes", {"query": "fortnightly"})],
        [graph([entity("Zyxlander", "planet"),
                entity("moon-2", "moon", "circles Zyxlander every fortnightly cycle")],
               [relation("moon-1", "circles", "moon-2")]),
         graph([entity("moon-1", "quorbit")], [relation("moon-1", "circles", "moon-2")]),
         graph([entity("moon-2", "moon", "circles Zyxlander every fortnightly cycle")],
               [relation("moon-1", "circles", "moon-2")])]),
    "search ranks by BM25, then finds substrings as the reference does": (
        [created(entity("rank-weak", "fruit", "a kumquatberry among many other fruits here"),
                 entity("rank-strong", "fruit", "kumquatberry kumquatberry")),
         ("search_nodes", {"query": "kumquatberry"}),
         ("search_nodes", {"query": "QUATBER"})],
        [graph([entity("rank-strong", "fruit", "kumquatberry kumquatberry"),
                entity("rank-weak", "fruit", "a kumquatberry among many other fruits here")]),
         graph([entity("rank-strong", "fruit", "kumquatberry kumquatberry"),
                entity("rank-weak", "fruit", "a kumquatberry among many other fruits here")])]),
    "open_nodes gives each relation touching a named entity once, and skips unknown names": (
        [created(entity("on-a"), entity("on-b"), entity("on-c")),
         related(relation("on-a", "knows", "on-b"), relation("on-c", "knows", "on-a")),
         opened("on-b", "on-ghost", "on-a", "on-b")],
        [graph([entity("on-b"), entity("on-a")],
               [relation("on-a", "knows", "on-b"), relation("on-c", "knows", "on-a")])]),
    "names holding the id separators stay apart": (
        [created(entity("sep\x1fa"), entity("sep")),
         related(relation("sep\x1fa", "k", "sep"), relation("sep", "a\x1fk", "sep")),
         opened("sep")],
        [graph([entity("sep")], [relation("sep\x1fa", "k", "sep"),
                                 relation("sep", "a\x1fk", "sep")])]),
    "bad arguments are refused with what is wrong": (
        [("create_entities", {"entities": [{"name": "bad-a", "entityType": "x"}]}),
         ("read_graph", {"as_of": "yesterday"}),
         ("read_graph", {"cursor": "not-a-cursor"}),
         ("open_nodes", {"names": ["bad-a"], "asof": "2025-01-01"}),
         opened("bad-a")],
        [("create_entities: arguments.entities[0]: 'observations' is a required property", True),
         ("as_of: 'yesterday' is not an ISO 8601 date and time", True),
         ("cursor: not a cursor this tool gave (pass nextCursor as it came)", True),
         ("open_nodes: arguments: Additional properties are not allowed ('asof' was unexpected)",
          True),
         graph()]),
}


@pytest.fixture(scope="module")
def case_answers(tmp_path_factory):
    memory = tmp_path_factory.mktemp("kg") / "memory"
    calls = [call for steps, _ in CASES.values() for call in steps]
    tools, answers = serve(memory, calls)
    by_case, start = {}, 0
    for name, (steps, expected) in CASES.items():
        start += len(steps)
        by_case[name] = answers[start - len(expected):start]
    return tools, by_case


@pytest.mark.parametrize("case", CASES)
def test_answers_as_the_reference_does(case_answers, case):
    expected = [want if isinstance(want, tuple) else (json.dumps(want, indent=2), False)
                for want in CASES[case][1]]
    assert case_answers[1][case] == expected


ANNOTATIONS = {  # readOnly, destructive, idempotent; openWorld is false for all
    "create_entities": (False, False, False), "create_relations": (False, False, False),
    "add_observations": (False, False, False), "delete_entities": (False, True, True),
    "delete_observations": (False, True, True), "delete_relations": (False, True, True),
    "read_graph": (True, False, True), "search_nodes": (True, False, True),
    "open_nodes": (True, False, True),
}


def test_the_reference_tools_with_their_schemas_and_annotations(case_answers):
    tools = {tool.name: tool for tool in case_answers[0]}
    assert list(tools) == list(ANNOTATIONS)
    for name, (read_only, destructive, idempotent) in ANNOTATIONS.items():
        hints = tools[name].annotations
        assert (hints.read_only_hint, hints.destructive_hint, hints.idempotent_hint,
                hints.open_world_hint) == (read_only, destructive, idempotent, False), name
    assert tools["create_entities"].input_schema["properties"]["entities"]["items"][
        "required"] == ["name", "entityType", "observations"]
    assert tools["search_nodes"].input_schema["required"] == ["query"]
    assert set(tools["read_graph"].input_schema["properties"]) == {"as_of", "cursor", "limit"}


def all_pages(tool, arguments, between=None):
    """Calls that read every page of a read, the arguments of each next page taken from the
    answer before; between, when given, is called once after the first page."""
    def next_page(answers):
        last = next(json.loads(text) for text, _ in reversed(answers) if text.startswith("{"))
        cursor = last.get("nextCursor")
        return {**arguments, "cursor": cursor} if cursor else {**arguments, "limit": 1}

    return [(tool, arguments)] + ([between] if between else []) + [(tool, next_page)] * 40


def pages_read(answers):
    """The pages of a read up to its last (the one without nextCursor)."""
    pages = []
    for text, is_error in answers:
        assert not is_error, text
        pages.append(json.loads(text))
        if "nextCursor" not in pages[-1]:
            return pages
    raise AssertionError("the read did not end")


BIG = 120  # entities of about a kilobyte each: four or five pages of read_graph


def test_reads_come_in_pages_within_the_budget_each_item_once(tmp_path):
    entities = [entity(f"big-{n:03}", "note", f"searchable text {n} " + "x" * 1000)
                for n in range(BIG)]
    relations = [relation(f"big-{n:03}", "next", f"big-{n + 1:03}") for n in range(BIG - 1)]
    late = created(entity("big-late", "note", "searchable text written between pages"))
    setup = [("create_entities", {"entities": entities}),
             ("create_relations", {"relations": relations})]
    _, answers = serve(tmp_path / "memory", setup + all_pages("read_graph", {}, late)
                       + [("search_nodes", {"query": "searchable", "limit": 7})])
    texts = [text for text, _ in answers[3:]]
    pages = pages_read(answers[2:3] + answers[4:])
    assert 3 < len(pages) and all(len(text.encode()) <= PAGE_BYTES for text in texts)
    assert [item for page in pages for item in page["entities"]] == entities
    assert [item for page in pages for item in page["relations"]] == relations
    searched = json.loads(answers[-1][0])
    assert len(searched["entities"]) + len(searched["relations"]) == 7
    assert "nextCursor" in searched


def test_search_pages_follow_one_ranking_and_give_each_relation_once(tmp_path):
    entities = [entity(f"s{n}", "node", "wordy " * (n + 1)) for n in range(6)]
    relations = [relation("s0", "r", "s5"), relation("s5", "r", "s1"), relation("s2", "r", "s2")]
    setup = [("create_entities", {"entities": entities}),
             ("create_relations", {"relations": relations})]
    _, answers = serve(tmp_path / "memory",
                       setup + all_pages("search_nodes", {"query": "wordy", "limit": 2}))
    pages = pages_read(answers[2:])
    found = [item for page in pages for item in page["entities"]]
    assert [item["name"] for item in found] == ["s5", "s4", "s3", "s2", "s1", "s0"]
    assert sorted(map(json.dumps, [item for page in pages for item in page["relations"]])) == \
        sorted(map(json.dumps, relations))


def versions(memory, name):
    with taverin.open(memory, readonly=True) as core:
        return core.history(f"kg/entity/{name}")


def test_deletes_retract_and_as_of_reads_the_graph_as_it_was_after_a_restart(tmp_path):
    memory = tmp_path / "memory"
    serve(memory, [created(entity("Ada", "person", "writes notes"), entity("Bob")),
                   related(relation("Ada", "knows", "Bob")),
                   ("add_observations", {"observations": [
                       {"entityName": "Ada", "contents": ["reads maps"]}]}),
                   ("delete_observations", {"deletions": [
                       {"entityName": "Ada", "observations": ["writes notes"]}]}),
                   ("delete_entities", {"entityNames": ["Bob"]})])
    ada_versions = versions(memory, "Ada")
    assert [event.retracted for event in ada_versions] == [False, False, False]
    bob_created, bob_deleted = versions(memory, "Bob")
    assert bob_deleted.retracted
    moments = [bob_created.recorded_at, ada_versions[1].recorded_at,
               ada_versions[2].recorded_at, bob_deleted.recorded_at]
    _, answers = serve(memory, [("read_graph", {"as_of": moment.isoformat()})
                                for moment in moments]
                       + [("read_graph", {}),
                          ("search_nodes", {"query": "notes", "as_of": moments[1].isoformat()}),
                          ("search_nodes", {"query": "notes"})])
    ada = [entity("Ada", "person", *observations) for observations in
           [["writes notes"], ["writes notes", "reads maps"], ["reads maps"]]]
    both = relation("Ada", "knows", "Bob")
    assert [json.loads(text) for text, _ in answers] == [
        graph([ada[0], entity("Bob")]), graph([ada[1], entity("Bob")], [both]),
        graph([ada[2], entity("Bob")], [both]), graph([ada[2]]), graph([ada[2]]),
        graph([ada[1]], [both]), graph()]


MEMORY_JSONL = "\n".join([
    json.dumps({"type": "entity", "name": "Ada", "entityType": "person",
                "observations": ["writes notes", "reads maps"]}),
    json.dumps({"type": "entity", "name": "Bob", "entityType": "person", "observations": []}),
    json.dumps({"type": "entity", "name": "Ada", "entityType": "robot",
                "observations": ["reads maps", "likes tea"]}),
    "{not json",
    json.dumps({"type": "entity", "name": "Nameless"}),
    json.dumps(["an", "array"]),
    json.dumps({"type": "relation", "from": "Ada", "to": "Bob", "relationType": "knows"}),
    json.dumps({"type": "relation", "from": "Ada", "to": "Bob", "relationType": "knows"}),
    json.dumps({"type": "relation", "from": "Ada", "to": "Ghost", "relationType": "knows"}),
    "",
])


def import_jsonl(source, memory):
    return subprocess.run([sys.executable, "-m", "taverin_mcp", "import-memory-jsonl",
                           str(source), "--memory", str(memory)],
                          capture_output=True, text=True, env=server_environment(), timeout=120)


def test_import_of_a_memory_jsonl_and_a_second_run_adds_nothing(tmp_path):
    source, memory = tmp_path / "memory.jsonl", tmp_path / "memory"
    source.write_text(MEMORY_JSONL, encoding="utf-8")
    first = import_jsonl(source, memory)
    with taverin.open(memory, readonly=True) as core:
        stored = len(core.get_all_events())
    second = import_jsonl(source, memory)
    assert (first.returncode, first.stdout) == (0, (
        "taverin-mcp: imported 2 entities, 3 observations and 1 relations; skipped 4 lines\n"))
    assert (second.returncode, second.stdout) == (0, (
        "taverin-mcp: imported 0 entities, 0 observations and 0 relations; skipped 4 lines\n"))
    with taverin.open(memory, readonly=True) as core:
        assert len(core.get_all_events()) == stored
    _, [(text, _)] = serve(memory, [("read_graph", {})])
    assert json.loads(text) == graph(
        [entity("Ada", "person", "writes notes", "reads maps", "likes tea"), entity("Bob")],
        [relation("Ada", "knows", "Bob")])
    missing = import_jsonl(tmp_path / "absent.jsonl", memory)
    assert missing.returncode == 2 and missing.stderr.startswith(
        f"taverin-mcp: cannot read {tmp_path / 'absent.jsonl'}: ")
