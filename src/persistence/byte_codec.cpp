#include "persistence/byte_codec.h"

#include <bit>
#include <limits>
#include <stdexcept>

#include "persistence/messages.h"

namespace taverin {
namespace {

namespace messages = persistence_messages;

constexpr std::int64_t kNanosecondsPerTick = 100;
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

}  // namespace

void ByteWriter::put_time(time_point value, TimeUnit unit) {
  std::int64_t count = value.time_since_epoch().count();
  if (unit == TimeUnit::nanoseconds) count *= kNanosecondsPerTick;  // Range checked by the caller.
  put_u64(static_cast<std::uint64_t>(count));
}

void ByteWriter::put_f64(double value) {
  put_u64(std::bit_cast<std::uint64_t>(value));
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

void ByteWriter::put_event(const TemporalEvent& event, TimeUnit unit) {
  put_string(event.id);
  put_time(event.valid_from, unit);
  put_time(event.valid_to, unit);
  put_time(event.recorded_at, unit);
  put_string(event.type);
  put_count(event.data.size());
  for (const auto& [key, value] : event.data) {
    put_string(key);
    put_string(value);
  }
  put_count(event.causal_links.size());
  for (const std::string& link : event.causal_links) put_string(link);
  put_string(event.branch_id);
  put_f64(event.confidence);
}

std::string_view ByteReader::take_bytes(std::size_t size) {
  if (size > remaining()) throw std::runtime_error(std::string(messages::kTruncated));
  const std::string_view taken = bytes_.substr(position_, size);
  position_ += size;
  return taken;
}

time_point ByteReader::take_time(TimeUnit unit) {
  const auto count = static_cast<std::int64_t>(take_u64());
  return from_ticks(unit == TimeUnit::nanoseconds ? count / kNanosecondsPerTick : count);
}

double ByteReader::take_f64() {
  return std::bit_cast<double>(take_u64());
}

std::string_view ByteReader::take_string() {
  const std::uint32_t length = take_u32();
  if (length > kMaxStoredString) throw std::runtime_error(messages::absurdly_long_string(length));
  return take_bytes(length);
}

void take_event(ByteReader& in, TimeUnit unit, EventViewList& into) {
  EventView scalars;
  scalars.id = in.take_string();
  scalars.valid_from = in.take_time(unit);
  scalars.valid_to = in.take_time(unit);
  scalars.recorded_at = in.take_time(unit);
  scalars.type = in.take_string();
  into.begin(scalars);
  // Grows with the pairs actually read: the count is only a claim.
  for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
    const std::string_view key = in.take_string();
    into.add_data(key, in.take_string());
  }
  for (std::uint32_t remaining = in.take_u32(); remaining > 0; --remaining) {
    into.add_link(in.take_string());
  }
  into.last().branch_id = in.take_string();
  into.last().confidence = in.take_f64();
}

}  // namespace taverin
