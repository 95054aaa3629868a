"""The anomaly detectors: findings, descriptions, severities, orders and boundaries."""

import gc
import math
import pickle
from pathlib import Path

import pytest

import taverin
from conftest import at, make_event

AT = taverin.AnomalyType
BASELINE = taverin.TimeWindow(at(0), at(10))
CURRENT = taverin.TimeWindow(at(100), at(110))


def window(start, end):
    return taverin.TimeWindow(at(start), at(end))


def add(core, *events):
    for event in events:
        core.add_event(event)
    return taverin.AnomalyDetector(core)


def summary(results):
    return [(r.type, round(r.severity, 6), r.description, r.involved_events) for r in results]


# ---- records and enumeration ------------------------------------------------------------------


def test_anomaly_type_members():
    assert [(name, int(member)) for name, member in AT.__members__.items()] == [
        ("MissingEntity", 0), ("FrequencySpike", 1), ("FrequencyDrop", 2),
        ("CoOccurrenceBreak", 3), ("Loitering", 4), ("ConfidenceDecay", 5)]
    assert AT.Loitering != 4 and AT(4) == AT.Loitering and AT(4).name == "Loitering"
    assert repr(AT.Loitering) == "<AnomalyType.Loitering: 4>" and str(AT.Loitering) == (
        "AnomalyType.Loitering")
    assert not hasattr(taverin, "Loitering")
    assert pickle.loads(pickle.dumps(AT.FrequencyDrop)) == AT.FrequencyDrop
    with pytest.raises(TypeError):
        AT.Loitering < AT.ConfidenceDecay  # noqa: B015


@pytest.fixture
def loiterer(core):
    """One loitering finding: visit-17 of type visit spanning 7200 s against 3600 s."""
    detector = add(core, make_event("visit-17", 0, 7200, type="visit"))
    (result,) = detector.detect_loitering(window(0, 10), 3600.0)
    return result


def test_result_is_read_only_and_hands_out_copies(loiterer):
    with pytest.raises(TypeError):
        taverin.AnomalyResult()
    for name, value in [("type", AT.Loitering), ("severity", 0.5), ("description", "x"),
                        ("involved_events", [])]:
        with pytest.raises(AttributeError):
            setattr(loiterer, name, value)
    loiterer.involved_events.append("intruder")
    assert loiterer.involved_events == ["visit-17"]
    kind = loiterer.type
    del loiterer
    gc.collect()
    assert kind == AT.Loitering


def test_repr_cuts_the_description_at_60_bytes(core):
    detector = add(core, *pairs("a", "b", 3, (0, 1), (0.5, 1.5)), *present("a"))
    (result,) = detector.detect_co_occurrence_break(BASELINE, CURRENT)
    assert len(result.description.encode()) == 84
    assert repr(result) == (
        "<AnomalyResult severity=0.750000 desc='Type 'a' is present but co-occurring type 'b' is"
        " absent (bas...'>")


@pytest.mark.parametrize(
    "id, shown",
    [
        ("v", "Event 'v' (type: visit) spans 7200.000000s, exceeding thresh"),
        ("é" * 40, "Event '" + "é" * 26),
        ("ab" + "€" * 30, "Event 'ab" + "€" * 17),
        ("𝄞" * 20, "Event '" + "𝄞" * 13),
        ("x" * 53 + "é", "Event '" + "x" * 53),
    ],
    ids=["ascii-short", "two-byte-split", "three-byte-split", "four-byte-split",
         "ascii-then-split"],
)
def test_repr_never_splits_a_character(core, id, shown):
    (result,) = add(core, make_event(id, 0, 7200, type="visit")).detect_loitering(
        window(0, 1), 3600)
    text = repr(result)
    desc = text[text.index("desc='") + len("desc='"):-len("...'>")]
    assert text.startswith("<AnomalyResult severity=1.000000 desc='") and text.endswith("...'>")
    assert desc == shown and len(desc.encode()) <= 60


