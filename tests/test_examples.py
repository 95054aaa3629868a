"""The examples that draw and export a memory run end to end on small stores."""

import importlib.util
import os
import subprocess
import sys

import pytest

import taverin
from conftest import make_event

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "examples")


def example(name):
    sys.path.insert(0, EXAMPLES)
    try:
        spec = importlib.util.spec_from_file_location(name, os.path.join(EXAMPLES, f"{name}.py"))
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
        return module
    finally:
        sys.path.remove(EXAMPLES)


def test_timeline_draws_lanes_bars_and_arrows_to_png(core, tmp_path):
    pytest.importorskip("matplotlib")
    timeline = example("timeline")
    core.add_event(make_event("cause", 0, 10))
    core.add_event(make_event("effect", 20, 20, causal_links=["cause", "missing"]))
    core.add_event(make_event("effect", 25, 30, recorded_at=5, causal_links=["cause"]))
    core.add_projection(make_event("guess", 40, 50, branch_id="g", causal_links=["effect"]))
    core.refute_branch("g")
    lanes = timeline.lanes(core)
    assert list(lanes) == ["main", "g"]
    assert [(bar.event.id, bar.row, bar.latest) for bar in lanes["main"]] == [
        ("cause", 0, True), ("effect", 1, False), ("effect", 1, True)]
    path = tmp_path / "timeline.png"
    timeline.draw_timeline(core, str(path), "small")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    timeline.draw_timeline(taverin.TemporalCore(), str(tmp_path / "empty.png"))


def test_agents_example_writes_parquet_and_queries_it_with_duckdb(tmp_path):
    pytest.importorskip("duckdb")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(taverin.__file__))
    result = subprocess.run([sys.executable, os.path.join(EXAMPLES, "agents_parquet.py"),
                             str(tmp_path)], capture_output=True, text=True, env=env, check=True)
    assert sorted(os.listdir(tmp_path)) == [f"robot-{n}.parquet" for n in range(4)]
    assert "34 event versions of 28 events in all" in result.stdout
    assert "  robot-0  open   2" in result.stdout
    assert result.stdout.rstrip().endswith("equals the original: True")


def test_readme_quick_start_prints_what_its_comments_say(capsys):
    with open(os.path.join(EXAMPLES, "..", "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    start = text.index("```python\n") + len("```python\n")
    code = text[start:text.index("```", start)]
    assert len(code.splitlines()) == 10
    exec(compile(code, "README.md", "exec"), {})
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "{'door': 'open'} {'door': 'closed'}"
    assert lines[1] == "[{'door': 'closed'}, {'door': 'open'}]"
    assert lines[3].startswith("[<TemporalEvent id='door'")


def test_langgraph_example_answers_from_memory_and_reads_the_old_version(tmp_path):
    pytest.importorskip("langgraph.graph")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(taverin.__file__))
    result = subprocess.run([sys.executable, os.path.join(EXAMPLES, "langgraph_store.py"),
                             str(tmp_path)], capture_output=True, text=True, env=env, check=True)
    assert result.stdout.splitlines() == [
        "answer: You live in Lisbon.", "answer: You live in Porto.", "now: Ana moved to Porto",
        "as of the first run: Ana lives in Lisbon", "versions: 2", "homes: ['home']"]
