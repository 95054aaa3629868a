#include "persistence/snapshot.h"

#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/interruption.h"
#include "persistence/crc32c.h"
#include "persistence/file_io.h"
#include "persistence/messages.h"
#include "search/vector_search.h"

namespace taverin {
namespace {

namespace messages = persistence_messages;

// A threshold, not a limit: the buffer is drained after the record that crosses it, so it can
// exceed 1 MiB by most of one record.
constexpr std::size_t kWriteChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kEventsPerBatch = 4096;
// Batch size for background parsing; add_to turns to that only when more than kEventsPerBatch
// events seem present.
constexpr std::size_t kEventsPerReadAhead = 16384;
constexpr std::size_t kTrailerBytes = 4;
constexpr std::size_t kHeaderBytes = kSnapshotMagic.size() + sizeof(std::uint32_t);
// Bytes read at a time where nothing else decides.
constexpr std::size_t kReadBytes = std::size_t{2} << 20;
// Sizes a batch's first buffer: 4096 events give 524288 bytes, 16384 give 2 MiB. A low guess costs
// smaller batches, not failure.
constexpr std::size_t kBytesPerEventGuess = 128;
// Id length, three times, type length, data count, link count, branch length, confidence.
constexpr std::size_t kSmallestEventBytes = 4 + 3 * 8 + 4 + 4 + 4 + 4 + 8;

// Writer and reader both take the unit from here, so a file's times are read in the unit they were
// written in. Any version but format 1 means ticks, so the version must have been validated first.
TimeUnit time_unit_of(std::uint32_t format_version) {
  return format_version == kSnapshotFormatVersion ? TimeUnit::kNanoseconds : TimeUnit::kTicks;
}

bool fits_format_1(time_point value) {
  return value >= kEarliestSnapshotTime && value <= kLatestSnapshotTime;
}

// A record's fields as its store holds them, for the encoder and the length check.
auto fields_of(const ReadHandle& core, const StoredEvent& record) {
  const auto pair_of = [&core](const DataEntry& entry) {
    return std::pair<std::string_view, std::string_view>(core.data_key(entry),
                                                         core.data_value(entry));
  };
  const auto name_of = [&core](id_number link) { return std::string_view(core.id_name(link)); };
  return EventFields{core.id_name(record.id),
                     record.valid_from,
                     record.valid_to,
                     record.recorded_at,
                     core.type_name(record),
                     MappedSpan(core.data(record), pair_of),
                     MappedSpan(core.links(record), name_of),
                     core.branch_name(record.branch),
                     record.confidence,
                     record.is_retraction()};
}

// Refuses, before any file is touched, what the chosen format cannot hold or a reader would
// refuse.
void check_record(const ReadHandle& core, const StoredEvent& record, std::uint32_t version) {
  const std::string_view id = core.id_name(record.id);
  if (version == kSnapshotFormatVersion) {
    const std::pair<const char*, time_point> times[] = {{"valid_from", record.valid_from},
                                                        {"valid_to", record.valid_to},
                                                        {"recorded_at", record.recorded_at}};
    for (const auto& [field, value] : times) {
      if (!fits_format_1(value)) {
        throw std::runtime_error(messages::unrepresentable_time(id, field));
      }
    }
  }
  check_storable_event(
      fields_of(core, record), [&](EventString what, std::string_view key, std::size_t length) {
        return messages::string_too_long_to_load(id, messages::field_named(what, key), length);
      });
}

void check_store(const ReadHandle& core, std::uint32_t version) {
  if (version != kSnapshotFormatVersion && version != kChecksummedSnapshotFormatVersion) {
    throw std::runtime_error(messages::save_unsupported_version(version));
  }
  if (version == kSnapshotFormatVersion && core.vectors().size() > 0) {
    throw std::runtime_error(messages::vectors_need_format_2());
  }
  for (record_index index = 0; index < core.record_count(); ++index) {
    poll_interruption();
    check_record(core, core.record(index), version);
  }
  for (branch_number branch = 0; branch < core.branch_count(); ++branch) {
    const std::string_view name = core.branch_name(branch);
    if (core.is_refuted(branch)) {
      check_storable_length(name.size(), [&] { return messages::refuted_name_too_long(name); });
    }
  }
}

void drain(ByteWriter& out, AtomicFileWriter& file) {
  file.write(out.bytes().data(), out.bytes().size());
  out.bytes().clear();
}

// The vectors' section; a store without vectors writes it as dimension 0 and no rows, which no
// earlier file holds, when sections follow it.
void put_vectors(ByteWriter& out, AtomicFileWriter& file, const VectorRows& vectors) {
  out.put_u32(vectors.dimension());
  out.put_count(vectors.size());
  for (std::uint32_t row = 0; row < vectors.size(); ++row) {
    out.put_u32(vectors.record_of_row(row));
    out.put_f32s(vectors.row(row));
    if (out.bytes().size() >= kWriteChunkBytes) drain(out, file);
  }
}

// The approximate index of the rows just written, when the store has one.
void put_vector_index(ByteWriter& out, AtomicFileWriter& file, const ReadHandle& core) {
  const std::string index = encode_vector_index(core);
  if (index.empty()) return;
  out.put_u32(kVectorIndexTag);
  out.put_u64(index.size());
  drain(out, file);
  file.write(index.data(), index.size());
}

// The vectors after the refuted names: indices ascending and within the file's events. The rows
// themselves are checked where they are attached.
template <typename VectorSink>
void take_vectors(ByteReader& in, std::uint32_t event_count, VectorSink&& on_vectors) {
  const std::uint32_t dimension = in.take_u32();
  std::vector<record_index> records;
  std::vector<float> rows;
  const std::uint32_t count = in.take_u32();
  if (dimension == 0) {
    if (count > 0) throw std::runtime_error(std::string(messages::kBadVectorRecord));
    return;  // No vectors: the sections after them follow.
  }
  for (std::uint32_t remaining = count; remaining > 0; --remaining) {
    const record_index record = in.take_u32();
    if (record >= event_count || (!records.empty() && record <= records.back())) {
      throw std::runtime_error(std::string(messages::kBadVectorRecord));
    }
    records.push_back(record);
    in.take_f32s(dimension, rows);
  }
  on_vectors(records, VectorBatch{rows, dimension});
}

}  // namespace

SnapshotIdentity write_snapshot(
    const ReadHandle& core, const std::string& path, std::uint32_t format_version,
    const std::function<void(const SnapshotIdentity&)>& before_publish) {
  check_store(core, format_version);
  const TimeUnit unit = time_unit_of(format_version);
  AtomicFileWriter file(path);
  ByteWriter out;
  out.bytes().append(kSnapshotMagic);
  out.put_u32(format_version);
  out.put_count(core.record_count());
  for (record_index index = 0; index < core.record_count(); ++index) {
    poll_interruption();
    out.put_event(fields_of(core, core.record(index)), unit);
    if (out.bytes().size() >= kWriteChunkBytes) drain(out, file);
  }
  std::vector<branch_number> refuted;
  for (branch_number branch = 0; branch < core.branch_count(); ++branch) {
    if (core.is_refuted(branch)) refuted.push_back(branch);
  }
  out.put_count(refuted.size());
  for (branch_number branch : refuted) out.put_string(core.branch_name(branch));
  // Format 1 ends after the names; it keeps no erasure count.
  const bool keeps_erasures =
      format_version == kChecksummedSnapshotFormatVersion && core.erasure_count() > 0;
  if (core.vectors().dimension() != 0 || keeps_erasures) {
    put_vectors(out, file, core.vectors());
    put_vector_index(out, file, core);
  }
  if (keeps_erasures) {
    out.put_u32(kErasureCountTag);
    out.put_u64(core.erasure_count());
  }
  drain(out, file);
  // A CRC over bytes followed by their own CRC is the same for every file: format 2 is known by
  // its trailer, format 1 by the CRC of all its bytes.
  const std::uint32_t content_crc = file.crc();
  if (format_version == kChecksummedSnapshotFormatVersion) {
    out.put_u32(content_crc);
    drain(out, file);
  }
  const SnapshotIdentity identity{file.size(), content_crc};
  if (before_publish) {
    file.sync();
    before_publish(identity);
  }
  file.commit();
  return identity;
}

SnapshotFile::SnapshotFile(const std::string& path) : path_(path), file_(path) {
  std::string header;
  file_.read_at(0, kHeaderBytes, header);
  ByteReader in(header);
  if (in.take_bytes(kSnapshotMagic.size()) != kSnapshotMagic) {
    throw std::runtime_error(messages::bad_magic(path));
  }
  version_ = in.take_u32();
  if (version_ != kSnapshotFormatVersion && version_ != kChecksummedSnapshotFormatVersion) {
    throw std::runtime_error(messages::unsupported_version(version_, path));
  }
  // Marks where content stops. Format 2 moves it back over the trailer, so a Cursor neither parses
  // nor sums those 4 bytes.
  records_end_ = file_.size();
  if (version_ == kChecksummedSnapshotFormatVersion) {
    std::string trailer;
    // The size is tested first because subtracting the trailer from a smaller unsigned size would
    // wrap to a huge offset.
    if (file_.size() < kHeaderBytes + kTrailerBytes ||
        file_.read_at(file_.size() - kTrailerBytes, kTrailerBytes, trailer) < kTrailerBytes) {
      throw std::runtime_error(messages::checksum_mismatch(path));
    }
    trailer_crc_ = ByteReader(trailer).take_u32();
    records_end_ -= kTrailerBytes;
  }
}

// For format 2 this returns the stored trailer without comparing it with the content; that
// comparison is made by a full pass such as check.
SnapshotIdentity SnapshotFile::identity() const {
  if (version_ == kChecksummedSnapshotFormatVersion) return {file_.size(), trailer_crc_};
  return {file_.size(),
          crc_up_to(file_.size())};  // Only a durable store asks: not summed on every load.
}

std::uint32_t SnapshotFile::check() const {
  std::uint32_t dimension = 0;
  walk([](std::span<const EventView>) {}, [](std::string_view) {},
       [&](std::span<const record_index>, const VectorBatch& rows) { dimension = rows.dimension; },
       [](std::string_view) {}, [](std::uint64_t) {});
  return dimension;
}

// Reads the header again, though the constructor of SnapshotFile has parsed it, because the
// running CRC has to start at byte 0. event_count_ keeps the total for range checks on vectors
// while events_left_ counts down.
SnapshotFile::Cursor::Cursor(const SnapshotFile& file) : file_(file) {
  std::string header;
  read_more(header, kHeaderBytes + sizeof(std::uint32_t));
  ByteReader in(header);
  in.take_bytes(kHeaderBytes);
  events_left_ = in.take_u32();
  event_count_ = events_left_;
}

// Appends up to count bytes and sums only the new ones, so each byte enters the CRC once, in file
// order. If into holds 100 bytes, 50 are asked for and 30 remain, bytes 100 to 129 are summed and
// 30 is returned. A result below count means the content has ended.
std::size_t SnapshotFile::Cursor::read_more(std::string& into, std::size_t count) {
  const std::size_t start = into.size();
  const std::uint64_t left = file_.records_end_ - std::min(offset_, file_.records_end_);
  const std::size_t got = file_.file_.read_at(offset_, std::min<std::uint64_t>(count, left), into);
  crc_ = crc32c_extend(crc_, into.data() + start, got);
  offset_ += got;
  return got;
}

// An upper bound that does not trust the stored count alone: a header claiming 4 billion events
// with 520 unparsed bytes gives 520 / 52 = 10.
std::size_t SnapshotFile::Cursor::events_present() const {
  const std::uint64_t left = file_.records_end_ - std::min(offset_, file_.records_end_);
  return std::min<std::uint64_t>(events_left_, (left + carry_.size()) / kSmallestEventBytes);
}

// The views point into batch_, which the next call reuses, so they last only until then. An empty
// span means no events are left.
std::span<const EventView> SnapshotFile::Cursor::next_batch() {
  fill(batch_, kEventsPerBatch);
  return batch_.events.views();
}

void SnapshotFile::Cursor::fill(Batch& batch, std::size_t limit) {
  batch.events.clear();
  batch.bytes.clear();
  // Room reserved before any view points into the bytes, so appending never moves them: about
  // what limit events take, more once one event needs it.
  const std::size_t room = std::max(limit * kBytesPerEventGuess, carry_.size());
  batch.bytes.reserve(room);
  batch.bytes.append(carry_);
  carry_.clear();
  // Fills the room left; true once the file has no more bytes to give.
  const auto read_into_room = [&] {
    // Asks for exactly the spare capacity, so the append cannot reallocate. If carried bytes
    // already fill the room, this asks for 0 and reports false, leaving the end of the file to be
    // found after the room grows.
    const std::size_t asked = batch.bytes.capacity() - batch.bytes.size();
    return read_more(batch.bytes, asked) < asked;
  };
  bool file_ended = read_into_room();
  std::size_t taken = 0;
  while (events_left_ > 0 && batch.events.size() < limit) {
    poll_interruption();
    const std::string_view rest = std::string_view(batch.bytes).substr(taken);
    const std::optional<std::size_t> size = event_record_size(rest);
    if (!size) {
      if (batch.events.size() > 0) break;  // Hand over what is whole; the rest carries over.
      if (file_ended) {
        ByteReader in(rest);
        take_event(in, time_unit_of(file_.version_), batch.events);  // Throws as cut short.
      }
      // One event larger than the room: more room while no view points into it yet.
      batch.bytes.reserve(2 * batch.bytes.capacity());
      file_ended = read_into_room();
      continue;
    }
    ByteReader in(rest.substr(0, *size));
    take_event(in, time_unit_of(file_.version_), batch.events);
    taken += *size;
    --events_left_;
  }
  // Copies the unparsed tail and leaves batch.bytes alone, since the views still point there.
  // After the last event this tail is the start of the refuted names, which take_names picks up.
  carry_.assign(batch.bytes, taken);
}

template <typename NameSink, typename VectorSink, typename IndexSink, typename ErasureSink>
void SnapshotFile::Cursor::take_names(NameSink&& on_name, VectorSink&& on_vectors,
                                      IndexSink&& on_index, ErasureSink&& on_erasures) {
  std::string rest = std::move(carry_);
  carry_.clear();
  while (read_more(rest, kReadBytes) > 0) {
  }
  if (file_.version_ == kChecksummedSnapshotFormatVersion && crc_ != file_.trailer_crc_) {
    throw std::runtime_error(messages::checksum_mismatch(file_.path_));
  }
  ByteReader in(rest);
  for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
    on_name(in.take_string());
  }
  if (file_.version_ != kChecksummedSnapshotFormatVersion) return;
  if (in.remaining() > 0) take_vectors(in, event_count_, on_vectors);
  // The tagged sections after the vectors, each at most once, in the order written.
  bool index_read = false;
  bool erasures_read = false;
  while (in.remaining() >= sizeof(std::uint32_t)) {
    const std::size_t from_tag = in.remaining();
    const std::uint32_t tag = in.take_u32();
    if (tag == kVectorIndexTag && !index_read && !erasures_read) {
      index_read = true;
      on_index(in.take_bytes(in.take_u64()));
    } else if (tag == kErasureCountTag && !erasures_read) {
      erasures_read = true;
      on_erasures(in.take_u64());
    } else {
      throw std::runtime_error(messages::bytes_after_end(from_tag, file_.path_));
    }
  }
  if (in.remaining() > 0) {
    throw std::runtime_error(messages::bytes_after_end(in.remaining(), file_.path_));
  }
}