def test_repr_of_a_short_description_still_has_the_dots(core):
    detector = add(core, make_event("v", 101, type="t"))
    (result,) = detector.detect_frequency_anomaly(BASELINE, CURRENT)
    assert repr(result) == (
        "<AnomalyResult severity=1.000000 desc='Event rate went from 0 to 0.100000/s (new"
        " activity)...'>")


# ---- detect_missing ---------------------------------------------------------------------------


def vehicle(id, second, type="vehicle", **kwargs):
    return make_event(id, second, second, type=type, **kwargs)


E7_MISSING = (AT.MissingEntity, 1.0,
              "Entity 'e7' (type: vehicle) appeared 2 times in baseline but is absent in current"
              " window", ["e7"])


@pytest.mark.parametrize(
    "events, minimum, expected",
    [
        ([vehicle("e7", 1), vehicle("e7", 2)], 2, [E7_MISSING]),
        ([vehicle("e7", 1)], 2, []),
        ([vehicle("e7", 1), vehicle("e7", 2), vehicle("e7", 105, type="person")], 2,
         [E7_MISSING]),
        ([vehicle("e7", 1), vehicle("e7", 2), vehicle("e7", 105)], 2, []),
        ([vehicle("e7", 1), vehicle("e7", 2), vehicle("e7", 3, type="Vehicle")], 3, []),
        ([vehicle("e7", 1)], 0, [(AT.MissingEntity, 1.0, "Entity 'e7' (type: vehicle) appeared 1"
                                  " times in baseline but is absent in current window", ["e7"])]),
        ([vehicle("e7", 1)], -4, [(AT.MissingEntity, 1.0, "Entity 'e7' (type: vehicle) appeared"
                                   " 1 times in baseline but is absent in current window",
                                   ["e7"])]),
        ([vehicle("e7", 1), vehicle("e7", 2), vehicle("e7", 3)], 2,
         [(AT.MissingEntity, 1.0, "Entity 'e7' (type: vehicle) appeared 3 times in baseline but"
           " is absent in current window", ["e7"])]),
    ],
    ids=["absent-twice-seen", "seen-once", "present-under-other-type", "present",
         "type-matched-byte-for-byte", "minimum-zero", "minimum-negative", "count-above-minimum"],
)
def test_detect_missing(core, events, minimum, expected):
    detector = add(core, *events)
    assert summary(detector.detect_missing("vehicle", BASELINE, CURRENT, minimum)) == expected


def test_detect_missing_orders_by_first_baseline_appearance(core):
    names = ["zeta", "alpha", "mu", "beta", "omega", "eta", "kappa", "delta", "pi", "chi"]
    for offset, name in enumerate(names):
        core.add_event(vehicle(name, 1 + offset * 0.1))
    for offset, name in enumerate(reversed(names)):
        core.add_event(vehicle(name, 5 + offset * 0.1))
    results = taverin.AnomalyDetector(core).detect_missing("vehicle", BASELINE, CURRENT)
    assert [r.involved_events[0] for r in results] == names


def test_detect_missing_counts_every_visible_version(core):
    detector = add(core, vehicle("e7", 1, recorded_at=1), vehicle("e7", 1, recorded_at=2))
    assert summary(detector.detect_missing("vehicle", BASELINE, CURRENT)) == [E7_MISSING]


# ---- detect_frequency_anomaly -----------------------------------------------------------------


def burst(prefix, count, start, type="t"):
    return [make_event(f"{prefix}{n}", start + n * 0.5, type=type) for n in range(count)]


