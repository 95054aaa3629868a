/*
 * Turns the records of one or two time windows into findings. Each detector fetches its windows
 * through the reader, reduces them to counts, rates or time spans, compares those with the
 * caller's limits and builds findings from a capped severity and a description. The helpers above
 * the detectors borrow string views of ids from the fetched records, as do the sets and maps
 * inside the detectors, so each record vector has to stay alive and unchanged while they are in
 * use. Findings own copies of their strings and outlive the records.
 */
#include "anomaly/anomaly_detector.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "anomaly/co_occurrence.h"
#include "anomaly/report_text.h"

namespace taverin {
namespace {

// Unsigned, to divide the unsigned tick differences in seconds_between without a change of sign.
constexpr std::uint64_t kTicksPerMillisecond = kTicksPerSecond / 1000;
constexpr double kMillisecondsPerSecond = 1000.0;
constexpr double kMaxSeverity = 1.0;

// The descriptions agents read, one per kind of finding.

std::string missing_description(const std::string& id, const std::string& entity_type,
                                std::int64_t appearances) {
  return "Entity '" + id + "' (type: " + entity_type + ") appeared " + std::to_string(appearances) +
         " times in baseline but is absent in current window";
}

std::string new_activity_description(double current_rate) {
  return "Event rate went from 0 to " + format_fixed(current_rate) + "/s (new activity)";
}

std::string rate_change_description(const char* change, double current_rate, double baseline_rate,
                                    double ratio) {
  // The first literal is wrapped in a std::string because two character pointers cannot be joined
  // with +.
  return std::string("Event rate ") + change + ": " + format_fixed(current_rate) +
         "/s vs baseline " + format_fixed(baseline_rate) + "/s (ratio: " + format_fixed(ratio) +
         "x)";
}

std::string co_occurrence_description(const std::string& present, const std::string& absent,
                                      std::int64_t co_occurrences) {
  return "Type '" + present + "' is present but co-occurring type '" + absent +
         "' is absent (baseline co-occurrences: " + std::to_string(co_occurrences) + ")";
}

std::string loitering_description(const TemporalEvent& event, double span_secs,
                                  double max_duration_secs) {
  return "Event '" + event.id + "' (type: " + event.type + ") spans " + format_fixed(span_secs) +
         "s, exceeding threshold of " + format_fixed(max_duration_secs) + "s";
}

std::string decay_description(const std::string& id, double decayed, double threshold,
                              double elapsed_secs) {
  return "Event '" + id + "' confidence decayed to " + format_fixed(decayed) +
         " (threshold: " + format_fixed(threshold) + ", elapsed: " + format_fixed(elapsed_secs) +
         "s)";
}

// Written so that a not-a-number severity becomes the cap.
double cap_severity(double severity) {
  // Only the top is bounded: 2.5 becomes 1, while 0.4 and -0.5 pass through unchanged.
  return severity < kMaxSeverity ? severity : kMaxSeverity;
}

// One entry per record, so an id with three records is listed three times.
std::vector<std::string> ids_of(const std::vector<TemporalEvent>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const TemporalEvent& record : records) ids.push_back(record.id);
  return ids;
}

// No type leaves the records untouched; a type that is set but empty still filters, keeping only
// records whose type is empty.
void keep_type(std::vector<TemporalEvent>& records, const std::optional<std::string>& type) {
  if (!type) return;
  std::erase_if(records, [&](const TemporalEvent& record) { return record.type != *type; });
}

// Baseline record count per id of one type, ids in order of first appearance.
std::vector<std::pair<std::string, std::int64_t>> count_by_first_appearance(
    const std::vector<TemporalEvent>& records, const std::string& type) {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  std::unordered_map<std::string_view, std::size_t> slot_of;
  for (const TemporalEvent& record : records) {
    if (record.type != type) continue;
    // A new id gets the next free slot in counts and a known id keeps its own. For ids b, a, b the
    // slots are b=0 and a=1, and the result is (b, 2), (a, 1).
    auto [entry, added] = slot_of.try_emplace(record.id, counts.size());
    if (added) counts.emplace_back(record.id, 0);
    ++counts[entry->second].second;
  }
  return counts;
}

// The views point into the given records, so a temporary vector must not be passed here.
std::unordered_set<std::string_view> ids_of_type(const std::vector<TemporalEvent>& records,
                                                 const std::string& type) {
  std::unordered_set<std::string_view> ids;
  for (const TemporalEvent& record : records) {
    if (record.type == type) ids.insert(record.id);
  }
  return ids;
}

}  // namespace

