"""The knowledge-graph profile: the nine tools of the MCP reference memory server (entities with
observations, and relations between them) over a durable taverin memory.

The tools keep the reference's names, input schemas, annotations and answers (the same
pretty-printed JSON text, the same messages), so a client switches by changing the command it
starts. Beyond the reference: search_nodes ranks by BM25, the reads take `as_of` and answer a page
at a time within PAGE_BYTES, and deletes retract, so the graph as it was stays readable.

How the graph is stored, all under the scope "kg/":
- An entity is one version of `kg/entity/<name>`: its type is the entity type, its data the name
  under "name" and each observation under "observation.<n>" (n from 0, in the order added). One
  version per entity makes the entity one document for BM25 (its name, type and observations
  together) and one read for open_nodes; observations are separate data values, not one JSON
  list, so each is indexed as the text it is and deleted by exact equality. add_observations and
  delete_observations write the entity's next version; delete_entities retracts it.
- A relation is one version of `kg/relation/<from>\\x1f<relationType>\\x1f<to>`, its data
  "from", "relationType" and "to": the same triple is the same id, so relations are deduplicated
  by the store, and `kg/relation/<from>\\x1f` scopes the relations leaving an entity. \\x1f (unit
  separator) and \\x1e (its escape) are escaped in each part, so any name makes a distinct id.
"""

import base64
import binascii
import datetime as dt
import json
import sys
import threading

import taverin

ENTITY = "kg/entity/"
RELATION = "kg/relation/"
SEPARATOR = "\x1f"
ESCAPE = "\x1e"
OBSERVATION = "observation."
# An answer's text stays under this many bytes (about 8,000 tokens), far below the limits MCP
# clients put on a tool's answer, unless a single entity or relation is larger on its own.
PAGE_BYTES = 32_000
BATCH = 1000  # ids and hits fetched from the store at a time
SEARCH_QUERY_MAX_LENGTH = 2048
ALL_TIME = taverin.TimeWindow(dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc),
                              dt.datetime(9999, 12, 31, tzinfo=dt.timezone.utc))

INSTRUCTIONS = (
    "A knowledge graph memory: entities (a name, a type and observations) and relations between "
    "them, in active voice. read_graph, search_nodes and open_nodes answer a page at a time: "
    "when more remain the answer holds \"nextCursor\"; call the tool again with the same "
    "arguments and cursor set to it. as_of (ISO 8601) reads the graph as it was then; deletes "
    "keep what was deleted readable that way.")


def escaped(part):
    return part.replace(ESCAPE, ESCAPE + ESCAPE).replace(SEPARATOR, ESCAPE + SEPARATOR)


def entity_id(name):
    return ENTITY + name


def relation_id(relation):
    return RELATION + SEPARATOR.join(
        escaped(relation[key]) for key in ("from", "relationType", "to"))


def relation_key(relation):
    return relation["from"], relation["relationType"], relation["to"]


def entity_data(name, observations):
    return {"name": name, **{f"{OBSERVATION}{n}": text for n, text in enumerate(observations)}}


def entity_of(event):
    """The reference's entity object of a stored entity version."""
    numbered = sorted((int(key[len(OBSERVATION):]), text) for key, text in event.data.items()
                      if key.startswith(OBSERVATION))
    return {"name": event.data["name"], "entityType": event.type,
            "observations": [text for _, text in numbered]}


def relation_of(event):
    return {"from": event.data["from"], "to": event.data["to"],
            "relationType": event.data["relationType"]}


def text_of(answer):
    """The answer as the reference writes it: JSON.stringify(answer, null, 2)."""
    return json.dumps(answer, indent=2, ensure_ascii=False)


def item_bytes(item):
    """What item adds to a page's text: its lines indented two levels, and the comma after it."""
    text = text_of(item)
    return len(text.encode("utf-8")) + 4 * (text.count("\n") + 1) + 2


class ToolError(Exception):
    """A refused call: its message is the answer's text."""


