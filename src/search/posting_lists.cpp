#include "search/posting_lists.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/growth.h"

namespace taverin {
namespace {

// A block's header: last record, greatest frequency, least length (four bytes each) and the
// byte count of its postings (two).
constexpr std::size_t kHeaderBytes = 14;
constexpr std::size_t kLastRecordAt = 0;
constexpr std::size_t kMaxFrequencyAt = 4;
constexpr std::size_t kMinLengthAt = 8;
constexpr std::size_t kByteCountAt = 12;
// A gap of 32 bits and its flag take five varint bytes; an escaped frequency five more.
constexpr std::size_t kMostPostingBytes = 10;
constexpr std::uint8_t kEscape = 0xFF;
constexpr float kPlainFrequency = 1.0F;
constexpr std::uint32_t kFirstRoom = 24;
constexpr std::size_t kCompactionSlack = 1 << 16;

template <typename T>
T load(const std::uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

template <typename T>
void store(std::uint8_t* bytes, T value) {
  std::memcpy(bytes, &value, sizeof value);
}

std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t value) {
  constexpr unsigned kMore = 0x80;
  while (value >= kMore) {
    *out++ = static_cast<std::uint8_t>(value | kMore);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

std::uint64_t read_varint(const std::uint8_t*& in) {
  constexpr unsigned kMore = 0x80;
  std::uint64_t value = *in++;
  if (value < kMore) return value;
  value &= kMore - 1;
  for (unsigned shift = 7;; shift += 7) {
    const std::uint8_t byte = *in++;
    value |= std::uint64_t{byte & (kMore - 1)} << shift;
    if (byte < kMore) return value;
  }
}

}  // namespace

void PostingLists::add(term_number term, Posting posting, float length) {
  if (term >= runs_.size()) runs_.resize(std::size_t{term} + 1);
  Run& run = runs_[term];
  const record_index last_record =
      run.count == 0 ? 0 : load<record_index>(pool_.data() + run.begin + run.open_block);
  if (run.count % kPostingsPerBlock == 0) open_block(run, posting, length);
  make_room(run, kMostPostingBytes);
  std::uint8_t* const run_bytes = pool_.data() + run.begin;
  std::uint8_t* const out = run_bytes + run.size;
  const auto written = static_cast<std::uint32_t>(
      write_posting(out, posting.record - last_record, posting.frequency) - out);
  run.size += written;
  ++run.count;
  std::uint8_t* const header = run_bytes + run.open_block;
  store(header + kLastRecordAt, posting.record);
  store(header + kMaxFrequencyAt,
        std::max(load<float>(header + kMaxFrequencyAt), posting.frequency));
  store(header + kMinLengthAt, std::min(load<float>(header + kMinLengthAt), length));
  store(header + kByteCountAt,
        static_cast<std::uint16_t>(load<std::uint16_t>(header + kByteCountAt) + written));
}

void PostingLists::open_block(Run& run, Posting posting, float length) {
  make_room(run, kHeaderBytes);
  std::uint8_t* const header = pool_.data() + run.begin + run.size;
  store(header + kLastRecordAt, posting.record);
  store(header + kMaxFrequencyAt, posting.frequency);
  store(header + kMinLengthAt, length);
  store(header + kByteCountAt, std::uint16_t{0});
  run.open_block = run.size;
  run.size += kHeaderBytes;
}

std::uint8_t* PostingLists::write_posting(std::uint8_t* out, record_index gap, float frequency) {
  if (frequency == kPlainFrequency) return write_varint(out, std::uint64_t{gap} << 1);
  out = write_varint(out, std::uint64_t{gap} << 1 | 1);
  const auto bits = std::bit_cast<std::uint32_t>(frequency);
  auto known = codes_.find(bits);
  if (known == codes_.end() && frequencies_.size() < kEscape) {
    known = codes_.emplace(bits, static_cast<std::uint8_t>(frequencies_.size())).first;
    frequencies_.push_back(frequency);
  }
  if (known != codes_.end()) {
    *out++ = known->second;
    return out;
  }
  *out++ = kEscape;
  store(out, frequency);
  return out + sizeof frequency;
}

void PostingLists::make_room(Run& run, std::size_t bytes) {
  if (run.size + bytes <= run.capacity) return;
  if (pool_.size() > reserved_ + reserved_ / 4 + kCompactionSlack) repack(true);
  const auto capacity = static_cast<std::uint32_t>(
      std::max<std::size_t>({run.size + bytes, run.capacity + run.capacity / 2, kFirstRoom}));
  if (pool_.size() + capacity > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("the text index's postings would pass 4 GiB");
  }
  const auto begin = static_cast<std::uint32_t>(pool_.size());
  reserve_more(pool_, capacity);
  pool_.resize(pool_.size() + capacity);
  std::copy_n(pool_.begin() + run.begin, run.size, pool_.begin() + begin);
  reserved_ += capacity - run.capacity;
  run.begin = begin;
  run.capacity = capacity;
}

void PostingLists::clear() {
  runs_.clear();
  pool_.clear();
  reserved_ = 0;
}

void PostingLists::repack(bool keep_room) {
  std::size_t room = 0;
  for (Run& run : runs_) {
    if (!keep_room) run.capacity = run.size;
    room += run.capacity;
  }
  std::vector<std::uint8_t> packed;
  packed.reserve(room + (keep_room ? kCompactionSlack : 0));
  for (Run& run : runs_) {
    const auto begin = static_cast<std::uint32_t>(packed.size());
    packed.insert(packed.end(), pool_.begin() + run.begin,
                  pool_.begin() + run.begin + run.capacity);
    run.begin = begin;
  }
  pool_ = std::move(packed);
  reserved_ = room;
}

PostingCursor::PostingCursor(const PostingLists& lists, term_number term)
    : codes_(lists.frequencies_.data()), count_(lists.count(term)) {
  if (count_ == 0) {
    run_ = nullptr;
    return;
  }
  const PostingLists::Run& run = lists.runs_[term];
  run_ = lists.pool_.data() + run.begin;
  blocks_.reserve((count_ + kPostingsPerBlock - 1) / kPostingsPerBlock);
  for (std::uint32_t offset = 0; offset < run.size;) {
    const std::uint8_t* header = run_ + offset;
    blocks_.push_back({load<record_index>(header + kLastRecordAt),
                       load<float>(header + kMaxFrequencyAt), load<float>(header + kMinLengthAt),
                       offset});
    offset += kHeaderBytes + load<std::uint16_t>(header + kByteCountAt);
  }
}

void PostingCursor::seek_block(record_index target) {
  if (done() || blocks_[block_].last_record >= target) return;
  const auto later = std::partition_point(
      blocks_.begin() + static_cast<std::ptrdiff_t>(block_) + 1, blocks_.end(),
      [target](const PostingBlock& block) { return block.last_record < target; });
  block_ = static_cast<std::size_t>(later - blocks_.begin());
  position_ = 0;
}

void PostingCursor::seek(record_index target) {
  seek_block(target);
  if (done()) return;
  if (decoded_ != block_) decode();
  while (records_[position_] < target) ++position_;
}

void PostingCursor::decode() {
  const PostingBlock& block = blocks_[block_];
  const std::uint8_t* in = run_ + block.offset + kHeaderBytes;
  record_index record = block_ == 0 ? 0 : blocks_[block_ - 1].last_record;
  decoded_size_ = std::min<std::size_t>(kPostingsPerBlock, count_ - block_ * kPostingsPerBlock);
  for (std::size_t i = 0; i < decoded_size_; ++i) {
    const std::uint64_t word = read_varint(in);
    record += static_cast<record_index>(word >> 1);
    records_[i] = record;
    if ((word & 1) == 0) {
      frequencies_[i] = kPlainFrequency;
    } else if (const std::uint8_t code = *in++; code != kEscape) {
      frequencies_[i] = codes_[code];
    } else {
      frequencies_[i] = load<float>(in);
      in += sizeof(float);
    }
  }
  decoded_ = block_;
  if (read_ahead_ == nullptr) return;
  for (std::size_t i = 0; i < decoded_size_; ++i) __builtin_prefetch(read_ahead_ + records_[i]);
}

}  // namespace taverin