@pytest.mark.parametrize(
    "baseline_count, current_count, windows, threshold, expected",
    [
        (2, 8, (10, 10), 3.0,
         (AT.FrequencySpike, 0.666667,
          "Event rate spiked: 0.800000/s vs baseline 0.200000/s (ratio: 4.000000x)")),
        (10, 2, (10, 10), 3.0,
         (AT.FrequencyDrop, 0.833333,
          "Event rate dropped: 0.200000/s vs baseline 1.000000/s (ratio: 0.200000x)")),
        (0, 3, (10, 10), 3.0,
         (AT.FrequencySpike, 1.0, "Event rate went from 0 to 0.300000/s (new activity)")),
        (4, 0, (10, 10), 3.0, None),
        (0, 0, (10, 10), 3.0, None),
        (2, 6, (8, 8), 3.0, None),
        (2, 7, (8, 8), 3.0,
         (AT.FrequencySpike, 0.583333,
          "Event rate spiked: 0.875000/s vs baseline 0.250000/s (ratio: 3.500000x)")),
        (8, 2, (8, 8), 4.0, None),
        (3, 3, (10, 10), 0.0,
         (AT.FrequencySpike, 1.0,
          "Event rate spiked: 0.300000/s vs baseline 0.300000/s (ratio: 1.000000x)")),
        (4, 4, (10, 20), -1.0,
         (AT.FrequencySpike, -0.25,
          "Event rate spiked: 0.200000/s vs baseline 0.400000/s (ratio: 0.500000x)")),
        (2, 8, (0, 10), 3.0, None),
        (2, 8, (10, 0), 3.0, None),
        (2, 8, (10, 0.0009), 3.0, None),
    ],
    ids=["spike", "drop", "new-activity", "silence-not-reported", "nothing-at-all",
         "ratio-equal-to-threshold", "ratio-above-threshold", "ratio-equal-to-inverse",
         "threshold-zero", "threshold-negative", "zero-length-baseline", "zero-length-current",
         "sub-millisecond-current"],
)
def test_detect_frequency_anomaly(core, baseline_count, current_count, windows, threshold,
                                  expected):
    current = burst("c", current_count, 100)
    detector = add(core, *burst("b", baseline_count, 0), *current)
    baseline_window, current_window = window(0, windows[0]), window(100, 100 + windows[1])
    results = detector.detect_frequency_anomaly(baseline_window, current_window, threshold)
    if expected is None:
        assert results == []
    else:
        assert summary(results) == [(*expected, [e.id for e in current])]


def test_frequency_filters_by_type_and_lists_repeats(core):
    current = [make_event("p", 101, type="person", recorded_at=r) for r in (1, 2, 3, 4)]
    detector = add(core, *burst("b", 2, 0, "person"), *burst("x", 30, 0, "car"), *current,
                   make_event("car-1", 102, type="car"))
    (result,) = detector.detect_frequency_anomaly(BASELINE, CURRENT, 1.5, "person")
    assert (result.type, result.description, result.involved_events) == (
        AT.FrequencySpike, "Event rate spiked: 0.400000/s vs baseline 0.200000/s (ratio: "
        "2.000000x)", ["p", "p", "p", "p"])


# ---- detect_co_occurrence_break ---------------------------------------------------------------


def pairs(first, second, count, first_span, second_span, start=0):
    events = []
    for n in range(count):
        base = start + n * 2
        events.append(make_event(f"{first}{n}", base + first_span[0], base + first_span[1],
                                 type=first))
        events.append(make_event(f"{second}{n}", base + second_span[0], base + second_span[1],
                                 type=second))
    return events


def present(*types):
    return [make_event(f"now-{t}", 105, type=t) for t in types]


def break_of(present_type, absent_type, count, severity):
    return (AT.CoOccurrenceBreak, severity,
            f"Type '{present_type}' is present but co-occurring type '{absent_type}' is absent"
            f" (baseline co-occurrences: {count})", [])