def parse_instant(name, text):
    """An aware UTC datetime of ISO 8601 text; a time without an offset is UTC."""
    try:
        moment = dt.datetime.fromisoformat(text)
    except ValueError:
        raise ToolError(f"{name}: {text!r} is not an ISO 8601 date and time")
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=dt.timezone.utc)
    return moment.astimezone(dt.timezone.utc)


def encode_cursor(as_of, position):
    state = json.dumps({"as_of": as_of.isoformat(), "at": position}, separators=(",", ":"))
    return base64.urlsafe_b64encode(state.encode()).decode().rstrip("=")


def decode_cursor(text, shape):
    """(as_of, position) of a cursor a page gave; position matches shape (a list of types)."""
    try:
        state = json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))
        as_of = parse_instant("cursor", state["as_of"])
        position = state["at"]
        if len(position) != len(shape) or not all(
                type(value) is kind and (kind is str or value >= 0)
                for value, kind in zip(position, shape)):
            raise ValueError
    except (ValueError, TypeError, KeyError, ToolError, binascii.Error):
        raise ToolError("cursor: not a cursor this tool gave (pass nextCursor as it came)")
    return as_of, position


class Page:
    """The entities and relations of one answer: at most limit items, and within PAGE_BYTES unless
    its first item alone is larger."""

    FRAME = len(text_of({"entities": [], "relations": [], "nextCursor": "x" * 96}))

    def __init__(self, limit):
        self.limit = limit
        self.graph = {"entities": [], "relations": []}
        self.count = 0
        self.used = self.FRAME

    def add(self, kind, item):
        size = item_bytes(item)
        if self.count and (self.count == self.limit or self.used + size > PAGE_BYTES):
            return False
        self.graph[kind].append(item)
        self.count += 1
        self.used += size
        return True

    def fill(self, stream, as_of):
        """The answer: items of stream, (position, kind, item) triples, while they fit; with
        nextCursor (the position of the first left out) when one does not."""
        for position, kind, item in stream:
            if not self.add(kind, item):
                return {**self.graph, "nextCursor": encode_cursor(as_of, position)}
        return self.graph


TOOL_COMMON = {"openWorldHint": False}
ENTITY_SCHEMA = {
    "type": "object",
    "properties": {
        "name": {"type": "string", "description": "The name of the entity"},
        "entityType": {"type": "string", "description": "The type of the entity"},
        "observations": {"type": "array", "items": {"type": "string"},
                         "description": "An array of observation contents associated with the "
                                        "entity"},
    },
    "required": ["name", "entityType", "observations"],
}
RELATION_SCHEMA = {
    "type": "object",
    "properties": {
        "from": {"type": "string",
                 "description": "The name of the entity where the relation starts"},
        "to": {"type": "string", "description": "The name of the entity where the relation ends"},
        "relationType": {"type": "string", "description": "The type of the relation"},
    },
    "required": ["from", "to", "relationType"],
}
READ_OPTIONS = {
    "as_of": {"type": "string",
              "description": "Read the graph as it was at this time (ISO 8601; UTC unless it "
                             "says otherwise); now unless given"},
    "cursor": {"type": "string",
               "description": "The nextCursor of the previous page, to read the next one (with "
                              "the same other arguments)"},
    "limit": {"type": "integer", "minimum": 1,
              "description": "Most entities and relations in one page (a page also stays under "
                             f"{PAGE_BYTES} bytes)"},
}


def tool(name, title, description, properties, required, *, read_only, destructive):
    return {
        "name": name, "title": title, "description": description,
        "inputSchema": {"type": "object", "properties": properties, "required": required,
                        "additionalProperties": False},
        "annotations": {"readOnlyHint": read_only, "destructiveHint": destructive,
                        "idempotentHint": read_only or destructive, **TOOL_COMMON},
    }