std::uint32_t SnapshotFile::crc_up_to(std::uint64_t end) const {
  std::uint32_t crc = 0;
  std::string chunk;
  for (std::uint64_t offset = 0; offset < end; offset += chunk.size()) {
    chunk.clear();
    // Stops on an empty read, since offset advances by what was read and would otherwise stand
    // still forever.
    if (file_.read_at(offset, std::min<std::uint64_t>(kReadBytes, end - offset), chunk) == 0) break;
    crc = crc32c_extend(crc, chunk.data(), chunk.size());
  }
  return crc;
}

template <typename Work>
void SnapshotFile::checksummed(Work&& work) const {
  try {
    work();
  } catch (const std::runtime_error&) {
    // Damage often shows first as an odd decoding error, so on failure the file is summed again,
    // and a mismatch replaces that error. If the sum matches, the original exception goes on,
    // including one thrown by the store in add_to. The second read is paid only on failure.
    if (version_ == kChecksummedSnapshotFormatVersion && crc_up_to(records_end_) != trailer_crc_) {
      throw std::runtime_error(messages::checksum_mismatch(path_));
    }
    throw;
  }
}

template <typename EventBatchSink, typename NameSink, typename VectorSink, typename IndexSink,
          typename ErasureSink>
void SnapshotFile::walk(EventBatchSink&& on_events, NameSink&& on_name, VectorSink&& on_vectors,
                        IndexSink&& on_index, ErasureSink&& on_erasures) const {
  checksummed([&] {
    Cursor cursor(*this);
    for (auto batch = cursor.next_batch(); !batch.empty(); batch = cursor.next_batch()) {
      on_events(batch);
    }
    cursor.take_names(on_name, on_vectors, on_index, on_erasures);
  });
}

