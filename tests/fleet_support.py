"""What the fleet tests share: the store's own answers to the dataset's questions, and the engines'
answers in one comparable shape."""

import collections
import datetime as dt

import taverin

UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
MICROSECOND = dt.timedelta(microseconds=1)


def microseconds(value):
    return (value - EPOCH) // MICROSECOND


def ticks_to_microseconds(ticks):
    """Truncated toward zero, as the store turns ticks into datetimes."""
    return -(-ticks // 10) if ticks < 0 else ticks // 10


def as_ticks(value):
    return None if value is None else microseconds(value) * 10


def event_key(agent, event):
    return (agent, event.id, event.branch_id, event.type, microseconds(event.recorded_at),
            microseconds(event.valid_from), microseconds(event.valid_to))


def row_key(row):
    """row: (agent, id, branch_id, type, recorded_at_ticks, valid_from_ticks, valid_to_ticks, ...)"""
    agent, ident, branch, kind, recorded, start, end = row[:7]
    return (str(agent), ident, branch, kind, ticks_to_microseconds(recorded),
            ticks_to_microseconds(start), ticks_to_microseconds(end))


def as_multiset(keys):
    return collections.Counter(keys)


def store_answers(cores, as_of, window):
    """The questions answered by each agent's own store: beliefs per id as of a time, versions
    overlapping a window (all and latest only), and belief counts per agent and type."""
    beliefs, overlapping, latest, counts = [], [], [], collections.Counter()
    span = taverin.TimeWindow(*window)
    for agent, core in cores.items():
        for ident in sorted({event.id for event in core.get_all_events()}):
            event = core.get(ident, as_of=as_of)
            if event is not None:
                beliefs.append(event_key(agent, event))
                counts[(agent, event.type)] += 1
        overlapping += [event_key(agent, e) for e in core.query_range(span, as_of=as_of)]
        latest += [event_key(agent, e)
                   for e in core.query_range(span, as_of=as_of, latest_only=True)]
    return {"beliefs": as_multiset(beliefs), "overlapping": as_multiset(overlapping),
            "latest": as_multiset(latest), "counts": counts}


def engine_answers(run, as_of, window):
    """The same questions through run(kind, **arguments) -> list of row tuples in the key
    columns' order (counts: agent, type, events)."""
    from taverin_fleet import queries

    limit = queries.END_OF_TIME if as_of is None else as_ticks(as_of)
    start, end = as_ticks(window[0]), as_ticks(window[1])
    return {
        "beliefs": as_multiset(map(row_key, run("as_of", as_of=limit))),
        "overlapping": as_multiset(map(row_key, run("window", start=start, end=end, as_of=limit))),
        "latest": as_multiset(map(row_key, run("window", start=start, end=end, as_of=limit,
                                               latest_only=True))),
        "counts": collections.Counter({(str(a), t): n for a, t, n in run("counts", as_of=limit)}),
    }


SQL = {"as_of": "as_of_sql", "window": "window_sql", "counts": "counts_sql"}
PANDAS = {"as_of": "as_of_pandas", "window": "window_pandas", "counts": "counts_pandas"}


def duckdb_runner(dataset):
    import duckdb

    from taverin_fleet import queries

    connection = duckdb.connect()
    queries.duckdb_views(connection, dataset)
    return lambda kind, **arguments: connection.execute(
        getattr(queries, SQL[kind])(**arguments)).fetchall()


def pandas_runner(dataset):
    from taverin_fleet import queries

    versions, states = queries.read_pandas(dataset)
    return lambda kind, **arguments: list(
        getattr(queries, PANDAS[kind])(versions, states, **arguments).itertuples(index=False))


def spark_runner(spark, dataset):
    from taverin_fleet import queries

    queries.spark_views(spark, dataset)
    return lambda kind, **arguments: [
        tuple(row) for row in spark.sql(getattr(queries, SQL[kind])(**arguments)).collect()]


# Stores that retract and erase, for the tests of forgetting.

MARKER = "q7-forget-marker"


def told(core):
    """Versions the retractions below end, on main and on a branch over main's."""
    for ident, branch in [("door", "main"), ("order", "main"), ("order", "plan"),
                          ("back", "main"), ("kept", "main")]:
        event = taverin.TemporalEvent(id=ident, valid_from=EPOCH, valid_to=EPOCH,
                                      recorded_at=core.now(), type=ident, branch_id=branch)
        (core.add_event if branch == "main" else core.add_projection)(event)


def retracted(core):
    """Retractions of what told told: on main, on the branch (which hides main's version from
    reads of every branch), one told again after it, and one told and retracted at once."""
    core.retract("door")
    core.retract("order", branch_id="plan")
    core.retract("back")
    for ident in ("back", "brief"):
        core.add_event(taverin.TemporalEvent(id=ident, valid_from=EPOCH, valid_to=EPOCH,
                                             recorded_at=core.now(), type=ident))
    core.retract("brief")


def erasable(core):
    """Versions on three days at fixed times: the first day's file will hold erased and kept
    rows, the second's erased rows alone, the third's kept rows alone. MARKER is in the erased
    ids, a type and data values."""
    day = 86_400

    def version(ident, seconds, **fields):
        moment = EPOCH + dt.timedelta(days=19_723, seconds=seconds)  # 2024-01-01
        return taverin.TemporalEvent(id=ident, valid_from=moment, valid_to=moment,
                                     recorded_at=moment, **fields)

    core.add_events([
        version("keep-1", 60, data={"n": "1"}),
        version(f"{MARKER}-a", 61, type=MARKER, data={"note": MARKER}),
        version(f"user/{MARKER}", day + 5, data={"k": MARKER}),
        version(f"{MARKER}-a", day + 6, branch_id="plan"),
        version("keep-2", 2 * day + 5, causal_links=["keep-1"])])


def erase_and_add(core):
    """Erases what erasable marked, by id and by prefix, then adds a version on a fourth day."""
    assert core.erase([f"user/{MARKER}"], prefix=MARKER) == 3
    moment = EPOCH + dt.timedelta(days=19_726)
    core.add_event(taverin.TemporalEvent(id="later", valid_from=moment, valid_to=moment,
                                         recorded_at=moment))