TOOLS = [
    tool("create_entities", "Create Entities",
         "Create multiple new entities in the knowledge graph",
         {"entities": {"type": "array", "items": ENTITY_SCHEMA}}, ["entities"],
         read_only=False, destructive=False),
    tool("create_relations", "Create Relations",
         "Create multiple new relations between entities in the knowledge graph. Relations "
         "should be in active voice",
         {"relations": {"type": "array", "items": RELATION_SCHEMA}}, ["relations"],
         read_only=False, destructive=False),
    tool("add_observations", "Add Observations",
         "Add new observations to existing entities in the knowledge graph",
         {"observations": {"type": "array", "items": {
             "type": "object",
             "properties": {
                 "entityName": {"type": "string",
                                "description": "The name of the entity to add the observations "
                                               "to"},
                 "contents": {"type": "array", "items": {"type": "string"},
                              "description": "An array of observation contents to add"},
             },
             "required": ["entityName", "contents"]}}},
         ["observations"], read_only=False, destructive=False),
    tool("delete_entities", "Delete Entities",
         "Delete multiple entities and their associated relations from the knowledge graph",
         {"entityNames": {"type": "array", "items": {"type": "string"},
                          "description": "An array of entity names to delete"}},
         ["entityNames"], read_only=False, destructive=True),
    tool("delete_observations", "Delete Observations",
         "Delete specific observations from entities in the knowledge graph",
         {"deletions": {"type": "array", "items": {
             "type": "object",
             "properties": {
                 "entityName": {"type": "string",
                                "description": "The name of the entity containing the "
                                               "observations"},
                 "observations": {"type": "array", "items": {"type": "string"},
                                  "description": "An array of observations to delete"},
             },
             "required": ["entityName", "observations"]}}},
         ["deletions"], read_only=False, destructive=True),
    tool("delete_relations", "Delete Relations",
         "Delete multiple relations from the knowledge graph",
         {"relations": {"type": "array", "items": RELATION_SCHEMA,
                        "description": "An array of relations to delete"}},
         ["relations"], read_only=False, destructive=True),
    tool("read_graph", "Read Graph", "Read the entire knowledge graph", dict(READ_OPTIONS), [],
         read_only=True, destructive=False),
    tool("search_nodes", "Search Nodes", "Search for nodes in the knowledge graph based on a query",
         {"query": {"type": "string", "maxLength": SEARCH_QUERY_MAX_LENGTH,
                    "description": "The search query to match against entity names, types, and "
                                   "observation content"}, **READ_OPTIONS},
         ["query"], read_only=True, destructive=False),
    tool("open_nodes", "Open Nodes", "Open specific nodes in the knowledge graph by their names",
         {"names": {"type": "array", "items": {"type": "string"},
                    "description": "An array of entity names to retrieve"}, **READ_OPTIONS},
         ["names"], read_only=True, destructive=False),
]


