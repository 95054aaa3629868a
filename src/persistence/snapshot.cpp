#include "persistence/snapshot.h"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <utility>

#include "persistence/file_io.h"
#include "persistence/messages.h"

namespace taverin {
namespace {

namespace messages = persistence_messages;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Long strings are read in pieces so that a claimed length costs memory only as its bytes
// actually arrive.
constexpr std::size_t kStringPieceBytes = std::size_t{64} << 10;
constexpr int kBitsPerByte = 8;

bool fits_snapshot(time_point value) {
  return value >= kEarliestSnapshotTime && value <= kLatestSnapshotTime;
}

// Refuses the save before any file is touched.
void check_times_fit(const TemporalCore& core) {
  for (record_index index = 0; index < core.record_count(); ++index) {
    const StoredEvent& record = core.record(index);
    const std::pair<const char*, time_point> times[] = {{"valid_from", record.valid_from},
                                                        {"valid_to", record.valid_to},
                                                        {"recorded_at", record.recorded_at}};
    for (const auto& [field, value] : times) {
      if (!fits_snapshot(value)) {
        throw std::runtime_error(messages::unrepresentable_time(core.id_name(record.id), field));
      }
    }
  }
}

class SnapshotEncoder {
 public:
  explicit SnapshotEncoder(AtomicFileWriter& file) : file_(file) {}

  void put_magic() { file_.write(kSnapshotMagic.data(), kSnapshotMagic.size()); }
  void put_u32(std::uint32_t value) { put_little_endian(value); }
  void put_count(std::size_t count) {
    if (count > kMaxU32) throw std::runtime_error(std::string(messages::kCountTooLarge));
    put_u32(static_cast<std::uint32_t>(count));
  }
  void put_time(time_point value) {
    put_little_endian(
        static_cast<std::uint64_t>(value.time_since_epoch().count() * kNanosecondsPerTick));
  }
  void put_f64(double value) { put_little_endian(std::bit_cast<std::uint64_t>(value)); }
  void put_string(std::string_view text) {
    if (text.size() > kMaxU32) throw std::runtime_error(std::string(messages::kStringTooLong));
    put_u32(static_cast<std::uint32_t>(text.size()));
    file_.write(text.data(), text.size());
  }

 private:
  template <typename Unsigned>
  void put_little_endian(Unsigned value) {
    std::array<unsigned char, sizeof(Unsigned)> bytes;
    for (auto& byte : bytes) {
      byte = static_cast<unsigned char>(value);
      value >>= kBitsPerByte;
    }
    file_.write(bytes.data(), bytes.size());
  }

  AtomicFileWriter& file_;
};

void put_record(SnapshotEncoder& out, const TemporalCore& core, const StoredEvent& record) {
  out.put_string(core.id_name(record.id));
  out.put_time(record.valid_from);
  out.put_time(record.valid_to);
  out.put_time(record.recorded_at);
  out.put_string(core.type_name(record));
  out.put_count(core.data(record).size());
  for (const DataEntry& entry : core.data(record)) {
    out.put_string(core.data_key(entry));
    out.put_string(core.data_value(entry));
  }
  out.put_count(record.link_count);
  for (id_number link : core.links(record)) out.put_string(core.id_name(link));
  out.put_string(core.branch_name(record.branch));
  out.put_f64(record.confidence);
}

class SnapshotDecoder {
 public:
  explicit SnapshotDecoder(FileReader& file) : file_(file) {}

  void take_bytes(char* out, std::size_t size) {
    if (file_.read(out, size) != size) throw std::runtime_error(std::string(messages::kTruncated));
  }
  std::uint32_t take_u32() { return take_little_endian<std::uint32_t>(); }
  time_point take_time() {
    const auto nanoseconds = static_cast<std::int64_t>(take_little_endian<std::uint64_t>());
    return from_ticks(nanoseconds / kNanosecondsPerTick);
  }
  double take_f64() { return std::bit_cast<double>(take_little_endian<std::uint64_t>()); }
  std::string take_string();
  TemporalEvent take_event();

 private:
  template <typename Unsigned>
  Unsigned take_little_endian() {
    std::array<char, sizeof(Unsigned)> bytes;
    take_bytes(bytes.data(), bytes.size());
    Unsigned value = 0;
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte) {
      value = static_cast<Unsigned>(value << kBitsPerByte) | static_cast<unsigned char>(*byte);
    }
    return value;
  }

  FileReader& file_;
};

std::string SnapshotDecoder::take_string() {
  const std::uint32_t length = take_u32();
  if (length > kMaxSnapshotString) {
    throw std::runtime_error(messages::absurdly_long_string(length));
  }
  std::string text;
  while (text.size() < length) {
    const std::size_t start = text.size();
    const std::size_t piece = std::min<std::size_t>(length - start, kStringPieceBytes);
    text.resize(start + piece);
    take_bytes(text.data() + start, piece);
  }
  return text;
}

TemporalEvent SnapshotDecoder::take_event() {
  TemporalEvent event;
  event.id = take_string();
  event.valid_from = take_time();
  event.valid_to = take_time();
  event.recorded_at = take_time();
  event.type = take_string();
  for (std::uint32_t remaining = take_u32(); remaining > 0; --remaining) {
    std::string key = take_string();
    std::string value = take_string();
    event.data.emplace(std::move(key), std::move(value));  // A repeated key keeps its first value.
  }
  for (std::uint32_t remaining = take_u32(); remaining > 0; --remaining) {
    event.causal_links.push_back(take_string());
  }
  event.branch_id = take_string();
  event.confidence = take_f64();
  return event;
}

}  // namespace

void write_snapshot(const TemporalCore& core, const std::string& path) {
  auto lock = core.read_lock();
  check_times_fit(core);
  AtomicFileWriter file(path);
  SnapshotEncoder out(file);
  out.put_magic();
  out.put_u32(kSnapshotFormatVersion);
  out.put_count(core.record_count());
  for (record_index index = 0; index < core.record_count(); ++index) {
    put_record(out, core, core.record(index));
  }
  std::vector<branch_number> refuted;
  for (branch_number branch = 0; branch < core.branch_count(); ++branch) {
    if (core.is_refuted_number(branch)) refuted.push_back(branch);
  }
  out.put_count(refuted.size());
  for (branch_number branch : refuted) out.put_string(core.branch_name(branch));
  file.commit();
}

Snapshot read_snapshot(const std::string& path) {
  FileReader file(path);
  SnapshotDecoder in(file);
  std::array<char, kSnapshotMagic.size()> magic;
  in.take_bytes(magic.data(), magic.size());
  if (std::string_view(magic.data(), magic.size()) != kSnapshotMagic) {
    throw std::runtime_error(messages::bad_magic(path));
  }
  const std::uint32_t version = in.take_u32();
  if (version != kSnapshotFormatVersion) {
    throw std::runtime_error(messages::unsupported_version(version, path));
  }
  // Vectors grow with the records actually read: the counts are only claims.
  Snapshot snapshot;
  for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
    snapshot.events.push_back(in.take_event());
  }
  for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
    snapshot.refuted_branches.push_back(in.take_string());
  }
  return snapshot;
}

}  // namespace taverin
