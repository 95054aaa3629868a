"""Confidence decay: the parameter record, the presets and compute_decay's clamping."""

import math

import pytest

import taverin

INF, NAN = math.inf, math.nan
LN2 = math.log(2.0)
DEFAULTS = (86400.0, 0.15, 0.05, 1.0)
FIELDS = ("half_life_secs", "reinforcement_bonus", "floor", "max_confidence")


def fields(config):
    return tuple(getattr(config, name) for name in FIELDS)


def reference_decay(elapsed, count, half_life, bonus, floor, ceiling):
    """The decay formula in plain Python, with IEEE logarithms (ln 0 = -inf, ln of < 0 = NaN)."""
    cap = lambda x, m: x if x < m else m  # noqa: E731
    lift = lambda x, f: x if x > f else f  # noqa: E731
    base = 1.0
    if half_life > 0 and not math.isinf(half_life):
        t = elapsed if elapsed > 0 else 0.0
        base = math.exp(-(math.log(2.0) / half_life) * t)
    shifted = float(count) + 1.0
    log = -INF if shifted == 0 else NAN if shifted < 0 else math.log(shifted)
    return lift(cap(base + cap(log * bonus, ceiling), ceiling), floor)


def test_default_record_and_constructors():
    assert fields(taverin.DecayConfig()) == DEFAULTS
    assert fields(taverin.DecayConfig(3600.0)) == (3600.0, 0.15, 0.05, 1.0)
    assert fields(taverin.DecayConfig(floor=0.2)) == (86400.0, 0.15, 0.2, 1.0)
    assert fields(taverin.DecayConfig(1, 2, 3, 4)) == (1.0, 2.0, 3.0, 4.0)
    config = taverin.DecayConfig(
        max_confidence=0.9, floor=-1.0, reinforcement_bonus=-0.5, half_life_secs=-7.0)
    assert fields(config) == (-7.0, -0.5, -1.0, 0.9)


def test_properties_are_writable_floats_and_the_class_is_plain():
    config = taverin.DecayConfig()
    for value, name in enumerate(FIELDS, start=1):
        setattr(config, name, value)
    assert fields(config) == (1.0, 2.0, 3.0, 4.0)
    assert all(type(value) is float for value in fields(config))
    assert repr(config) == (
        "<DecayConfig half_life_secs=1.000000 reinforcement_bonus=2.000000 floor=3.000000 "
        "max_confidence=4.000000>")


@pytest.mark.parametrize(
    "preset, expected",
    [
        (taverin.security_decay, (86400.0, 0.2, 0.05, 1.0)),
        (taverin.agriculture_decay, (604800.0, 0.1, 0.1, 1.0)),
        (taverin.finance_decay, (7776000.0, 0.05, 0.1, 1.0)),
        (taverin.network_decay, (172800.0, 0.15, 0.05, 1.0)),
    ],
    ids=["security", "agriculture", "finance", "network"],
)
def test_presets_return_new_records(preset, expected):
    first = preset()
    assert fields(first) == expected
    first.floor = 0.99
    assert fields(preset()) == expected
    assert preset.__doc__.startswith(f"{preset.__name__}() -> taverin.DecayConfig\n")


@pytest.mark.parametrize(
    "elapsed, count, expected",
    [
        (86400.0, 0, 0.5),
        (86400.0, 1, 0.5 + 0.15 * LN2),
        (172800.0, 3, 0.25 + 0.15 * math.log(4.0)),
        (0.0, 10, 1.0),
        (864000.0, 0, 0.05),
        (-5.0, 0, 1.0),
        (NAN, 0, 1.0),
        (86400.0, -1, 0.05),
        (86400.0, -2, 1.0),
    ],
    ids=["one-half-life", "one-observation", "two-half-lives", "fresh-capped", "floor",
         "negative-elapsed-is-zero", "nan-elapsed-is-zero", "count-minus-one-gives-floor",
         "count-below-minus-one-gives-ceiling"],
)
def test_compute_decay_examples(elapsed, count, expected):
    assert taverin.compute_decay(elapsed, count) == pytest.approx(expected, rel=1e-12)


CONFIGS = {
    "default": DEFAULTS,
    "security": (86400.0, 0.2, 0.05, 1.0),
    "finance": (7776000.0, 0.05, 0.1, 1.0),
    "zero-half-life": (0.0, 0.15, 0.05, 1.0),
    "negative-half-life": (-3600.0, 0.15, 0.05, 1.0),
    "infinite-half-life": (INF, 0.15, 0.05, 1.0),
    "nan-half-life": (NAN, 0.15, 0.05, 1.0),
    "tiniest-half-life": (5e-324, 0.15, 0.05, 1.0),
    "floor-above-ceiling": (86400.0, 0.15, 0.9, 0.5),
    "negative-bonus": (86400.0, -0.3, 0.05, 1.0),
    "zero-bonus": (86400.0, 0.0, 0.05, 1.0),
    "infinite-bonus": (86400.0, INF, 0.05, 1.0),
    "nan-floor": (86400.0, 0.15, NAN, 1.0),
    "nan-ceiling": (86400.0, 0.15, 0.05, NAN),
    "negative-ceiling": (86400.0, 0.15, -2.0, -1.0),
}
ELAPSED = [NAN, -INF, -1.0, 0.0, 1e-3, 3600.0, 86400.0, 864000.0, 1e12, INF]
COUNTS = [-(2**31), -2, -1, 0, 1, 3, 10, 1000, 2**31 - 1]


@pytest.mark.parametrize("config", CONFIGS.values(), ids=CONFIGS.keys())
def test_compute_decay_matches_the_formula_over_a_grid(config):
    record = taverin.DecayConfig(*config)
    for elapsed in ELAPSED:
        for count in COUNTS:
            got = taverin.compute_decay(elapsed, count, record)
            want = reference_decay(elapsed, count, *config)
            assert got == want or (math.isnan(got) and math.isnan(want)), (elapsed, count)


def test_floor_above_ceiling_always_gives_the_floor():
    config = taverin.DecayConfig(floor=0.9, max_confidence=0.5)
    assert {taverin.compute_decay(e, c, config) for e in ELAPSED for c in COUNTS} == {0.9}


def test_compute_decay_signature_and_arguments():
    assert taverin.compute_decay.__doc__.endswith(
        "\nCompute decayed confidence using Kelmora2 exponential model.\n")
    assert taverin.compute_decay(elapsed_secs=86400, observation_count=0,
                                 config=taverin.DecayConfig(half_life_secs=43200)) == 0.25
    for bad_count in (1.0, 2**31, -(2**31) - 1, None):
        with pytest.raises(TypeError):
            taverin.compute_decay(1.0, bad_count)
