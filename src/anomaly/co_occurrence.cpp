#include "anomaly/co_occurrence.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace taverin {
namespace {

constexpr const char* kUnsortedRecords =
    "count_co_occurrences: records are not in ascending valid_from";

using type_number = std::uint32_t;
constexpr int kTypeNumberBits = 32;

// Every record's type as a number; the numbers follow the byte-wise order of the names, so
// ordering pairs of numbers orders the pairs of names.
struct TypeNumbering {
  std::vector<std::string_view> names;  // Indexed by type number.
  std::vector<type_number> of_record;   // Indexed by record position.
};

TypeNumbering number_types(const std::vector<TemporalEvent>& records) {
  std::unordered_map<std::string_view, type_number> first_seen;
  std::vector<std::string_view> names;
  std::vector<type_number> of_record;
  of_record.reserve(records.size());
  for (const TemporalEvent& record : records) {
    auto [entry, added] =
        first_seen.try_emplace(record.type, static_cast<type_number>(names.size()));
    if (added) names.push_back(record.type);
    of_record.push_back(entry->second);
  }
  std::vector<type_number> by_name(names.size());
  std::iota(by_name.begin(), by_name.end(), type_number{0});
  std::sort(by_name.begin(), by_name.end(),
            [&](type_number a, type_number b) { return names[a] < names[b]; });
  std::vector<type_number> rank(names.size());
  TypeNumbering numbering;
  for (type_number position = 0; position < by_name.size(); ++position) {
    rank[by_name[position]] = position;
    numbering.names.push_back(names[by_name[position]]);
  }
  for (type_number& type : of_record) type = rank[type];
  numbering.of_record = std::move(of_record);
  return numbering;
}

// A record running forwards that is still open at the sweep's current instant.
struct OpenRecord {
  time_point end;
  time_point start;
  type_number type;

  bool operator>(const OpenRecord& other) const { return end > other.end; }
};

// Visits records in ascending start and counts, per type pair, the co-occurring pairs each
// record forms with the records visited before it. For an earlier record a and a later record
// b (a starts no later than b), the Allen rule reduces to: they co-occur when a ends after b's
// start and b ends after a's start, or when both are the same point. Only records running
// forwards can end after a later start, so only they are kept open.
class CoOccurrenceSweep {
 public:
  explicit CoOccurrenceSweep(std::size_t type_count)
      : open_count_(type_count),
        open_slot_(type_count),
        opened_now_(type_count),
        points_now_(type_count) {}

  void visit(time_point start, time_point end, type_number type) {
    if (!started_ || start != instant_) begin_instant(start);
    if (end > start) {
      count_with_open(type, /*exclude_opened_now=*/false);
      open({end, start, type});
    } else if (end == start) {
      count_with_open(type, /*exclude_opened_now=*/true);
      count_with_same_points(type);
    } else {
      count_backward(end, type);
    }
  }

  // (pair key, count) ascending by key.
  std::vector<std::pair<std::uint64_t, std::int64_t>> sorted_counts() const {
    std::vector<std::pair<std::uint64_t, std::int64_t>> counts(pair_counts_.begin(),
                                                               pair_counts_.end());
    std::sort(counts.begin(), counts.end());
    return counts;
  }

  static std::pair<type_number, type_number> pair_of(std::uint64_t key) {
    return {static_cast<type_number>(key >> kTypeNumberBits), static_cast<type_number>(key)};
  }

 private:
  void begin_instant(time_point start) {
    close_records_ending_by(start);
    for (type_number type : opened_types_now_) opened_now_[type] = 0;
    for (type_number type : point_types_now_) points_now_[type] = 0;
    opened_types_now_.clear();
    point_types_now_.clear();
    instant_ = start;
    started_ = true;
  }