@pytest.mark.parametrize(
    "events, minimum, expected",
    [
        (pairs("a", "b", 2, (0, 1), (0.5, 1.5)) + present("a"), 2, [break_of("a", "b", 2, 0.5)]),
        (pairs("a", "b", 2, (0, 1), (0.5, 1.5)) + present("b"), 2, [break_of("b", "a", 2, 0.5)]),
        (pairs("a", "b", 2, (0, 0.5), (0.5, 1)) + present("a"), 2, []),
        (pairs("a", "b", 2, (0, 1), (0.5, 1.5)) + present("a", "b"), 2, []),
        (pairs("a", "b", 2, (0, 1), (0.5, 1.5)) + present("c"), 2, []),
        (pairs("a", "b", 1, (0, 1), (0.5, 1.5)) + present("a"), 2, []),
        (pairs("a", "b", 3, (0, 1), (0.5, 1.5)) + present("a"), 2, [break_of("a", "b", 3, 0.75)]),
        (pairs("a", "b", 1, (0, 1), (0.5, 1.5)) + present("a"), 0, [break_of("a", "b", 1, 1.0)]),
        (pairs("a", "b", 1, (0, 1), (0.5, 1.5)) + present("a"), -1,
         [break_of("a", "b", 1, -0.5)]),
        (pairs("x", "x", 3, (0, 1), (0.5, 1.5)) + present("x"), 0, []),
        (pairs("a", "b", 2, (0, 0), (0, 0)) + present("b"), 2, [break_of("b", "a", 2, 0.5)]),
        (pairs("a", "b", 2, (0, 1), (0.5, 0.5)) + present("a"), 2, [break_of("a", "b", 2, 0.5)]),
        (pairs("a", "b", 2, (0, 1), (1, 1)) + present("a"), 2, []),
        (pairs("a", "b", 2, (0, 1), (0, 0)) + present("a"), 2, []),
    ],
    ids=["overlap-a-present", "overlap-b-present", "meets-not-counted", "both-present",
         "both-absent", "below-minimum", "above-minimum", "minimum-zero", "minimum-negative",
         "same-type-never-counted", "equal-points", "point-inside", "point-at-end-is-met",
         "point-at-start-meets"],
)
def test_detect_co_occurrence_break(core, events, minimum, expected):
    detector = add(core, *events)
    assert summary(detector.detect_co_occurrence_break(BASELINE, CURRENT, minimum)) == expected


def test_co_occurrence_results_ascend_by_type_pair(core):
    events = []
    for name in ["zed", "alpha", "Mid", "beta"]:
        events += [make_event(f"{name}{n}", 1 + n, 3 + n, type=name) for n in range(2)]
    detector = add(core, *events, *present("alpha", "beta"))
    found = [r.description for r in detector.detect_co_occurrence_break(BASELINE, CURRENT)]
    assert found == [
        "Type 'alpha' is present but co-occurring type 'Mid' is absent (baseline co-occurrences:"
        " 4)",
        "Type 'beta' is present but co-occurring type 'Mid' is absent (baseline co-occurrences:"
        " 4)",
        "Type 'alpha' is present but co-occurring type 'zed' is absent (baseline co-occurrences:"
        " 4)",
        "Type 'beta' is present but co-occurring type 'zed' is absent (baseline co-occurrences:"
        " 4)",
    ]


# ---- detect_loitering -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "span, limit, expected",
    [
        (3600, 3600.0, None),
        (7200, 3600.0, (1.0, "spans 7200.000000s, exceeding threshold of 3600.000000s")),
        (5400, 3600.0, (0.75, "spans 5400.000000s, exceeding threshold of 3600.000000s")),
        (0.001, 0.0, (1.0, "spans 0.001000s, exceeding threshold of 0.000000s")),
        (0.0009, 0.0, None),
        (0, 0.0, None),
        (-60, 0.0, None),
        (-60, -100.0, (0.3, "spans -60.000000s, exceeding threshold of -100.000000s")),
        (10, math.nan, (1.0, "spans 10.000000s, exceeding threshold of nans")),
    ],
    ids=["exactly-at-limit", "twice-the-limit", "above-limit", "limit-zero-one-millisecond",
         "limit-zero-sub-millisecond", "limit-zero-point", "backwards-not-reported",
         "negative-limit", "nan-limit-reports-all"],
)
def test_detect_loitering(core, span, limit, expected):
    detector = add(core, make_event("visit-17", 1, 1 + span, type="visit"))
    results = detector.detect_loitering(window(-100, 10), limit)
    if expected is None:
        assert results == []
    else:
        severity, tail = expected
        assert summary(results) == [(AT.Loitering, severity,
                                     f"Event 'visit-17' (type: visit) {tail}", ["visit-17"])]


