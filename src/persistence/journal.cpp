#include "persistence/journal.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/interruption.h"
#include "persistence/byte_codec.h"
#include "persistence/crc32c.h"
#include "persistence/messages.h"
#include "vectors/kernels.h"

namespace taverin {
namespace {

constexpr std::size_t kHeaderChecked = kJournalHeaderBytes - sizeof(std::uint32_t);
constexpr std::size_t kEventsPerBatch = 4096;
// Events go into one record until it holds this many bytes.
constexpr std::size_t kEventsRecordBytes = std::size_t{64} << 20;

std::string framed(ByteWriter& body) {
  const std::string& content = body.bytes();
  if (content.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error("TemporalCore: a change of " + std::to_string(content.size()) +
                             " bytes is too large for one journal record; the change was not "
                             "made");
  }
  ByteWriter record;
  record.put_u32(static_cast<std::uint32_t>(content.size()));
  record.put_u32(crc32c(record.bytes()));
  record.put_u32(crc32c(content));
  record.bytes().append(content);
  return std::move(record.bytes());
}

ByteWriter body_of(JournalRecordKind kind) {
  ByteWriter body;
  body.put_u8(static_cast<std::uint8_t>(kind));
  return body;
}

std::string header_error(const std::string& path, std::string_view what) {
  return "taverin.open: the journal " + path + " has " + std::string(what) +
         "; nothing was changed";
}

// Reads one vector row of a record, refusing what no store would have taken.
void take_row(ByteReader& in, std::uint32_t dimension, std::vector<float>& into) {
  if (dimension == 0) throw std::runtime_error("a vector of no dimensions");
  in.take_f32s(dimension, into);
  const double length = vector_length(std::span<const float>(into).last(dimension));
  if (!std::isfinite(length) || length == 0.0) {
    throw std::runtime_error("a vector that is zero or not finite");
  }
}

// Decodes one body completely, calling the visitor for its content; throws on anything that
// does not decode or leaves bytes over.
template <typename Visitor>
void decode_body(std::string_view body, Visitor&& visit) {
  ByteReader in(body);
  const auto kind = static_cast<JournalRecordKind>(in.take_u8());
  switch (kind) {
    case JournalRecordKind::kEvents: {
      EventViewList batch;
      for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
        take_event(in, TimeUnit::kTicks, batch);
        if (batch.size() == kEventsPerBatch) {
          visit.events(batch.views(), {});
          batch.clear();
        }
      }
      if (batch.size() > 0) visit.events(batch.views(), {});
      break;
    }
    case JournalRecordKind::kVectorEvents: {
      const std::uint32_t dimension = in.take_u32();
      EventViewList batch;
      std::vector<float> values;
      const auto hand_over = [&] {
        visit.events(batch.views(), VectorBatch{values, dimension});
        batch.clear();
        values.clear();
      };
      for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
        take_event(in, TimeUnit::kTicks, batch);
        take_row(in, dimension, values);
        if (batch.size() == kEventsPerBatch) hand_over();
      }
      if (batch.size() > 0) hand_over();
      break;
    }
    case JournalRecordKind::kVectors: {
      const std::uint32_t dimension = in.take_u32();
      std::vector<record_index> records;
      std::vector<float> values;
      for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
        records.push_back(in.take_u32());
        take_row(in, dimension, values);
      }
      visit.vectors(records, VectorBatch{values, dimension});
      break;
    }
    case JournalRecordKind::kPromote: {
      const std::string_view branch = in.take_string();
      visit.promote(branch, in.take_time(TimeUnit::kTicks));
      break;
    }
    case JournalRecordKind::kRefute:
    case JournalRecordKind::kPrune:
      visit.branch(kind, in.take_string());
      break;
    case JournalRecordKind::kClock:
      visit.clock(in.take_time(TimeUnit::kTicks));
      break;
    case JournalRecordKind::kCheckpoint: {
      SnapshotIdentity snapshot;
      snapshot.size = in.take_u64();
      snapshot.crc = in.take_u32();
      visit.checkpoint(snapshot);
      break;
    }
    default:
      throw std::runtime_error("unknown record kind " + std::to_string(static_cast<int>(kind)));
  }
  if (in.remaining() > 0) throw std::runtime_error("bytes left over after the record");
}

struct IgnoreAll {
  void events(std::span<const EventView>, const VectorBatch&) {}
  void vectors(std::span<const record_index>, const VectorBatch&) {}
  void promote(std::string_view, time_point) {}
  void branch(JournalRecordKind, std::string_view) {}
  void clock(time_point) {}
  void checkpoint(const SnapshotIdentity&) {}
};

struct ApplyTo {
  TemporalCore& core;
  void events(std::span<const EventView> views, const VectorBatch& vectors) {
    core.add_event_views(views, vectors);
  }
  void vectors(std::span<const record_index> records, const VectorBatch& rows) {
    core.attach_vectors(records, rows);
  }
  void promote(std::string_view branch, time_point first_time) {
    core.promote_branch_at(branch, first_time);
  }
  void branch(JournalRecordKind kind, std::string_view name) {
    if (kind == JournalRecordKind::kRefute) core.refute_branch(name);
    if (kind == JournalRecordKind::kPrune) core.prune_branch(name);
  }
  void clock(time_point high_water_mark) { core.advance_clock_to(high_water_mark); }
  void checkpoint(const SnapshotIdentity&) {}
};