class KnowledgeGraph:
    """The nine tools over a store. Calls are serialised: a tool reads, decides and writes with no
    other call in between, as the reference's mutation queue does."""

    def __init__(self, core):
        self.core = core
        self.lock = threading.Lock()
        self.validators = {}

    # Reading the store.

    def entity(self, name, as_of=None):
        event = self.core.get(entity_id(name), as_of=as_of)
        return None if event is None else entity_of(event)

    def scope_ids(self, prefix, as_of, offset=0):
        """The current ids of a scope from offset on, fetched BATCH at a time."""
        while True:
            batch = self.core.ids(prefix, as_of=as_of, limit=BATCH, offset=offset)
            yield from batch
            if len(batch) < BATCH:
                return
            offset += len(batch)

    def hits(self, query, as_of, **filters):
        """The ids of every hit of a search, best first."""
        offset = 0
        while True:
            batch = self.core.search(query, as_of=as_of, limit=BATCH, offset=offset, **filters)
            yield from (hit.event.id for hit in batch)
            if len(batch) < BATCH:
                return
            offset += len(batch)

    def relations_touching(self, name, as_of):
        """The current relations from or to the entity name, in id order."""
        leaving = set(self.scope_ids(RELATION + escaped(name) + SEPARATOR, as_of))
        arriving = set(self.hits(None, as_of, prefix=RELATION, where={"to": name}))
        return [relation_of(self.core.get(rid, as_of=as_of))
                for rid in sorted(leaving | arriving, key=str.encode)]

    def matching_names(self, query, as_of):
        """Entities matching query: those BM25 finds, best first, then those holding query as a
        case-insensitive substring of their name, type or an observation (as the reference
        matches), in id order."""
        found = [rid[len(ENTITY):] for rid in self.hits(query, as_of, prefix=ENTITY)]
        needle, ranked = query.lower(), set(found)
        held = (entity_of(event) for event in self.core.query_range(
            ALL_TIME, as_of=as_of, latest_only=True, prefix=ENTITY))
        substrings = [entity["name"] for entity in held if entity["name"] not in ranked and any(
            needle in text.lower()
            for text in [entity["name"], entity["entityType"], *entity["observations"]])]
        return found + sorted(substrings, key=str.encode)

    # Paging.

    def read_options(self, arguments, shape):
        """(as_of, start position, page) of a read's arguments; the cursor's as_of holds the pages
        of one read to the graph its first page saw."""
        page = Page(arguments.get("limit", 0))
        if "cursor" in arguments:
            as_of, position = decode_cursor(arguments["cursor"], shape)
            return as_of, position, page
        if "as_of" in arguments:
            return parse_instant("as_of", arguments["as_of"]), None, page
        return self.core.now(), None, page

    def graph_stream(self, as_of, section, offset):
        """The whole graph from a position: entities in name order, then relations."""
        if section == "entities":
            for number, eid in enumerate(self.scope_ids(ENTITY, as_of, offset), offset):
                yield ["entities", number], "entities", entity_of(self.core.get(eid, as_of=as_of))
            offset = 0
        for number, rid in enumerate(self.scope_ids(RELATION, as_of, offset), offset):
            yield ["relations", number], "relations", relation_of(self.core.get(rid, as_of=as_of))

    def nodes_stream(self, names, as_of, start, item):
        """Each named entity followed by the relations touching it that touch no entity before it
        in names, from position [start, item] (item 0 is the entity, then its relations)."""
        rank = {name: number for number, name in enumerate(names)}
        for number in range(start, len(names)):
            group = [("entities", self.entity(names[number], as_of))]
            group += [("relations", relation) for relation in
                      self.relations_touching(names[number], as_of)
                      if min(rank.get(relation["from"], number),
                             rank.get(relation["to"], number)) == number]
            for index in range(item if number == start else 0, len(group)):
                yield [number, index], *group[index]

    def nodes_page(self, names, arguments):
        as_of, position, page = self.read_options(arguments, [int, int])
        names = [name for name in dict.fromkeys(names(as_of))
                 if self.core.get(entity_id(name), as_of=as_of) is not None]
        start, item = position or (0, 0)
        return page.fill(self.nodes_stream(names, as_of, start, item), as_of)

    # The tools.

    def create_entities(self, arguments):
        created, names = [], set()
        for entity in arguments["entities"]:
            name = entity["name"]
            if name in names or self.core.get(entity_id(name)) is not None:
                continue
            names.add(name)
            created.append({"name": name, "entityType": entity["entityType"],
                            "observations": list(entity["observations"])})
        for entity in created:
            self.write_entity(entity)
        return text_of(created)

    def create_relations(self, arguments):
        relations = [{key: relation[key] for key in ("from", "to", "relationType")}
                     for relation in arguments["relations"]]
        for relation in relations:
            for end in ("from", "to"):
                if self.core.get(entity_id(relation[end])) is None:
                    raise ToolError(f"Entity with name {relation[end]} not found")
        created, keys = [], set()
        for relation in relations:
            if relation_key(relation) in keys or self.core.get(relation_id(relation)) is not None:
                continue
            keys.add(relation_key(relation))
            created.append(relation)
        for relation in created:
            self.core.record(relation_id(relation), type=relation["relationType"],
                             data=dict(relation))
        return text_of(created)

    def add_observations(self, arguments):
        entities = {}
        for request in arguments["observations"]:
            name = request["entityName"]
            if name not in entities:
                entities[name] = self.entity(name)
                if entities[name] is None:
                    raise ToolError(f"Entity with name {name} not found")
        results, changed = [], {}
        for request in arguments["observations"]:
            entity = entities[request["entityName"]]
            added = [text for text in dict.fromkeys(request["contents"])
                     if text not in entity["observations"]]
            entity["observations"] += added
            if added:
                changed[entity["name"]] = entity
            results.append({"entityName": request["entityName"], "addedObservations": added})
        for entity in changed.values():
            self.write_entity(entity)
        return text_of(results)

    def write_entity(self, entity):
        self.core.record(entity_id(entity["name"]), type=entity["entityType"],
                         data=entity_data(entity["name"], entity["observations"]))

    def delete_entities(self, arguments):
        names = arguments["entityNames"]
        present = [name for name in dict.fromkeys(names)
                   if self.core.get(entity_id(name)) is not None]
        for name in present:
            for relation in self.relations_touching(name, None):
                self.core.retract(relation_id(relation))
            self.core.retract(entity_id(name))
        deleted = [name for name in names if name in present]
        not_found = [name for name in names if name not in present]
        if not not_found:
            return "Entities deleted successfully"
        return (f"Deleted {len(deleted)} of {len(names)} entities. "
                f"Not found: {', '.join(not_found)}")

    def delete_observations(self, arguments):
        deleted_count, missing, requested = 0, [], 0
        for deletion in arguments["deletions"]:
            requested += len(deletion["observations"])
            entity = self.entity(deletion["entityName"])
            if entity is None:
                missing.append(deletion["entityName"])
                continue
            kept = [text for text in entity["observations"]
                    if text not in deletion["observations"]]
            if len(kept) < len(entity["observations"]):
                deleted_count += len(entity["observations"]) - len(kept)
                self.write_entity({**entity, "observations": kept})
        if deleted_count == requested:
            return "Observations deleted successfully"
        message = f"Deleted {deleted_count} of {requested} observations."
        return message + (f" Entities not found: {', '.join(missing)}" if missing else "")

    def delete_relations(self, arguments):
        relations = arguments["relations"]
        deleted = 0
        for key in dict.fromkeys(relation_key(relation) for relation in relations):
            rid = relation_id(dict(zip(("from", "relationType", "to"), key)))
            if self.core.get(rid) is not None:
                self.core.retract(rid)
                deleted += 1
        if deleted == len(relations):
            return "Relations deleted successfully"
        return f"Deleted {deleted} of {len(relations)} relations. The rest matched nothing."

    def read_graph(self, arguments):
        as_of, position, page = self.read_options(arguments, [str, int])
        section, offset = position or ("entities", 0)
        if section not in ("entities", "relations"):
            raise ToolError("cursor: not a cursor this tool gave (pass nextCursor as it came)")
        return text_of(page.fill(self.graph_stream(as_of, section, offset), as_of))

    def search_nodes(self, arguments):
        query = arguments["query"]
        return text_of(self.nodes_page(lambda as_of: self.matching_names(query, as_of),
                                       arguments))

    def open_nodes(self, arguments):
        return text_of(self.nodes_page(lambda as_of: arguments["names"], arguments))

    # Dispatch.

    def validator(self, name):
        if name not in self.validators:
            import jsonschema

            schema = next(spec["inputSchema"] for spec in TOOLS if spec["name"] == name)
            self.validators[name] = jsonschema.Draft7Validator(schema)
        return self.validators[name]

    def call(self, name, arguments):
        """(text, is_error) of a tool call."""
        if name not in TOOL_NAMES:
            return f"Unknown tool: {name}", True
        import jsonschema

        error = jsonschema.exceptions.best_match(self.validator(name).iter_errors(arguments))
        if error is not None:
            where = "".join(f"[{part}]" if isinstance(part, int) else f".{part}"
                            for part in error.absolute_path)
            return f"{name}: arguments{where}: {error.message}", True
        try:
            with self.lock:
                return getattr(self, name)(arguments), False
        except ToolError as refused:
            return str(refused), True
        except (ValueError, KeyError, TypeError) as refused:  # the store's own message
            return f"{name}: {refused}", True


