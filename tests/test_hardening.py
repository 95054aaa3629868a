"""Outside input cannot make the tool dispatcher allocate beyond what the input really holds."""

import os
import subprocess
import sys
import textwrap

DISPATCH_UNDER_LIMIT = """
    import re, resource, taverin
    core = taverin.TemporalCore()
    adapter = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core))
    for n in range(50):
        adapter.handle_tool_call("add_event", {"id": f"e{n}", "valid_from": n, "valid_to": n + 5,
                                               "recorded_at": n, "causal_links": [f"e{n - 1}"]})
    status = open("/proc/self/status").read()
    in_use = int(re.search(r"VmSize:\\s+(\\d+) kB", status).group(1)) * 1024
    limit = in_use + 64 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    extremes = [-2**63, 2**63 - 1, 0, -1, "9999-12-31T23:59:59.999Z", "0000-01-01T00:00:00Z"]
    names = [tool["name"] for tool in adapter.get_tool_schemas()]
    answers = 0
    for name in names:
        for value in extremes:
            args = {key: value for key in ["valid_from", "valid_to", "recorded_at", "as_of",
                                            "start", "end"]}
            args.update(id="e3", target_id="e3", branch="main", relation="overlaps",
                        mutation={"id": "m", "valid_from": value, "valid_to": value,
                                  "causal_links": ["e3"] * 1000},
                        causal_links=["x" * 100_000], data={"k": "v" * 100_000})
            envelope = adapter.handle_tool_call(name, args)
            answers += isinstance(envelope, dict) and "ok" in envelope
    print(answers, len(names) * len(extremes))
"""


def test_tool_calls_with_extreme_arguments_stay_within_a_small_memory_budget(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if "ASAN_OPTIONS" in env:
        # The sanitized run's leak check at exit needs address space that the limit leaves
        # no room for; memory errors are still reported.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(DISPATCH_UNDER_LIMIT)],
                            capture_output=True, text=True, env=env, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    answered, calls = result.stdout.split()
    assert answered == calls