  // A record ending exactly at a later start only meets it.
  void close_records_ending_by(time_point instant) {
    while (!open_.empty() && open_.front().end <= instant) {
      const type_number type = open_.front().type;
      std::pop_heap(open_.begin(), open_.end(), std::greater<>{});
      open_.pop_back();
      if (--open_count_[type] == 0) remove_open_type(type);
    }
  }

  void open(const OpenRecord& record) {
    open_.push_back(record);
    std::push_heap(open_.begin(), open_.end(), std::greater<>{});
    if (open_count_[record.type]++ == 0) {
      open_slot_[record.type] = open_types_.size();
      open_types_.push_back(record.type);
    }
    if (opened_now_[record.type]++ == 0) opened_types_now_.push_back(record.type);
  }

  void remove_open_type(type_number type) {
    const std::size_t slot = open_slot_[type];
    open_types_[slot] = open_types_.back();
    open_slot_[open_types_[slot]] = slot;
    open_types_.pop_back();
  }

  // A point at the start of an open record is met by it, so those are left out for points.
  void count_with_open(type_number type, bool exclude_opened_now) {
    for (type_number other : open_types_) {
      if (other == type) continue;
      const std::int64_t count = open_count_[other] - (exclude_opened_now ? opened_now_[other] : 0);
      if (count > 0) add(type, other, count);
    }
  }

  void count_with_same_points(type_number type) {
    for (type_number other : point_types_now_) {
      if (other != type) add(type, other, points_now_[other]);
    }
    if (points_now_[type]++ == 0) point_types_now_.push_back(type);
  }

  // Rare: a record running backwards co-occurs with an open record only when it ends after the
  // open record's start, so the open records are checked one by one.
  void count_backward(time_point end, type_number type) {
    for (const OpenRecord& record : open_) {
      if (record.type != type && record.start < end) add(type, record.type, 1);
    }
  }

  void add(type_number a, type_number b, std::int64_t count) {
    const auto [low, high] = std::minmax(a, b);
    pair_counts_[(std::uint64_t{low} << kTypeNumberBits) | high] += count;
  }

  bool started_ = false;
  time_point instant_{};                       // Start of the records being visited.
  std::vector<OpenRecord> open_;               // Min-heap by end; every entry ends after instant_.
  std::vector<std::int64_t> open_count_;       // Per type: entries of open_.
  std::vector<type_number> open_types_;        // Types with a nonzero open_count_, any order.
  std::vector<std::size_t> open_slot_;         // Per open type: its position in open_types_.
  std::vector<std::int64_t> opened_now_;       // Per type: entries of open_ starting at instant_.
  std::vector<std::int64_t> points_now_;       // Per type: points visited at instant_.
  std::vector<type_number> opened_types_now_;  // Types with a nonzero opened_now_.
  std::vector<type_number> point_types_now_;   // Types with a nonzero points_now_.
  std::unordered_map<std::uint64_t, std::int64_t> pair_counts_;  // Key: low << 32 | high.
};

bool starts_ascend(const std::vector<TemporalEvent>& records) {
  return std::is_sorted(
      records.begin(), records.end(),
      [](const TemporalEvent& a, const TemporalEvent& b) { return a.valid_from < b.valid_from; });
}

}  // namespace

std::vector<TypePairCount> count_co_occurrences(const std::vector<TemporalEvent>& records) {
  if (!starts_ascend(records)) throw std::invalid_argument(kUnsortedRecords);
  const TypeNumbering types = number_types(records);
  CoOccurrenceSweep sweep(types.names.size());
  for (std::size_t position = 0; position < records.size(); ++position) {
    const TemporalEvent& record = records[position];
    sweep.visit(record.valid_from, record.valid_to, types.of_record[position]);
  }
  std::vector<TypePairCount> result;
  for (const auto& [key, count] : sweep.sorted_counts()) {
    const auto [low, high] = CoOccurrenceSweep::pair_of(key);
    result.push_back({std::string(types.names[low]), std::string(types.names[high]), count});
  }
  return result;
}

}  // namespace taverin
