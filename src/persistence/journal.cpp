#include "persistence/journal.h"

#include <algorithm>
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
// Events go into one record until it holds this many bytes.
constexpr std::size_t kEventsRecordBytes = std::size_t{64} << 20;

// A record framed in place: room for its header first, the body after it, and the header filled
// in once the body is complete, so the body is never copied.
class RecordWriter {
 public:
  // Starts a record of kind at the end of out.
  RecordWriter(ByteWriter& out, JournalRecordKind kind) : out_(out), start_(out.bytes().size()) {
    out_.bytes().append(kJournalRecordHeaderBytes, '\0');
    out_.put_u8(static_cast<std::uint8_t>(kind));
  }
  ByteWriter& body() { return out_; }
  std::size_t body_size() const { return out_.bytes().size() - body_start(); }
  // Fills in the header: the body's length, the checksum of that length, the body's checksum.
  void finish() {
    const std::size_t length = body_size();
    if (length > std::numeric_limits<std::uint32_t>::max()) {
      throw std::runtime_error("TemporalCore: a change of " + std::to_string(length) +
                               " bytes is too large for one journal record; the change was not "
                               "made");
    }
    out_.put_u32_at(start_, static_cast<std::uint32_t>(length));
    const std::string_view bytes = out_.bytes();
    out_.put_u32_at(start_ + 4, crc32c(bytes.substr(start_, sizeof(std::uint32_t))));
    out_.put_u32_at(start_ + 8, crc32c(bytes.substr(body_start())));
  }

 private:
  std::size_t body_start() const { return start_ + kJournalRecordHeaderBytes; }

  ByteWriter& out_;
  std::size_t start_;
};

// One record of kind, its body after the kind byte put by write_body.
template <typename BodyWriter>
std::string record_of(JournalRecordKind kind, BodyWriter&& write_body) {
  ByteWriter out;
  RecordWriter record(out, kind);
  write_body(record.body());
  record.finish();
  return std::move(out.bytes());
}

std::string header_error(const std::string& path, std::string_view what) {
  return "taverin.open: the journal " + path + " has " + std::string(what) +
         "; nothing was changed";
}

// Reads one vector row of a record, refusing what no store would have taken.
void take_row(ByteReader& in, std::uint32_t dimension, std::vector<float>& into) {
  if (dimension == 0) throw std::runtime_error("a vector of no dimensions");
  in.take_f32s(dimension, into);
  // Only the row just read is measured, since into gathers rows across calls.
  const double length = vector_length(std::span<const float>(into).last(dimension));
  if (!std::isfinite(length) || length == 0.0) {
    throw std::runtime_error("a vector that is zero or not finite");
  }
}

// One body decoded whole and checked, before any of it is handed on: a record is applied
// completely or not at all. Its views point into the body.
struct DecodedBody {
  JournalRecordKind kind{};
  EventViewList events;               // kEvents, kVectorEvents.
  std::uint32_t dimension = 0;        // kVectorEvents, kVectors.
  std::vector<float> values;          // Their rows, back to back.
  std::vector<record_index> records;  // kVectors.
  std::vector<std::string> ids;       // kErase.
  std::string_view branch;            // kPromote, kRefute, kPrune.
  time_point time{};                  // kPromote, kClock.
  SnapshotIdentity snapshot;          // kCheckpoint.

  VectorBatch rows() const { return VectorBatch{values, dimension}; }
};

// Decodes body completely into decoded (reusing its room); throws on anything that does not
// decode or leaves bytes over.
void decode_body(std::string_view body, DecodedBody& decoded) {
  ByteReader in(body);
  decoded.kind = static_cast<JournalRecordKind>(in.take_u8());
  decoded.events.clear();
  decoded.values.clear();
  decoded.records.clear();
  decoded.ids.clear();
  switch (decoded.kind) {
    case JournalRecordKind::kEvents:
      decoded.dimension = 0;
      for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
        take_event(in, TimeUnit::kTicks, decoded.events);
      }
      break;
    case JournalRecordKind::kVectorEvents:
      decoded.dimension = in.take_u32();
      for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
        take_event(in, TimeUnit::kTicks, decoded.events);
        if (decoded.events.last().retracted) throw std::runtime_error("a retraction with a vector");
        take_row(in, decoded.dimension, decoded.values);
      }
      break;
    case JournalRecordKind::kVectors:
      decoded.dimension = in.take_u32();
      for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
        decoded.records.push_back(in.take_u32());
        take_row(in, decoded.dimension, decoded.values);
      }
      break;
    case JournalRecordKind::kPromote:
      decoded.branch = in.take_string();
      decoded.time = in.take_time(TimeUnit::kTicks);
      break;
    case JournalRecordKind::kRefute:
    case JournalRecordKind::kPrune:
      decoded.branch = in.take_string();
      break;
    case JournalRecordKind::kClock:
      decoded.time = in.take_time(TimeUnit::kTicks);
      break;
    case JournalRecordKind::kCheckpoint:
      decoded.snapshot.size = in.take_u64();
      decoded.snapshot.crc = in.take_u32();
      break;
    case JournalRecordKind::kErase:
      for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
        decoded.ids.emplace_back(in.take_string());
      }
      break;
    default:
      throw std::runtime_error("unknown record kind " +
                               std::to_string(static_cast<int>(decoded.kind)));
  }
  if (in.remaining() > 0) throw std::runtime_error("bytes left over after the record");
}

