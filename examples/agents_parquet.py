"""Many agents' memories, queried together: each delivery robot writes its memory to one Parquet
file, and DuckDB answers questions across all of them.

    python examples/agents_parquet.py [folder]

Needs pyarrow and duckdb (pip install 'taverin[arrow]').
"""

from __future__ import annotations

import datetime as dt
import os
import sys
import tempfile

import duckdb
import pyarrow.parquet as pq

import taverin

UTC = dt.timezone.utc
MORNING = dt.datetime(2025, 6, 2, 9, 0, tzinfo=UTC)


def minutes(n: float) -> dt.datetime:
    return MORNING + dt.timedelta(minutes=n)


def robot_memory(robot: int) -> taverin.TemporalCore:
    """One robot's morning: deliveries, door sightings (one corrected), a refuted forecast."""
    memory = taverin.TemporalCore()
    for stop in range(3):
        start = 10 * stop + robot
        order = f"order-{robot}-{stop}"
        door = f"door-{robot}-{stop}"
        memory.add_event(taverin.TemporalEvent(
            id=order, valid_from=minutes(start), valid_to=minutes(start + 1),
            recorded_at=minutes(start + 1), type="order", data={"parcel": f"P-{robot}{stop}"}))
        memory.add_event(taverin.TemporalEvent(
            id=door, valid_from=minutes(start + 4), valid_to=minutes(start + 5),
            recorded_at=minutes(start + 5), type="door", data={"door": "closed"},
            causal_links=[order]))
        if (robot + stop) % 2 == 0:  # the camera log is re-read later: the door was open
            memory.add_event(taverin.TemporalEvent(
                id=door, valid_from=minutes(start + 4), valid_to=minutes(start + 5),
                recorded_at=minutes(start + 30), type="door", data={"door": "open"},
                causal_links=[order]))
    memory.add_projection(taverin.TemporalEvent(
        id=f"back-{robot}", valid_from=minutes(40), valid_to=minutes(41), recorded_at=minutes(25),
        type="arrival", branch_id="eta-forecast", confidence=0.7))
    memory.refute_branch("eta-forecast")
    return memory


def write_memories(folder: str, robots: int) -> tuple[list[str], list[str]]:
    """One Parquet file per robot, and the names of the branches any robot refuted. The export
    keeps every version on every branch; which branches are refuted is the store's own state."""
    paths, refuted = [], set()
    for robot in range(robots):
        memory = robot_memory(robot)
        path = os.path.join(folder, f"robot-{robot}.parquet")
        pq.write_table(memory.to_arrow(), path)
        paths.append(path)
        refuted.update(memory.get_refuted_branches())
    return paths, sorted(refuted)


# The latest version of each event per robot, as of a transaction time, refuted branches left out.
LATEST = """
    SELECT *, regexp_extract(filename, 'robot-[0-9]+') AS robot
    FROM read_parquet($files, filename = true)
    WHERE recorded_at <= $as_of AND branch_id <> ALL($refuted)
    QUALIFY row_number() OVER (
        PARTITION BY filename, id ORDER BY recorded_at DESC) = 1
"""


def doors_seen(connection: duckdb.DuckDBPyConnection, files: list[str], refuted: list[str],
               as_of: dt.datetime) -> list[tuple[str, str, int]]:
    """How many doors each robot believed closed and open, as of a transaction time."""
    query = f"""
        SELECT robot, data['door'] AS door, count(*) AS doors
        FROM ({LATEST}) WHERE type = 'door'
        GROUP BY ALL ORDER BY robot, door"""
    parameters = {"files": files, "as_of": as_of, "refuted": refuted}
    return connection.execute(query, parameters).fetchall()


def main() -> None:
    folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="taverin-agents-")
    os.makedirs(folder, exist_ok=True)
    files, refuted = write_memories(folder, robots=4)
    print(f"wrote {len(files)} memories to {folder}")
    connection = duckdb.connect()
    rows = connection.execute(
        "SELECT count(*), count(DISTINCT id) FROM read_parquet($files)", {"files": files}
    ).fetchone() or (0, 0)
    print(f"{rows[0]} event versions of {rows[1]} events in all")
    for label, as_of in (("as of 09:20", minutes(20)), ("now", minutes(120))):
        print(f"doors per robot {label}:")
        for robot, door, count in doors_seen(connection, files, refuted, as_of):
            print(f"  {robot}  {door:<6} {count}")
    # A memory comes back from its file into a fresh store, version for version.
    restored = taverin.TemporalCore()
    restored.add_events(pq.read_table(files[0]))
    original = robot_memory(0)
    print("robot-0 restored from Parquet equals the original:",
          restored.get_all_events() == original.get_all_events())


if __name__ == "__main__":
    main()