void SnapshotFile::add_to(TemporalCore& core) const {
  // The index is adopted once the section ends: adopting takes a read of the store of its own.
  std::optional<std::string> index;
  // A store with a hook would not journal the count: it keeps its own.
  const bool takes_count = !core.change_hook();
  const std::uint64_t erasures_before = takes_count ? core.read().erasure_count() : 0;
  checksummed([&] {
    Cursor cursor(*this);
    // One section from the count to the last vector: no other change can fall between the
    // records the file adds and the rows that follow them.
    core.in_one_section([&](TemporalCore::Section& section) {
      const auto first = static_cast<record_index>(section.record_count());
      if (cursor.events_present() > kEventsPerBatch) {
        add_read_ahead(cursor, section);
      } else {
        section.add_event_views([&] { return cursor.next_batch(); }, cursor.events_present());
      }
      cursor.take_names([&](std::string_view name) { section.refute_branch(name); },
                        [&](std::span<const record_index> records, const VectorBatch& rows) {
                          std::vector<record_index> in_store(records.begin(), records.end());
                          for (record_index& record : in_store) record += first;
                          section.attach_vectors(in_store, rows);
                        },
                        [&](std::string_view bytes) { index.emplace(bytes); },
                        [&](std::uint64_t erasures) {
                          if (takes_count) {
                            section.set_erasure_count(std::max(erasures_before, erasures));
                          }
                        });
    });
  });
  if (index) adopt_vector_index(core, *index);
}

