#pragma once
// Little-endian encoding of the values the snapshot and the journal share: fixed-size integers,
// f64 and f32 as their bits, length-prefixed strings and whole event versions. A time is either i64
// nanoseconds (snapshot format 1) or i64 ticks (everything newer).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_view.h"
#include "core/temporal_event.h"
#include "core/time_point.h"

namespace taverin {

enum class TimeUnit { kNanoseconds, kTicks };

// The longest string a reader accepts (256 MiB); a longer length marks a corrupt file.
inline constexpr std::uint32_t kMaxStoredString = std::uint32_t{1} << 28;

// Refuses, before anything is written, a string of length bytes that no reader would take back:
// throws std::runtime_error with the text refusal() makes, built only then.
template <typename Refusal>
void check_storable_length(std::size_t length, Refusal&& refusal) {
  if (length > kMaxStoredString) throw std::runtime_error(refusal());
}

// Appends encoded values to a byte string it owns.
class ByteWriter {
 public:
  void put_u8(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void put_u32(std::uint32_t value) { put_little_endian(value); }
  void put_u64(std::uint64_t value) { put_little_endian(value); }
  void put_time(time_point value, TimeUnit unit);
  void put_f64(double value);
  // Each float as its four bytes.
  void put_f32s(std::span<const float> values);
  // Throws "persistence: count too large to serialize" beyond 32 bits.
  void put_count(std::size_t count);
  // Throws "persistence: string too long to serialize" beyond 32 bits.
  void put_string(std::string_view text);
  void put_event(const TemporalEvent& event, TimeUnit unit);

  std::string& bytes() { return bytes_; }

 private:
  template <typename Unsigned>
  void put_little_endian(Unsigned value) {
    char encoded[sizeof(Unsigned)];
    for (char& byte : encoded) {
      byte = static_cast<char>(value & 0xFF);
      value = static_cast<Unsigned>(value >> 8);
    }
    bytes_.append(encoded, sizeof encoded);
  }

  std::string bytes_;
};

// Reads encoded values from borrowed bytes. Every read that runs past the end throws
// "persistence: read failed (truncated)"; a string length above kMaxStoredString throws the
// "absurdly long string" error before its content is looked at.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  std::uint8_t take_u8() { return static_cast<std::uint8_t>(take_bytes(1)[0]); }
  std::uint32_t take_u32() { return take_little_endian<std::uint32_t>(); }
  std::uint64_t take_u64() { return take_little_endian<std::uint64_t>(); }
  time_point take_time(TimeUnit unit);
  double take_f64();
  // Appends count floats, each from its four bytes, to into.
  void take_f32s(std::size_t count, std::vector<float>& into);
  std::string_view take_string();
  std::string_view take_bytes(std::size_t size) {
    if (size > remaining()) throw_truncated();
    const std::string_view taken = bytes_.substr(position_, size);
    position_ += size;
    return taken;
  }

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  [[noreturn]] static void throw_truncated();
  template <typename Unsigned>
  Unsigned take_little_endian() {
    const std::string_view bytes = take_bytes(sizeof(Unsigned));
    Unsigned value = 0;
    for (std::size_t byte = sizeof(Unsigned); byte-- > 0;) {
      value = static_cast<Unsigned>(value << 8) | static_cast<unsigned char>(bytes[byte]);
    }
    return value;
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
};

// Decodes one event record (fields in file order) and appends it to into as views of the
// reader's bytes, which must outlive them.
void take_event(ByteReader& in, TimeUnit unit, EventViewList& into);
// The size of the event record at the front of bytes, or nothing when bytes end inside it.
// Throws as take_event does for a string longer than any reader accepts.
std::optional<std::size_t> event_record_size(std::string_view bytes);

}  // namespace taverin