def test_loitering_filters_by_type_and_reports_every_version(core):
    detector = add(core, make_event("v", 1, 7201, type="visit", recorded_at=1),
                   make_event("car", 0, 9000, type="car"),
                   make_event("v", 2, 9002, type="visit", recorded_at=2))
    found = detector.detect_loitering(window(0, 10), 3600.0, "visit")
    assert [(r.involved_events, r.description[-46:]) for r in found] == [
        (["v"], "spans 7200.000000s, exceeding threshold of 3600.000000s"[-46:]),
        (["v"], "spans 9000.000000s, exceeding threshold of 3600.000000s"[-46:]),
    ]


# ---- detect_confidence_decay ------------------------------------------------------------------

DAY = 86400.0
NOW = 100 * DAY


def belief(id, recorded_days_before_now, start=1, type="belief"):
    return make_event(id, start, start, type=type, recorded_at=NOW - recorded_days_before_now * DAY)


@pytest.mark.parametrize(
    "events, threshold, expected",
    [
        ([belief("b1", 1)], 0.3, []),
        ([belief("b1", 10)], 0.3,
         [(AT.ConfidenceDecay, 0.650171, "Event 'b1' confidence decayed to 0.104949 (threshold:"
           " 0.300000, elapsed: 864000.000000s)", ["b1"])]),
        ([belief("b1", 10, start=1), belief("b1", 20, start=2)], 0.3,
         [(AT.ConfidenceDecay, 0.447439, "Event 'b1' confidence decayed to 0.165768 (threshold:"
           " 0.300000, elapsed: 864000.000000s)", ["b1"])]),
        ([belief("b1", 0.5, start=1), belief("b1", 20, start=2)], 0.3,
         [(AT.ConfidenceDecay, 0.450691, "Event 'b1' confidence decayed to 0.164793 (threshold:"
           " 0.300000, elapsed: 1728000.000000s)", ["b1"])]),
        ([belief("b1", -1 / 24)], 1.5,
         [(AT.ConfidenceDecay, 0.333333, "Event 'b1' confidence decayed to 1.000000 (threshold:"
           " 1.500000, elapsed: -3600.000000s)", ["b1"])]),
        ([belief("b1", 1000)], 0.0, []),
    ],
    ids=["one-day-fresh-enough", "ten-days-decayed", "reported-once-first-qualifying",
         "fresh-record-marks-nothing", "recorded-after-now-no-decay", "threshold-zero"],
)
def test_detect_confidence_decay(core, events, threshold, expected):
    detector = add(core, *events)
    results = detector.detect_confidence_decay(BASELINE, at(NOW), threshold)
    assert summary(results) == expected


def test_confidence_decay_uses_the_given_parameters_and_record_order(core):
    detector = add(core, belief("late", 2, start=5), belief("early", 2, start=1))
    assert detector.detect_confidence_decay(BASELINE, at(NOW)) == []
    found = detector.detect_confidence_decay(BASELINE, at(NOW), decay=taverin.security_decay(),
                                             threshold=0.5)
    assert [r.involved_events for r in found] == [["early"], ["late"]]
    assert found[0].description == (
        "Event 'early' confidence decayed to 0.388629 (threshold: 0.500000, elapsed:"
        " 172800.000000s)")


# ---- shared rules -----------------------------------------------------------------------------


