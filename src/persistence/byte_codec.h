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

// The elements of a span as map gives them, one at a time: a store's numbered names read as text.
template <typename Element, typename Map>
class MappedSpan {
 public:
  class iterator {
   public:
    iterator(const Element* at, const Map* map) : at_(at), map_(map) {}
    decltype(auto) operator*() const { return (*map_)(*at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const Element* at_;
    const Map* map_;
  };

  MappedSpan(std::span<const Element> elements, Map map) : elements_(elements), map_(map) {}
  iterator begin() const { return {elements_.data(), &map_}; }
  iterator end() const { return {elements_.data() + elements_.size(), &map_}; }
  std::size_t size() const { return elements_.size(); }

 private:
  std::span<const Element> elements_;
  Map map_;
};

// The record of a retraction, which has no type, data or links, gives its empty type's length
// with the top bit set: a length no reader takes as one, so files holding no retraction never
// contain it, and a build that knows no retraction refuses the file ("absurdly long string")
// rather than read a retracted id as current.
inline constexpr std::uint32_t kRetractionMark = std::uint32_t{1} << 31;

// One event version as the snapshot and the journal write it, whatever holds it: Data is a sized
// range of (key, value) text pairs in ascending key order, each key once; Links a sized range of
// text in the event's order. A retraction is written with kRetractionMark for its type.
template <typename Data, typename Links>
struct EventFields {
  std::string_view id;
  time_point valid_from{};
  time_point valid_to{};
  time_point recorded_at{};
  std::string_view type;
  Data data;
  Links causal_links;
  std::string_view branch_id;
  double confidence = 1.0;
  bool retracted = false;
};

template <typename Data, typename Links>
EventFields(std::string_view, time_point, time_point, time_point, std::string_view, Data, Links,
            std::string_view, double, bool) -> EventFields<Data, Links>;

// The strings of an event version, as a refusal names them.
enum class EventString { kId, kType, kDataKey, kDataValue, kCausalLink, kBranchId };

// Refuses, before anything is written, an event with a string no reader would take back, checked
// in file order: throws std::runtime_error with the text refusal(what, key, length) makes for the
// first such string, key being the data key it is or belongs to (empty for the others).
template <typename Data, typename Links, typename Refusal>
void check_storable_event(const EventFields<Data, Links>& event, Refusal&& refusal) {
  const auto check = [&](EventString what, std::string_view key, std::size_t length) {
    check_storable_length(length, [&] { return refusal(what, key, length); });
  };
  check(EventString::kId, {}, event.id.size());
  check(EventString::kType, {}, event.type.size());
  for (const auto& [key, value] : event.data) {
    check(EventString::kDataKey, key, std::string_view(key).size());
    check(EventString::kDataValue, key, std::string_view(value).size());
  }
  for (const auto& link : event.causal_links) {
    check(EventString::kCausalLink, {}, std::string_view(link).size());
  }
  check(EventString::kBranchId, {}, event.branch_id.size());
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
  // The event record: fields in file order, data and links each after their u32 count.
  template <typename Data, typename Links>
  void put_event(const EventFields<Data, Links>& event, TimeUnit unit) {
    put_string(event.id);
    put_time(event.valid_from, unit);
    put_time(event.valid_to, unit);
    put_time(event.recorded_at, unit);
    if (event.retracted) {
      put_u32(kRetractionMark);
    } else {
      put_string(event.type);
    }
    put_count(event.data.size());
    for (const auto& [key, value] : event.data) {
      put_string(key);
      put_string(value);
    }
    put_count(event.causal_links.size());
    for (const auto& link : event.causal_links) put_string(link);
    put_string(event.branch_id);
    put_f64(event.confidence);
  }
  // Overwrites the four bytes at offset, written before, with value.
  void put_u32_at(std::size_t offset, std::uint32_t value);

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
  std::string_view take_string() { return take_string_of(take_u32()); }
  // The bytes of a string whose length was read already.
  std::string_view take_string_of(std::uint32_t length);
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
// reader's bytes, which must outlive them; a record marked as a retraction gives a retracted
// view, and throws when it holds data or links.
void take_event(ByteReader& in, TimeUnit unit, EventViewList& into);
// The size of the event record at the front of bytes, or nothing when bytes end inside it.
// Throws as take_event does for a string longer than any reader accepts.
std::optional<std::size_t> event_record_size(std::string_view bytes);

}  // namespace taverin