double seconds_between(time_point earlier, time_point later) {
  // Unsigned differences are exact for any two 64-bit tick counts, where signed ones overflow.
  const auto from = static_cast<std::uint64_t>(earlier.time_since_epoch().count());
  const auto to = static_cast<std::uint64_t>(later.time_since_epoch().count());
  if (later >= earlier) {
    // The integer division comes before the conversion to double and drops any part of a
    // millisecond: a gap of 1.9 ms gives 0.001.
    return static_cast<double>((to - from) / kTicksPerMillisecond) / kMillisecondsPerSecond;
  }
  // The magnitude is divided first and negated afterwards, which truncates toward zero here as
  // well: -1.9 ms gives -0.001.
  return -static_cast<double>((from - to) / kTicksPerMillisecond) / kMillisecondsPerSecond;
}

std::vector<AnomalyResult> AnomalyDetector::detect_missing(
    const ReadHandle& reader, const std::string& entity_type, const TimeWindow& baseline,
    const TimeWindow& current, std::int32_t min_baseline_appearances) const {
  const auto baseline_records = reader.query_range(baseline);
  const auto current_records = reader.query_range(current);
  const auto present = ids_of_type(current_records, entity_type);
  // At least 1, so a minimum of zero or below cannot divide by zero. An id that passes the check
  // in the loop has at least this many records, so its severity reaches the cap: 6 appearances
  // with a minimum of 4 give 1.5, capped to 1.
  const double divisor = std::max(min_baseline_appearances, std::int32_t{1});
  std::vector<AnomalyResult> results;
  for (const auto& [id, appearances] : count_by_first_appearance(baseline_records, entity_type)) {
    // Presence is judged within entity_type only, so an id seen in the current window under
    // another type still counts as missing.
    if (appearances < min_baseline_appearances || present.contains(id)) continue;
    results.push_back({AnomalyType::kMissingEntity,
                       cap_severity(static_cast<double>(appearances) / divisor),
                       missing_description(id, entity_type, appearances),
                       {id}});
  }
  return results;
}

std::vector<AnomalyResult> AnomalyDetector::detect_frequency_anomaly(
    const ReadHandle& reader, const TimeWindow& baseline, const TimeWindow& current,
    double spike_threshold, const std::optional<std::string>& event_type) const {
  auto baseline_records = reader.query_range(baseline);
  auto current_records = reader.query_range(current);
  keep_type(baseline_records, event_type);
  keep_type(current_records, event_type);
  const double baseline_secs = seconds_between(baseline.start, baseline.end);
  // A window that is empty, reversed or under a millisecond yields zero or less and ends the check
  // before its length is used as a divisor.
  if (baseline_secs <= 0.0) return {};
  const double current_secs = seconds_between(current.start, current.end);
  if (current_secs <= 0.0) return {};

  const double baseline_rate = static_cast<double>(baseline_records.size()) / baseline_secs;
  const double current_rate = static_cast<double>(current_records.size()) / current_secs;
  // The rate is exactly zero only when no baseline record was counted, and the ratio below would
  // then divide by zero.
  if (baseline_rate == 0.0) {
    if (current_rate == 0.0) return {};
    return {{AnomalyType::kFrequencySpike, kMaxSeverity, new_activity_description(current_rate),
             ids_of(current_records)}};
  }
  const double ratio = current_rate / baseline_rate;
  // Twice the threshold, so severity starts near 0.5 at the threshold and reaches 1 at double it.
  // With a threshold of 3, a ratio of 4.5 gives 4.5 / 6 = 0.75.
  const double scale = spike_threshold + spike_threshold;
  if (ratio > spike_threshold) {
    return {{AnomalyType::kFrequencySpike, cap_severity(ratio / scale),
             rate_change_description("spiked", current_rate, baseline_rate, ratio),
             ids_of(current_records)}};
  }
  // A ratio of zero, meaning no current records, gives no finding, and the test also keeps 1 /
  // ratio finite. With a threshold of 4, a ratio of 0.2 is below 0.25 and scores 5 / 8 = 0.625. A
  // threshold under 1 can satisfy both this test and the spike test, in which case the spike wins.
  if (ratio > 0.0 && ratio < 1.0 / spike_threshold) {
    return {{AnomalyType::kFrequencyDrop, cap_severity((1.0 / ratio) / scale),
             rate_change_description("dropped", current_rate, baseline_rate, ratio),
             ids_of(current_records)}};
  }
  return {};
}