struct CollectChanges {
  JournalChanges& changes;
  void events(std::span<const EventView> views, const VectorBatch& vectors) {
    changes.added.add_event_views(views, vectors);
  }
  void vectors(std::span<const record_index>, const VectorBatch&) { changes.complete = false; }
  void promote(std::string_view, time_point) { changes.complete = false; }
  void branch(JournalRecordKind kind, std::string_view name) {
    if (kind == JournalRecordKind::kRefute) changes.refuted.emplace_back(name);
    if (kind == JournalRecordKind::kPrune) changes.complete = false;
  }
  void clock(time_point) {}
  void checkpoint(const SnapshotIdentity&) {}
};

bool all_zero(std::string_view bytes) {
  return bytes.find_first_not_of('\0') == std::string_view::npos;
}

// Reads the record at offset into scan, or sets how reading ends. Zeros to the end of the file
// are space written ahead for records to come: the journal ends cleanly before them. A record
// that fails its checks with nothing but zeros after it is the write a crash interrupted.
bool take_record(std::string_view bytes, std::size_t offset, JournalScan& scan) {
  const std::string_view rest = bytes.substr(offset);
  if (all_zero(rest)) return false;
  auto end_with = [&](std::string problem, std::size_t checked_extent) {
    const bool tail = checked_extent >= rest.size() || all_zero(rest.substr(checked_extent));
    scan.ending = tail ? JournalEnding::kTornTail : JournalEnding::kDamaged;
    scan.problem = (tail ? "a torn last record: " : "") + std::move(problem);
    return false;
  };
  if (rest.size() < kJournalRecordHeaderBytes) return end_with("it is cut short", rest.size());
  ByteReader in(rest);
  const std::uint32_t length = in.take_u32();
  if (in.take_u32() != crc32c(rest.substr(0, sizeof(std::uint32_t)))) {
    return end_with("a record length that fails its checksum", kJournalRecordHeaderBytes);
  }
  const std::uint32_t body_crc = in.take_u32();
  if (length > in.remaining()) return end_with("it is cut short", rest.size());
  const std::string_view body = in.take_bytes(length);
  const std::size_t extent = kJournalRecordHeaderBytes + length;
  if (crc32c(body) != body_crc) return end_with("a record that fails its checksum", extent);
  try {
    decode_body(body, IgnoreAll{});
  } catch (const std::exception& error) {
    scan.ending = JournalEnding::kDamaged;
    scan.problem = std::string("a record that does not decode (") + error.what() + ")";
    return false;
  }
  scan.records.push_back(body);
  scan.valid_end = offset + extent;
  return true;
}

}  // namespace

std::string encode_journal_header(const JournalHeader& header) {
  ByteWriter out;
  out.bytes().append(kJournalMagic);
  out.put_u32(kJournalFormatVersion);
  out.put_u64(header.base.size);
  out.put_u32(header.base.crc);
  out.put_time(header.clock, TimeUnit::kTicks);
  out.put_u32(crc32c(out.bytes()));
  return std::move(out.bytes());
}

namespace {

void check_length(std::string_view id, std::string_view what, std::size_t length) {
  check_storable_length(
      length, [&] { return persistence_messages::string_too_long_for_journal(id, what, length); });
}

void check_lengths(const TemporalEvent& event) {
  check_length(event.id, "id", event.id.size());
  check_length(event.id, "type", event.type.size());
  for (const auto& entry : event.data) {
    check_length(event.id, "data key", entry.first.size());
    check_storable_length(entry.second.size(), [&] {
      return persistence_messages::string_too_long_for_journal(
          event.id, "data value of key '" + persistence_messages::clipped(entry.first) + "'",
          entry.second.size());
    });
  }
  for (const std::string& link : event.causal_links) {
    check_length(event.id, "causal link", link.size());
  }
  check_length(event.id, "branch_id", event.branch_id.size());
}

}  // namespace

std::string journal_events_record(std::span<const TemporalEvent> events,
                                  const VectorBatch& vectors) {
  for (const TemporalEvent& event : events) check_lengths(event);
  const auto kind = vectors.empty() ? JournalRecordKind::kEvents : JournalRecordKind::kVectorEvents;
  // A large batch becomes several records, each of whole events, so no record's length
  // outgrows its 32 bits; replaying them adds the same events in the same order.
  std::string records;
  std::size_t first = 0;
  while (first < events.size() || (first == 0 && records.empty())) {
    ByteWriter encoded;
    std::size_t count = 0;
    for (; first + count < events.size() && encoded.bytes().size() < kEventsRecordBytes; ++count) {
      poll_interruption();  // Nothing is written yet: stopping makes no change.
      encoded.put_event(events[first + count], TimeUnit::kTicks);
      if (!vectors.empty()) encoded.put_f32s(vectors.row(first + count));
    }
    ByteWriter body = body_of(kind);
    if (!vectors.empty()) body.put_u32(vectors.dimension);
    body.put_count(count);
    body.bytes().append(encoded.bytes());
    records += framed(body);
    first += count;
  }
  return records;
}