void SnapshotFile::add_read_ahead(Cursor& cursor, TemporalCore::Section& section) const {
  const std::size_t expected = cursor.events_present();
  std::array<Batch, 2> batches;
  std::size_t current = 0;
  const auto parse_next = [&] {
    const auto parse = [&cursor, &batch = batches[current]] {
      cursor.fill(batch, kEventsPerReadAhead);
    };
    try {
      return std::async(std::launch::async, parse);
    } catch (const std::system_error&) {
      return std::async(std::launch::deferred, parse);  // No thread to spare: parse when asked.
    }
  };
  // Declared after what the parse touches, so a parse still running is waited for first.
  std::future<void> parsed = parse_next();
  section.add_event_views(
      [&] {
        parsed.get();
        const std::span<const EventView> views = batches[current].events.views();
        poll_interruption(static_cast<std::uint32_t>(views.size()));
        if (!views.empty()) {
          current ^= 1;
          parsed = parse_next();
        }
        return views;
      },
      expected);
}

Snapshot SnapshotFile::decode() const {
  Snapshot snapshot;
  walk(
      [&](std::span<const EventView> events) {
        for (const EventView& view : events) snapshot.events.push_back(to_event(view));
      },
      [&](std::string_view name) { snapshot.refuted_branches.emplace_back(name); },
      [&](std::span<const record_index> records, const VectorBatch& rows) {
        snapshot.vector_dimension = rows.dimension;
        snapshot.vector_records.assign(records.begin(), records.end());
        snapshot.vector_rows.assign(rows.values.begin(), rows.values.end());
      },
      [&](std::string_view index) { snapshot.vector_index.assign(index); },
      [&](std::uint64_t erasures) { snapshot.erasure_count = erasures; });
  return snapshot;
}

Snapshot read_snapshot(const std::string& path) {
  return SnapshotFile(path).decode();
}

}  // namespace taverin