def run_all(detector, **filters):
    """How many findings each detector gives on the pass-through fixture."""
    return [
        len(detector.detect_missing("vehicle", BASELINE, CURRENT, **filters)),
        len(detector.detect_frequency_anomaly(BASELINE, CURRENT, **filters)),
        len(detector.detect_co_occurrence_break(BASELINE, CURRENT, **filters)),
        len(detector.detect_loitering(BASELINE, 3600.0, **filters)),
        len(detector.detect_confidence_decay(BASELINE, at(NOW), **filters)),
    ]


@pytest.fixture
def on_branch(core):
    """One finding per detector (six stale ids), recorded on branch "b" on day 50 of 100."""
    recorded = {"recorded_at": 50 * DAY, "branch_id": "b"}
    events = [
        make_event("car", 1, 1, type="vehicle", **recorded),
        make_event("car", 2, 2, type="vehicle", **recorded),
        make_event("a0", 1, 3, type="a", **recorded),
        make_event("b0", 2, 4, type="b", **recorded),
        make_event("a1", 3, 5, type="a", **recorded),
        make_event("b1", 4, 6, type="b", **recorded),
        make_event("visit", 5, 8000, type="visit", **recorded),
        make_event("now-a", 101, 101, type="a", **recorded),
    ]
    return add(core, *events)


@pytest.mark.parametrize(
    "filters, expected",
    [
        ({}, [1, 1, 1, 1, 6]),
        ({"branch": "b"}, [1, 1, 1, 1, 6]),
        ({"branch": "main"}, [0, 0, 0, 0, 0]),
        ({"branch": "nowhere"}, [0, 0, 0, 0, 0]),
        ({"as_of": at(50 * DAY)}, [1, 1, 1, 1, 6]),
        ({"as_of": at(49 * DAY)}, [0, 0, 0, 0, 0]),
        ({"as_of": None, "branch": None}, [1, 1, 1, 1, 6]),
    ],
    ids=["no-filter", "own-branch", "other-branch", "unknown-branch", "as-of-at-recording",
         "as-of-before-recording", "explicit-none"],
)
def test_as_of_and_branch_pass_through(on_branch, filters, expected):
    assert run_all(on_branch, **filters) == expected


def test_refuted_branch_is_hidden_unless_named(core, on_branch):
    core.refute_branch("b")
    assert run_all(on_branch) == [0, 0, 0, 0, 0]
    assert run_all(on_branch, branch="b") == [1, 1, 1, 1, 6]


def test_detector_keeps_its_core_alive_and_sees_later_events():
    core = taverin.TemporalCore()
    detector = taverin.AnomalyDetector(core=core)
    del core
    gc.collect()
    assert detector.detect_loitering(BASELINE, 1.0) == []


def test_arguments_by_keyword_and_conversion_errors(core):
    detector = add(core, vehicle("e7", 1), vehicle("e7", 2))
    found = detector.detect_missing(entity_type="vehicle", baseline=BASELINE, current=CURRENT,
                                    min_baseline_appearances=2, as_of=None, branch=None)
    assert len(found) == 1
    with pytest.raises(TypeError):
        detector.detect_missing("vehicle", BASELINE, CURRENT, 2.0)
    with pytest.raises(TypeError):
        detector.detect_co_occurrence_break(BASELINE, CURRENT, 2**31)
    with pytest.raises(ValueError, match="naive datetime"):
        detector.detect_confidence_decay(BASELINE, at(0).replace(tzinfo=None))
    with pytest.raises(TypeError):
        taverin.AnomalyDetector(None)


def test_watch_demo_reports_one_finding_of_each_kind(capsys, monkeypatch):
    monkeypatch.syspath_prepend(str(Path(__file__).parent.parent / "examples"))
    import watch_demo

    watch_demo.main()
    shown = capsys.readouterr().out
    kinds = ["MissingEntity", "FrequencySpike", "CoOccurrenceBreak", "Loitering",
             "ConfidenceDecay"]
    assert [shown.count(f"[{kind}]") for kind in kinds] == [1] * 5