std::string journal_vectors_record(std::span<const record_index> records, const VectorBatch& rows) {
  ByteWriter body = body_of(JournalRecordKind::kVectors);
  body.put_u32(rows.dimension);
  body.put_count(records.size());
  for (std::size_t index = 0; index < records.size(); ++index) {
    body.put_u32(records[index]);
    body.put_f32s(rows.row(index));
  }
  return framed(body);
}

std::string journal_promote_record(std::string_view branch, time_point first_time) {
  ByteWriter body = body_of(JournalRecordKind::kPromote);
  body.put_string(branch);
  body.put_time(first_time, TimeUnit::kTicks);
  return framed(body);
}

std::string journal_branch_record(JournalRecordKind kind, std::string_view branch) {
  ByteWriter body = body_of(kind);
  body.put_string(branch);
  return framed(body);
}

std::string journal_clock_record(time_point high_water_mark) {
  ByteWriter body = body_of(JournalRecordKind::kClock);
  body.put_time(high_water_mark, TimeUnit::kTicks);
  return framed(body);
}

std::string journal_checkpoint_record(const SnapshotIdentity& snapshot) {
  ByteWriter body = body_of(JournalRecordKind::kCheckpoint);
  body.put_u64(snapshot.size);
  body.put_u32(snapshot.crc);
  return framed(body);
}

JournalScan scan_journal(std::string_view bytes, const std::string& path) {
  if (bytes.size() < kJournalHeaderBytes) {
    throw std::runtime_error(header_error(path, "a header cut short"));
  }
  ByteReader in(bytes);
  if (in.take_bytes(kJournalMagic.size()) != kJournalMagic) {
    throw std::runtime_error(header_error(path, "a wrong magic (it is not a journal)"));
  }
  const std::uint32_t version = in.take_u32();
  JournalScan scan;
  scan.header.base.size = in.take_u64();
  scan.header.base.crc = in.take_u32();
  scan.header.clock = in.take_time(TimeUnit::kTicks);
  if (in.take_u32() != crc32c(bytes.substr(0, kHeaderChecked))) {
    throw std::runtime_error(header_error(path, "a header that fails its checksum"));
  }
  if (version != kJournalFormatVersion) {
    throw std::runtime_error(
        header_error(path, "an unsupported format version " + std::to_string(version)));
  }
  scan.valid_end = kJournalHeaderBytes;
  while (take_record(bytes, scan.valid_end, scan)) {
  }
  return scan;
}

JournalScan scan_journal_records(std::string_view bytes) {
  JournalScan scan;
  while (take_record(bytes, scan.valid_end, scan)) {
  }
  return scan;
}

void replay_journal_record(TemporalCore& core, std::string_view body) {
  decode_body(body, ApplyTo{core});
}

std::optional<SnapshotIdentity> checkpoint_named(std::string_view body) {
  if (body.empty() || body[0] != static_cast<char>(JournalRecordKind::kCheckpoint)) return {};
  struct Catch : IgnoreAll {
    std::optional<SnapshotIdentity> found;
    void checkpoint(const SnapshotIdentity& snapshot) { found = snapshot; }
  } visitor;
  decode_body(body, visitor);
  return visitor.found;
}

std::optional<time_point> clock_named(std::string_view body) {
  if (body.empty() || body[0] != static_cast<char>(JournalRecordKind::kClock)) return {};
  return ByteReader(body.substr(1)).take_time(TimeUnit::kTicks);
}

std::optional<std::size_t> first_record_continuing(const JournalScan& scan,
                                                   const SnapshotIdentity& snapshot) {
  if (scan.header.base == snapshot) return 0;
  for (std::size_t index = scan.records.size(); index > 0; --index) {
    if (checkpoint_named(scan.records[index - 1]) == snapshot) return index;
  }
  return std::nullopt;
}

void replay_journal_from(TemporalCore& core, const JournalScan& scan, std::size_t first,
                         const std::function<void(std::string_view)>& on_record) {
  for (std::size_t index = 0; index < scan.records.size(); ++index) {
    poll_interruption();
    const std::string_view body = scan.records[index];
    if (index >= first) {
      replay_journal_record(core, body);
    } else if (auto clock = clock_named(body)) {
      core.advance_clock_to(*clock);
    }
    if (on_record) on_record(body);
  }
}

JournalChanges collect_journal_changes(const JournalScan& scan) {
  JournalChanges changes;
  for (const std::string_view body : scan.records) {
    poll_interruption();
    decode_body(body, CollectChanges{changes});
    if (!changes.complete) break;
  }
  return changes;
}

}  // namespace taverin
