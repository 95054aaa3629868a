"""Draw a memory as a timeline: one lane per branch, each event's valid interval as a bar, causal
links as arrows, refuted branches in grey. Superseded versions show as dashed outlines.

    python examples/timeline.py [picture.png]

draws the delivery robot's morning of demo.py (docs/timeline.png by default). Needs matplotlib
(pip install 'taverin[plot]').
"""

from __future__ import annotations

import datetime as dt
import os
import sys
from dataclasses import dataclass

import taverin

LANE_COLOURS = ["tab:blue", "tab:orange", "tab:green", "tab:purple", "tab:brown", "tab:cyan"]
REFUTED_COLOUR = "0.65"
MIN_BAR = dt.timedelta(seconds=20)  # an instant still shows as a sliver


@dataclass
class Bar:
    event: taverin.TemporalEvent
    row: int
    latest: bool


def lanes(core: taverin.TemporalCore) -> dict[str, list[Bar]]:
    """The bars of each branch, main first: one row per id, in order of first valid_from."""
    versions: dict[str, dict[str, list[taverin.TemporalEvent]]] = {}
    for event in core.get_all_events():
        versions.setdefault(event.branch_id, {}).setdefault(event.id, []).append(event)
    order = sorted(versions, key=lambda branch: (branch != "main", branch))
    result: dict[str, list[Bar]] = {}
    for branch in order:
        ids = sorted(versions[branch], key=lambda id: min(e.valid_from for e in versions[branch][id]))
        bars = []
        for row, id in enumerate(ids):
            history = core.history(id, branch=branch)
            bars += [Bar(event, row, index == len(history) - 1) for index, event in enumerate(history)]
        result[branch] = bars
    return result


def draw_timeline(core: taverin.TemporalCore, path: str, title: str = "") -> None:
    """Write the timeline of every version in core to path as a PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    branches = lanes(core)
    heights = [max((bar.row for bar in bars), default=0) + 1 for bars in branches.values()]
    figure, axes = plt.subplots(figsize=(11, 1.2 + 0.42 * (sum(heights) + len(heights))))
    ends: dict[str, tuple[float, float]] = {}  # the main-most latest bar of each id: (end, y)
    effects: list[tuple[list[str], float, float, bool]] = []  # (causes, start, y, refuted)
    ticks, labels, top = [], [], 0.0
    for lane, ((branch, bars), height) in enumerate(zip(branches.items(), heights)):
        refuted = core.is_refuted(branch)
        colour = REFUTED_COLOUR if refuted else LANE_COLOURS[lane % len(LANE_COLOURS)]
        base = top
        for bar in bars:
            y = base + bar.row + 0.5
            start = mdates.date2num(bar.event.valid_from)
            width = max(mdates.date2num(bar.event.valid_to) - start,
                        MIN_BAR / dt.timedelta(days=1))
            if bar.latest:
                axes.barh(y, width, left=start, height=0.6, color=colour, edgecolor="black",
                          linewidth=0.5, alpha=0.55 if refuted else 0.9)
                axes.annotate(bar.event.id, (start + width, y), xytext=(4, 0),
                              textcoords="offset points", va="center", fontsize=8,
                              color="0.45" if refuted else "black")
                ends.setdefault(bar.event.id, (start + width, y))
                effects.append((bar.event.causal_links, start, y, refuted))
            else:
                axes.barh(y, width, left=start, height=0.6, fill=False, edgecolor=colour,
                          linestyle="--", linewidth=0.8)
        label = f"{branch} (refuted)" if refuted else branch
        ticks.append(base + height / 2)
        labels.append(label)
        top = base + height + 1
        if lane < len(branches) - 1:
            axes.axhline(top - 0.5, color="0.85", linewidth=0.8)
    for causes, start, y, refuted in effects:
        for cause in dict.fromkeys(causes):
            if cause in ends:
                axes.annotate("", xy=(start, y), xytext=ends[cause],
                              arrowprops=dict(arrowstyle="->", linewidth=0.8,
                                              color=REFUTED_COLOUR if refuted else "0.25",
                                              connectionstyle="arc3,rad=-0.15"))
    axes.set_yticks(ticks, labels)
    axes.set_ylim(max(top, 1.0) - 0.5, -0.5)
    axes.xaxis.set_major_formatter(mdates.DateFormatter("%H:%M", tz=dt.timezone.utc))
    axes.set_xlabel("valid time (UTC)")
    axes.margins(x=0.08)
    if title:
        axes.set_title(title)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def demo_story() -> taverin.TemporalCore:
    """The delivery robot's morning of demo.py, with its refuted return forecast."""
    from demo import event  # beside this file

    memory = taverin.TemporalCore()
    memory.add_event(event("order", 0, 1, "message", {"parcel": "P-17"}))
    memory.add_event(event("pickup", 5, 8, "action", {"parcel": "P-17"}, causes=["order"]))
    memory.add_event(event("door-seen", 20, 21, "perception", {"door": "closed"},
                           causes=["pickup"]))
    memory.add_event(event("drop-off", 22, 24, "action", {"where": "porch"},
                           causes=["door-seen"]))
    memory.add_event(event("door-seen", 20, 21, "perception", {"door": "open"},
                           causes=["pickup"], recorded=40))
    memory.add_projection(event("back-at-depot", 35, 36, "arrival", causes=["drop-off"],
                                recorded=24, branch="eta-forecast", confidence=0.8))
    memory.add_event(event("flat-tyre", 27, 28, "perception", causes=["drop-off"], recorded=28))
    memory.add_event(event("wait-for-tow", 28, 70, "action", causes=["flat-tyre"], recorded=29))
    memory.add_event(event("tow-truck", 50, 60, "action", causes=["wait-for-tow"], recorded=30))
    memory.add_projection(event("back-at-depot", 65, 75, "arrival", causes=["tow-truck"],
                                recorded=31, branch="towed-home", confidence=0.9))
    memory.refute_branch("eta-forecast")
    return memory


def main() -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "docs", "timeline.png")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    draw_timeline(demo_story(), path, "A delivery robot's morning: what held, what caused what")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