std::vector<AnomalyResult> AnomalyDetector::detect_co_occurrence_break(
    const ReadHandle& reader, const TimeWindow& baseline, const TimeWindow& current,
    std::int32_t min_co_occurrences) const {
  const auto baseline_records = reader.query_range(baseline);
  const auto current_records = reader.query_range(current);
  std::unordered_set<std::string_view> current_types;
  for (const TemporalEvent& record : current_records) current_types.insert(record.type);
  // Each operand is converted before the addition, since doubling a large 32-bit minimum could
  // overflow.
  const double scale =
      static_cast<double>(min_co_occurrences) + static_cast<double>(min_co_occurrences);

  std::vector<AnomalyResult> results;
  // The count throws std::invalid_argument unless the records ascend by valid_from, so the order
  // from query_range must be kept.
  for (const TypePairCount& pair : count_co_occurrences(baseline_records)) {
    if (pair.count < min_co_occurrences) continue;
    const bool first_present = current_types.contains(pair.first);
    // Equal answers mean both types are present or both are absent, and neither case is a break.
    if (first_present == current_types.contains(pair.second)) continue;
    const std::string& present = first_present ? pair.first : pair.second;
    const std::string& absent = first_present ? pair.second : pair.first;
    // The involved ids stay empty because a pair count carries types and no record ids. With a
    // minimum of 5, a count of 8 scores 8 / 10 = 0.8.
    results.push_back({AnomalyType::kCoOccurrenceBreak,
                       cap_severity(static_cast<double>(pair.count) / scale),
                       co_occurrence_description(present, absent, pair.count),
                       {}});
  }
  return results;
}

std::vector<AnomalyResult> AnomalyDetector::detect_loitering(
    const ReadHandle& reader, const TimeWindow& window, double max_duration_secs,
    const std::optional<std::string>& event_type) const {
  std::vector<AnomalyResult> results;
  for (const TemporalEvent& record : reader.query_range(window)) {
    if (event_type && record.type != *event_type) continue;
    const double span_secs = seconds_between(record.valid_from, record.valid_to);
    // Not "greater than": a not-a-number limit reports every record.
    if (span_secs <= max_duration_secs) continue;
    // Severity reaches 1 at twice the limit: a span of 90 s against 60 s scores 90 / 120 = 0.75. A
    // limit of zero divides to infinity, which the cap turns into 1.
    results.push_back({AnomalyType::kLoitering,
                       cap_severity(span_secs / (max_duration_secs + max_duration_secs)),
                       loitering_description(record, span_secs, max_duration_secs),
                       {record.id}});
  }
  return results;
}

std::vector<AnomalyResult> AnomalyDetector::detect_confidence_decay(
    const ReadHandle& reader, const TimeWindow& window, time_point now, double threshold,
    const DecayConfig& decay) const {
  const auto records = reader.query_range(window);
  std::unordered_map<std::string_view, std::int32_t> observations;
  // Counted over the whole window before any record is judged, so even the first record of an id
  // is decayed with its full count.
  for (const TemporalEvent& record : records) ++observations[record.id];

  std::unordered_set<std::string_view> reported;
  std::vector<AnomalyResult> results;
  for (const TemporalEvent& record : records) {
    // Only ids with a finding are skipped. A record that stays at or above the threshold does not
    // settle its id, and a later record of the same id can still be reported.
    if (reported.contains(record.id)) continue;
    // Measured from when the record was stored, not from its valid time; negative when now lies
    // before recorded_at.
    const double elapsed_secs = seconds_between(record.recorded_at, now);
    const double decayed = compute_decay(elapsed_secs, observations[record.id], decay);
    // Not "less than": a not-a-number value or threshold is reported.
    if (decayed >= threshold) continue;
    reported.insert(record.id);
    // Severity is the shortfall as a share of the threshold: 0.2 against 0.5 gives 0.3 / 0.5 =
    // 0.6.
    results.push_back({AnomalyType::kConfidenceDecay,
                       cap_severity((threshold - decayed) / threshold),
                       decay_description(record.id, decayed, threshold, elapsed_secs),
                       {record.id}});
  }
  return results;
}

}  // namespace taverin
