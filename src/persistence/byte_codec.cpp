/*
 * Turns times, numbers, strings and event versions into little-endian bytes and back. Writing
 * appends to one string; reading moves one position forward through borrowed bytes, and take_bytes
 * checks the bounds for the fixed-size reads and the strings. take_event decodes a record into
 * views, while event_record_size walks the same layout only to find its end, so a change to the
 * field order of put_event must be made in both.
 */
#include "persistence/byte_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "persistence/messages.h"

namespace taverin {
namespace {

namespace messages = persistence_messages;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

}  // namespace

void ByteWriter::put_time(time_point value, TimeUnit unit) {
  std::int64_t count = value.time_since_epoch().count();
  if (unit == TimeUnit::kNanoseconds) count *= kNanosecondsPerTick;  // Range checked by the caller.
  // The cast keeps the bits, so times before the epoch survive: -1 is written as eight 0xFF bytes,
  // and take_time casts them back to -1.
  put_u64(static_cast<std::uint64_t>(count));
}

void ByteWriter::put_f64(double value) {
  put_u64(std::bit_cast<std::uint64_t>(value));
}

void ByteWriter::put_f32s(std::span<const float> values) {
  // Memory already has the stored byte order here, so the whole span is copied at once; both
  // branches give the same bytes.
  if constexpr (std::endian::native == std::endian::little) {
    bytes_.append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
  } else {
    for (float value : values) put_u32(std::bit_cast<std::uint32_t>(value));
  }
}

void ByteWriter::put_count(std::size_t count) {
  if (count > kMaxU32) throw std::runtime_error(std::string(messages::kCountTooLarge));
  put_u32(static_cast<std::uint32_t>(count));
}

void ByteWriter::put_string(std::string_view text) {
  if (text.size() > kMaxU32) throw std::runtime_error(std::string(messages::kStringTooLong));
  put_u32(static_cast<std::uint32_t>(text.size()));
  bytes_.append(text);
}

void ByteWriter::put_u32_at(std::size_t offset, std::uint32_t value) {
  // Lowest byte first, as put_u32 writes it: 0x01020304 becomes 04 03 02 01. The index is not
  // checked, so the four bytes must exist already.
  for (std::size_t byte = 0; byte < sizeof value; ++byte) {
    bytes_[offset + byte] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

void ByteReader::throw_truncated() {
  throw std::runtime_error(std::string(messages::kTruncated));
}

time_point ByteReader::take_time(TimeUnit unit) {
  const auto count = static_cast<std::int64_t>(take_u64());
  // Integer division rounds towards zero, so a part smaller than one tick is dropped.
  return from_ticks(unit == TimeUnit::kNanoseconds ? count / kNanosecondsPerTick : count);
}

double ByteReader::take_f64() {
  return std::bit_cast<double>(take_u64());
}

void ByteReader::take_f32s(std::size_t count, std::vector<float>& into) {
  // Dividing avoids the overflow that count * sizeof(float) could have: with 10 bytes left, 10 / 4
  // gives 2, and a count of 3 is refused before into grows.
  if (count > remaining() / sizeof(float)) throw_truncated();
  if (count == 0) return;  // Rows of no floats (a damaged dimension): into may have no storage.
  const std::size_t start = into.size();
  into.resize(start + count);
  if constexpr (std::endian::native == std::endian::little) {
    const std::string_view bytes = take_bytes(count * sizeof(float));
    std::memcpy(into.data() + start, bytes.data(), bytes.size());
  } else {
    for (std::size_t index = 0; index < count; ++index) {
      into[start + index] = std::bit_cast<float>(take_u32());
    }
  }
}

std::string_view ByteReader::take_string_of(std::uint32_t length) {
  if (length > kMaxStoredString) throw std::runtime_error(messages::absurdly_long_string(length));
  return take_bytes(length);
}

void take_event(ByteReader& in, TimeUnit unit, EventViewList& into) {
  EventView scalars;
  scalars.id = in.take_string();
  scalars.valid_from = in.take_time(unit);
  scalars.valid_to = in.take_time(unit);
  scalars.recorded_at = in.take_time(unit);
  const std::uint32_t type_length = in.take_u32();
  // Tested before take_string_of, which would refuse the mark as a length: 2^31 is above the 2^28
  // limit.
  scalars.retracted = type_length == kRetractionMark;
  if (!scalars.retracted) scalars.type = in.take_string_of(type_length);
  into.begin(scalars);
  // A retraction holds nothing more; a count is only a claim, so pairs and links are added as
  // they are read.
  const auto count_of_content = [&] {
    const std::uint32_t count = in.take_u32();
    if (scalars.retracted && count > 0) {
      throw std::runtime_error(std::string(messages::kRetractionWithContent));
    }
    return count;
  };
  for (std::uint32_t remaining = count_of_content(); remaining > 0; --remaining) {
    const std::string_view key = in.take_string();
    // The key is read in its own statement because the order in which a call's arguments are
    // evaluated is unspecified.
    into.add_data(key, in.take_string());
  }
  for (std::uint32_t remaining = count_of_content(); remaining > 0; --remaining) {
    into.add_link(in.take_string());
  }
  // These two fields follow the links in the record, so they are set on the event already begun.
  into.last().branch_id = in.take_string();
  into.last().confidence = in.take_f64();
}

std::optional<std::size_t> event_record_size(std::string_view bytes) {
  ByteReader in(bytes);
  const auto skip = [&](std::size_t count) {
    // Running short is an answer here, not an error, so it is tested before take_bytes can throw.
    if (count > in.remaining()) return false;
    in.take_bytes(count);
    return true;
  };
  const auto count_of = [&](std::uint32_t& count) {
    if (sizeof count > in.remaining()) return false;
    count = in.take_u32();
    return true;
  };
  // The type's length may be the mark of a retraction, which has no type bytes.
  const auto string = [&](bool may_be_retraction = false) {
    std::uint32_t length = 0;
    if (!count_of(length)) return false;
    if (may_be_retraction && length == kRetractionMark) return true;
    if (length > kMaxStoredString) {
      throw std::runtime_error(messages::absurdly_long_string(length));
    }
    return skip(length);
  };
  std::uint32_t pairs = 0, links = 0;
  if (!string() || !skip(3 * sizeof(std::int64_t)) || !string(true) || !count_of(pairs)) {
    return std::nullopt;
  }
  for (; pairs > 0; --pairs) {
    if (!string() || !string()) return std::nullopt;
  }
  if (!count_of(links)) return std::nullopt;
  for (; links > 0; --links) {
    if (!string()) return std::nullopt;
  }
  if (!string() || !skip(sizeof(double))) return std::nullopt;
  // The reader began at 0, so its position is the record's size. The smallest record, with empty
  // strings and no pairs or links, takes 4 + 24 + 4 + 4 + 4 + 4 + 8 = 52 bytes.
  return in.position();
}

}  // namespace taverin