// Applies a decoded body to core through its public operations (a checkpoint changes nothing).
void apply(TemporalCore& core, DecodedBody& decoded) {
  switch (decoded.kind) {
    case JournalRecordKind::kEvents:
    case JournalRecordKind::kVectorEvents:
      if (decoded.events.size() > 0) core.add_event_views(decoded.events.views(), decoded.rows());
      break;
    case JournalRecordKind::kVectors:
      core.attach_vectors(decoded.records, decoded.rows());
      break;
    case JournalRecordKind::kPromote:
      core.promote_branch_at(decoded.branch, decoded.time);
      break;
    case JournalRecordKind::kRefute:
      core.refute_branch(decoded.branch);
      break;
    case JournalRecordKind::kPrune:
      core.prune_branch(decoded.branch);
      break;
    case JournalRecordKind::kClock:
      core.advance_clock_to(decoded.time);
      break;
    case JournalRecordKind::kErase:
      core.erase(decoded.ids, std::nullopt);
      break;
    case JournalRecordKind::kCheckpoint:
      break;
  }
}

// What a run of records changes that the run alone tells; false once it holds a change that
// needs the store it continues.
bool collect(JournalChanges& changes, DecodedBody& decoded) {
  switch (decoded.kind) {
    case JournalRecordKind::kEvents:
    case JournalRecordKind::kVectorEvents:
      changes.added.add_event_views(decoded.events.views(), decoded.rows());
      return true;
    case JournalRecordKind::kRefute:
      changes.refuted.emplace_back(decoded.branch);
      return true;
    case JournalRecordKind::kClock:
    case JournalRecordKind::kCheckpoint:
      return true;
    case JournalRecordKind::kVectors:
    case JournalRecordKind::kPromote:
    case JournalRecordKind::kPrune:
    case JournalRecordKind::kErase:
      return false;
  }
  return false;
}

// Empty input counts as all zero, so a journal that stops exactly after a record ends cleanly.
bool all_zero(std::string_view bytes) {
  return bytes.find_first_not_of('\0') == std::string_view::npos;
}

// Reads the record at offset into scan, or sets how reading ends. Zeros to the end of the file
// are space written ahead for records to come: the journal ends cleanly before them. A record
// that fails its checks with nothing but zeros after it is the write a crash interrupted.
// A record that reads whole is decoded into decoded and handed to on_record(body, decoded).
template <typename OnRecord>
bool take_record(std::string_view bytes, std::size_t offset, JournalScan& scan,
                 DecodedBody& decoded, OnRecord&& on_record) {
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
    decode_body(body, decoded);
  } catch (const std::exception& error) {
    scan.ending = JournalEnding::kDamaged;
    scan.problem = std::string("a record that does not decode (") + error.what() + ")";
    return false;
  }
  scan.records.push_back(body);
  scan.valid_end = offset + extent;
  on_record(body, decoded);
  return true;
}

// Reads the records of bytes from scan.valid_end on, handing each to on_record.
template <typename OnRecord>
void take_records(std::string_view bytes, JournalScan& scan, OnRecord&& on_record) {
  DecodedBody decoded;
  while (take_record(bytes, scan.valid_end, scan, decoded, on_record)) {
  }
}

void ignore(std::string_view, DecodedBody&) {}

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

