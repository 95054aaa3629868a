"""A camera site under watch: Tuesday morning compared with Monday morning."""

import datetime as dt

import taverin

UTC = dt.timezone.utc
MONDAY = dt.datetime(2025, 6, 2, 8, 0, tzinfo=UTC)
TUESDAY = MONDAY + dt.timedelta(days=1)


def at(day, minutes):
    return day + dt.timedelta(minutes=minutes)


def sighting(id, type, day, start, end=None, recorded=None):
    """An event seen from start to end (minutes after 08:00 of day), recorded when it ended."""
    e = taverin.TemporalEvent()
    e.id, e.type = id, type
    e.valid_from, e.valid_to = at(day, start), at(day, start if end is None else end)
    e.recorded_at = recorded or e.valid_to
    return e


def morning(day):
    return taverin.TimeWindow(at(day, 0), at(day, 240))


def record_monday(site):
    for minute in (20, 150):
        site.add_event(sighting("van-12", "vehicle", MONDAY, minute, minute + 5))
        site.add_event(sighting("truck-3", "vehicle", MONDAY, minute + 30, minute + 40))
    for n, minute in enumerate(range(10, 240, 60)):
        site.add_event(sighting(f"mon-motion-{n}", "motion", MONDAY, minute))
        site.add_event(sighting(f"mon-gate-{n}", "gate-open", MONDAY, minute + 1, minute + 3))
        site.add_event(sighting(f"mon-badge-{n}", "badge-scan", MONDAY, minute + 2))


def record_tuesday(site):
    site.add_event(sighting("truck-3", "vehicle", TUESDAY, 45, 55))
    for n, minute in enumerate(range(5, 240, 12)):
        site.add_event(sighting(f"tue-motion-{n}", "motion", TUESDAY, minute))
    # The gate opens twice, and nobody scans a badge.
    site.add_event(sighting("tue-gate-0", "gate-open", TUESDAY, 61, 63))
    site.add_event(sighting("tue-gate-1", "gate-open", TUESDAY, 181, 184))
    site.add_event(sighting("visitor-7", "person", TUESDAY, 90, 215))
    # Camera 4 last reported itself online on Saturday.
    saturday = MONDAY - dt.timedelta(days=2)
    site.add_event(sighting("camera-4-online", "status", TUESDAY, 0, 240, recorded=saturday))


def show(title, findings):
    print(f"\n{title}:")
    for finding in findings or []:
        print(f"  [{finding.type.name}] severity {finding.severity:.2f}")
        print(f"    {finding.description}")
    if not findings:
        print("  nothing to report")


def main():
    site = taverin.TemporalCore()
    record_monday(site)
    record_tuesday(site)
    watch = taverin.AnomalyDetector(site)
    monday, tuesday = morning(MONDAY), morning(TUESDAY)
    now = at(TUESDAY, 240)

    print("Camera site, Tuesday 08:00-12:00 against Monday 08:00-12:00")
    show("Vehicles seen Monday but not today", watch.detect_missing("vehicle", monday, tuesday))
    show("Motion rate", watch.detect_frequency_anomaly(monday, tuesday, event_type="motion"))
    show("Event types that used to come together",
         watch.detect_co_occurrence_break(monday, tuesday))
    show("Visits over 30 minutes", watch.detect_loitering(tuesday, 1800.0, event_type="person"))
    show("Beliefs gone stale", watch.detect_confidence_decay(
        tuesday, now, threshold=0.5, decay=taverin.security_decay()))


if __name__ == "__main__":
    main()