TOOL_NAMES = {spec["name"] for spec in TOOLS}


def build_server(core):
    """A low-level MCP server of the nine tools over core."""
    import anyio.to_thread
    from mcp import types
    from mcp.server.lowlevel import Server

    from taverin_mcp.server import NAME, bounded_answer

    graph = KnowledgeGraph(core)
    tools = [types.Tool.model_validate(spec) for spec in TOOLS]

    async def list_tools(ctx, params):
        return types.ListToolsResult(tools=tools)

    async def call_tool(ctx, params):
        text, is_error = await anyio.to_thread.run_sync(graph.call, params.name,
                                                        params.arguments or {})
        bounded = bounded_answer(params.name, text)
        return types.CallToolResult(content=[types.TextContent(type="text", text=bounded)],
                                    is_error=is_error or bounded is not text)

    return Server(NAME, version=taverin.__version__, instructions=INSTRUCTIONS,
                  on_list_tools=list_tools, on_call_tool=call_tool)


def import_memory_jsonl(core, lines):
    """Adds what a reference memory.jsonl holds and the store lacks: its entities (an entity
    already held gains the observations it lacks), then its relations. Lines that are not an
    entity or relation object are skipped, as the reference skips them, and so are relations
    whose ends are not both entities, which create_relations would refuse. Returns the counts."""
    graph = KnowledgeGraph(core)
    counts = {"entities": 0, "observations": 0, "relations": 0, "skipped": 0}
    relations = []
    for line in lines:
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except ValueError:
            record = None
        kind = record.get("type") if isinstance(record, dict) else None
        fields = {"entity": ENTITY_SCHEMA, "relation": RELATION_SCHEMA}.get(kind)
        if fields is None or not valid(fields, record):
            counts["skipped"] += 1
        elif kind == "relation":
            relations.append(record)
        else:
            counts["observations"] += merge_entity(graph, record, counts)
    for relation in relations:
        try:
            answer = graph.create_relations({"relations": [relation]})
            counts["relations"] += len(json.loads(answer))
        except ToolError:
            counts["skipped"] += 1
    return counts