// The pairs an event's map would hold, as the store keeps them: ascending keys, the first value
// of a repeated key. Sorted into scratch only when data is not so already.
std::span<const std::pair<std::string_view, std::string_view>> canonical_data(
    std::span<const std::pair<std::string_view, std::string_view>> data,
    std::vector<std::pair<std::string_view, std::string_view>>& scratch) {
  const auto not_ascending = [](const auto& a, const auto& b) { return a.first >= b.first; };
  if (std::adjacent_find(data.begin(), data.end(), not_ascending) == data.end()) return data;
  scratch.assign(data.begin(), data.end());
  std::stable_sort(scratch.begin(), scratch.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto same_key = [](const auto& a, const auto& b) { return a.first == b.first; };
  scratch.erase(std::unique(scratch.begin(), scratch.end(), same_key), scratch.end());
  return scratch;
}

auto fields_of(const EventView& view,
               std::span<const std::pair<std::string_view, std::string_view>> data) {
  return EventFields{view.id, view.valid_from,   view.valid_to,  view.recorded_at, view.type,
                     data,    view.causal_links, view.branch_id, view.confidence,  view.retracted};
}

template <typename Fields>
void check_journal_lengths(const Fields& event) {
  check_storable_event(event, [&](EventString what, std::string_view key, std::size_t length) {
    // A key too long is named without its text.
    const std::string field =
        what == EventString::kDataKey ? "data key" : persistence_messages::field_named(what, key);
    return persistence_messages::string_too_long_for_journal(event.id, field, length);
  });
}

}  // namespace

std::string journal_events_record(std::span<const EventView> events, const VectorBatch& vectors) {
  std::vector<std::pair<std::string_view, std::string_view>> scratch;
  for (const EventView& event : events) {
    check_journal_lengths(fields_of(event, canonical_data(event.data, scratch)));
  }
  const auto kind = vectors.empty() ? JournalRecordKind::kEvents : JournalRecordKind::kVectorEvents;
  // A large batch becomes several records, each of whole events, so no record's length
  // outgrows its 32 bits; replaying them adds the same events in the same order.
  ByteWriter out;
  std::size_t first = 0;
  while (first < events.size() || (first == 0 && out.bytes().empty())) {
    RecordWriter record(out, kind);
    ByteWriter& body = record.body();
    if (!vectors.empty()) body.put_u32(vectors.dimension);
    const std::size_t count_at = body.bytes().size();
    body.put_u32(0);  // The count, known once the record is full.
    std::size_t count = 0;
    // The kind byte and the count (with vectors, the dimension too) before the events.
    const std::size_t before_events = record.body_size();
    for (; first + count < events.size() && record.body_size() - before_events < kEventsRecordBytes;
         ++count) {
      poll_interruption();  // Nothing is written yet: stopping makes no change.
      const EventView& event = events[first + count];
      body.put_event(fields_of(event, canonical_data(event.data, scratch)), TimeUnit::kTicks);
      if (!vectors.empty()) body.put_f32s(vectors.row(first + count));
    }
    body.put_u32_at(count_at, static_cast<std::uint32_t>(count));
    record.finish();
    first += count;
  }
  return std::move(out.bytes());
}

std::string journal_events_record(std::span<const TemporalEvent> events,
                                  const VectorBatch& vectors) {
  EventViewList views = views_of(events);
  return journal_events_record(views.views(), vectors);
}

std::string journal_vectors_record(std::span<const record_index> records, const VectorBatch& rows) {
  return record_of(JournalRecordKind::kVectors, [&](ByteWriter& body) {
    body.put_u32(rows.dimension);
    body.put_count(records.size());
    for (std::size_t index = 0; index < records.size(); ++index) {
      body.put_u32(records[index]);
      body.put_f32s(rows.row(index));
    }
  });
}

std::string journal_promote_record(std::string_view branch, time_point first_time) {
  return record_of(JournalRecordKind::kPromote, [&](ByteWriter& body) {
    body.put_string(branch);
    body.put_time(first_time, TimeUnit::kTicks);
  });
}

std::string journal_branch_record(JournalRecordKind kind, std::string_view branch) {
  return record_of(kind, [&](ByteWriter& body) { body.put_string(branch); });
}

std::string journal_clock_record(time_point high_water_mark) {
  return record_of(JournalRecordKind::kClock,
                   [&](ByteWriter& body) { body.put_time(high_water_mark, TimeUnit::kTicks); });
}

std::string journal_erase_record(std::span<const std::string_view> ids) {
  return record_of(JournalRecordKind::kErase, [&](ByteWriter& body) {
    body.put_count(ids.size());
    for (const std::string_view id : ids) body.put_string(id);
  });
}

std::string journal_checkpoint_record(const SnapshotIdentity& snapshot) {
  return record_of(JournalRecordKind::kCheckpoint, [&](ByteWriter& body) {
    body.put_u64(snapshot.size);
    body.put_u32(snapshot.crc);
  });
}

namespace {

JournalHeader read_header(std::string_view bytes, const std::string& path) {
  if (bytes.size() < kJournalHeaderBytes) {
    throw std::runtime_error(header_error(path, "a header cut short"));
  }
  ByteReader in(bytes);
  if (in.take_bytes(kJournalMagic.size()) != kJournalMagic) {
    throw std::runtime_error(header_error(path, "a wrong magic (it is not a journal)"));
  }
  const std::uint32_t version = in.take_u32();
  JournalHeader header;
  header.base.size = in.take_u64();
  header.base.crc = in.take_u32();
  header.clock = in.take_time(TimeUnit::kTicks);
  if (in.take_u32() != crc32c(bytes.substr(0, kHeaderChecked))) {
    throw std::runtime_error(header_error(path, "a header that fails its checksum"));
  }
  if (version != kJournalFormatVersion) {
    throw std::runtime_error(
        header_error(path, "an unsupported format version " + std::to_string(version)));
  }
  return header;
}

// Applies each record to core as it is read, as replay_journal_from does.
auto applying_to(TemporalCore& core, const std::function<void(std::string_view)>& on_record) {
  return [&core, &on_record](std::string_view body, DecodedBody& decoded) {
    poll_interruption();
    apply(core, decoded);
    if (on_record) on_record(body);
  };
}

}  // namespace

JournalScan scan_journal(std::string_view bytes, const std::string& path) {
  JournalScan scan;
  scan.header = read_header(bytes, path);
  scan.valid_end = kJournalHeaderBytes;
  take_records(bytes, scan, ignore);
  return scan;
}

JournalScan scan_journal_records(std::string_view bytes) {
  JournalScan scan;
  take_records(bytes, scan, ignore);
  return scan;
}

JournalReplay replay_journal(std::string_view bytes, const std::string& path, TemporalCore& core,
                             const SnapshotIdentity& snapshot,
                             const std::function<void(std::string_view)>& on_record) {
  JournalReplay replay;
  JournalScan& scan = replay.scan;
  scan.header = read_header(bytes, path);
  scan.valid_end = kJournalHeaderBytes;
  if (scan.header.base == snapshot) {
    replay.first = 0;
    core.advance_clock_to(scan.header.clock);
    take_records(bytes, scan, applying_to(core, on_record));
    return replay;
  }
  // Continued after a checkpoint record, if one names snapshot: known once every record is read.
  take_records(bytes, scan, ignore);
  replay.first = first_record_continuing(scan, snapshot);
  if (replay.first) {
    core.advance_clock_to(scan.header.clock);
    replay_journal_from(core, scan, *replay.first, on_record);
  }
  return replay;
}

JournalScan replay_journal_records(std::string_view bytes, TemporalCore& core,
                                   const std::function<void(std::string_view)>& on_record) {
  JournalScan scan;
  take_records(bytes, scan, applying_to(core, on_record));
  return scan;
}

void replay_journal_record(TemporalCore& core, std::string_view body) {
  DecodedBody decoded;
  decode_body(body, decoded);
  apply(core, decoded);
}

std::optional<SnapshotIdentity> checkpoint_named(std::string_view body) {
  if (body.empty() || body[0] != static_cast<char>(JournalRecordKind::kCheckpoint)) return {};
  DecodedBody decoded;
  decode_body(body, decoded);
  return decoded.snapshot;
}

bool is_erasure(std::string_view body) {
  return !body.empty() && body[0] == static_cast<char>(JournalRecordKind::kErase);
}

std::optional<time_point> clock_named(std::string_view body) {
  if (body.empty() || body[0] != static_cast<char>(JournalRecordKind::kClock)) return {};
  // Skips the kind byte and reads the time alone, without decode_body's check for leftover bytes;
  // bodies taken from a scan have already passed it.
  return ByteReader(body.substr(1)).take_time(TimeUnit::kTicks);
}

std::optional<std::size_t> first_record_continuing(const JournalScan& scan,
                                                   const SnapshotIdentity& snapshot) {
  if (scan.header.base == snapshot) return 0;
  // Searches from the newest record back. Counting from 0, if record 2 of 5 names the snapshot the
  // answer is 3, the first record after it; a checkpoint in last place gives 5, leaving nothing to
  // replay.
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
    // Records before first are not applied again, apart from clock moves: with first = 3, records
    // 0 to 2 contribute only their clocks.
    if (index >= first) {
      replay_journal_record(core, body);
    } else if (auto clock = clock_named(body)) {
      core.advance_clock_to(*clock);
    }
    // Called for skipped records too, and after the record has been applied.
    if (on_record) on_record(body);
  }
}

JournalChanges collect_journal_changes(const JournalScan& scan) {
  JournalChanges changes;
  DecodedBody decoded;
  for (const std::string_view body : scan.records) {
    poll_interruption();
    decode_body(body, decoded);
    if (!collect(changes, decoded)) {
      changes.complete = false;
      break;
    }
  }
  return changes;
}

}  // namespace taverin