def valid(schema, record):
    import jsonschema

    return jsonschema.Draft7Validator(schema).is_valid(record)


def merge_entity(graph, record, counts):
    """Adds record's entity, or its missing observations; returns how many observations it added."""
    held = graph.entity(record["name"])
    if held is None:
        graph.create_entities({"entities": [record]})
        counts["entities"] += 1
        return len(record["observations"])
    added = [text for text in dict.fromkeys(record["observations"])
             if text not in held["observations"]]
    if added:
        graph.write_entity({**held, "observations": held["observations"] + added})
    return len(added)


def import_main(argv):
    """taverin-mcp import-memory-jsonl PATH --memory STORE: returns the exit status."""
    import argparse

    parser = argparse.ArgumentParser(
        prog="taverin-mcp import-memory-jsonl",
        description="Import a memory.jsonl of the reference memory server into a durable "
                    "taverin memory for --profile knowledge-graph; a second run adds nothing.")
    parser.add_argument("path", metavar="PATH", help="the memory.jsonl to import")
    parser.add_argument("--memory", required=True, metavar="STORE",
                        help="the durable memory to import into (created when missing)")
    arguments = parser.parse_args(argv)
    try:
        with open(arguments.path, encoding="utf-8") as source:
            lines = source.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        print(f"taverin-mcp: cannot read {arguments.path}: {error}", file=sys.stderr)
        return 2
    try:
        core = taverin.open(arguments.memory, sync="normal")
    except Exception as error:  # the store's own message says what is wrong
        print(f"taverin-mcp: cannot open the memory at {arguments.memory}: {error}",
              file=sys.stderr)
        return 2
    with core:
        counts = import_memory_jsonl(core, lines)
    print(f"taverin-mcp: imported {counts['entities']} entities, {counts['observations']} "
          f"observations and {counts['relations']} relations; skipped {counts['skipped']} lines")
    return 0
