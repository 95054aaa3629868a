#include "search/posting_lists.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace taverin {
namespace {

// A block's header: last record (four bytes), then the top and rest bounds' frequency and length
// as the upper halves of their floats, and its sizes (two bytes each): the byte count of its
// postings above their number less one.
constexpr std::size_t kHeaderBytes = 14;
constexpr std::size_t kLastRecordAt = 0;
constexpr std::size_t kTopAt = 4;
constexpr std::size_t kRestAt = 8;
constexpr std::size_t kSizesAt = 12;
constexpr unsigned kCountBits = 6;
static_assert(kPostingsPerBlock == std::size_t{1} << kCountBits);
// A gap of 32 bits and its flag take five varint bytes; an escaped frequency five more.
constexpr std::size_t kMostPostingBytes = 10;
static_assert(kMostPostingBytes * kPostingsPerBlock < std::size_t{1} << (16 - kCountBits));
constexpr std::uint8_t kEscape = 0xFF;
// Above every length's upper half: that of infinity.
constexpr std::uint16_t kNoLength = 0x7F80;
constexpr float kPlainFrequency = 1.0F;

// Copies the bytes because values sit at arbitrary offsets in the pool, where a direct read could
// be misaligned.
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

// The upper half of a non-negative float's bits: a float with them and a zero lower half is
// value rounded down (truncated) or up. For such floats, the halves order as the values do.
using half_bits = std::uint16_t;
half_bits rounded_down(float value) {
  return static_cast<half_bits>(std::bit_cast<std::uint32_t>(value) >> 16);
}
half_bits rounded_up(float value) {
  constexpr std::uint32_t kLowerHalf = 0xFFFF;
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return static_cast<half_bits>((bits >> 16) + ((bits & kLowerHalf) != 0 ? 1 : 0));
}
float widened(half_bits bits) {
  return std::bit_cast<float>(std::uint32_t{bits} << 16);
}

// A bound in a header: frequency rounded up, length rounded down.
struct HalfBound {
  half_bits frequency;
  half_bits length;
};

HalfBound load_bound(const std::uint8_t* at) {
  return {load<half_bits>(at), load<half_bits>(at + sizeof(half_bits))};
}
void store_bound(std::uint8_t* at, HalfBound bound) {
  store(at, bound.frequency);
  store(at + sizeof(half_bits), bound.length);
}
std::uint32_t bytes_in(const std::uint8_t* header) {
  return load<std::uint16_t>(header + kSizesAt) >> kCountBits;
}
std::uint32_t postings_in(const std::uint8_t* header) {
  return (load<std::uint16_t>(header + kSizesAt) & (kPostingsPerBlock - 1)) + 1;
}
void store_sizes(std::uint8_t* header, std::uint32_t bytes, std::uint32_t postings) {
  // Three postings in five bytes give 5 * 64 + 2 = 322, from which bytes_in reads 5 and
  // postings_in reads 2 + 1. There must be at least one posting, as zero cannot be expressed.
  store(header + kSizesAt, static_cast<std::uint16_t>(bytes << kCountBits | (postings - 1)));
}

PostingBound widened(HalfBound bound) {
  return {widened(bound.frequency), widened(bound.length)};
}
// A bound covering both.
HalfBound cover(HalfBound a, HalfBound b) {
  return {std::max(a.frequency, b.frequency), std::min(a.length, b.length)};
}

// Keeps every posting of the block whose header this is covered by its top bound, whose
// frequency is the greatest met, or by its rest bound, as one more is filed.
void cover_posting(std::uint8_t* header, Posting posting, float length) {
  const HalfBound added{rounded_up(posting.frequency), rounded_down(length)};
  const HalfBound top = load_bound(header + kTopAt);
  // Postings of frequency 2 and length 10, then 3 and 50, then 3 and 40 leave top at (3, 40) and
  // rest at (2, 10). A new greatest frequency pushes the old top into rest, so the postings it
  // covered stay covered.
  if (added.frequency > top.frequency) {
    store_bound(header + kRestAt, cover(load_bound(header + kRestAt), top));
    store_bound(header + kTopAt, added);
  } else if (added.frequency == top.frequency) {
    store_bound(header + kTopAt, cover(top, added));
  } else {
    store_bound(header + kRestAt, cover(load_bound(header + kRestAt), added));
  }
}

// Writes seven bits a byte, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t value) {
  constexpr unsigned kMore = 0x80;
  while (value >= kMore) {
    *out++ = static_cast<std::uint8_t>(value | kMore);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// Leaves in just past the value. The one-byte case returns before the loop; 0xAC 0x02 gives 44 +
// (2 << 7) = 300.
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
  Run& run = runs_.make_room(term, 0);
  const bool first = run.size == 0;
  const std::uint8_t* const open = runs_.values(run) + run.open_block;
  const record_index last_record = first ? 0 : load<record_index>(open + kLastRecordAt);
  std::uint32_t bytes = first ? 0 : bytes_in(open);
  std::uint32_t postings = first ? kPostingsPerBlock : postings_in(open);
  if (postings == kPostingsPerBlock) {
    open_block(term);
    bytes = 0;
    postings = 0;
  }
  runs_.make_room(term, kMostPostingBytes);
  std::uint8_t* const run_bytes = runs_.values(run);
  std::uint8_t* const out = run_bytes + run.size;
  const auto written = static_cast<std::uint32_t>(
      write_posting(out, posting.record - last_record, posting.frequency) - out);
  run.size += written;
  ++run.postings;
  std::uint8_t* const header = run_bytes + run.open_block;
  store(header + kLastRecordAt, posting.record);
  if (run.open_block > 0) {
    const DirectoryRun& directory = *directories_.find(term);
    directories_.values(directory)[directory.size - 1].last_record = posting.record;
  }
  cover_posting(header, posting, length);
  store_sizes(header, bytes + written, postings + 1);
}

void PostingLists::open_block(term_number term) {
  Run& run = runs_.make_room(term, kHeaderBytes);
  if (run.size > 0) {
    // A second block: the first gets its entry too.
    DirectoryRun& directory = directories_.make_room(term, 2);
    BlockStart* const starts = directories_.values(directory);
    if (directory.size == 0) {
      starts[directory.size++] = {load<record_index>(runs_.values(run) + kLastRecordAt), 0};
    }
    starts[directory.size++] = {0, run.size};
  }
  std::uint8_t* const header = runs_.values(run) + run.size;
  store_bound(header + kTopAt, {0, kNoLength});
  store_bound(header + kRestAt, {0, kNoLength});
  run.open_block = run.size;
  run.size += kHeaderBytes;
}

std::uint8_t* PostingLists::write_posting(std::uint8_t* out, record_index gap, float frequency) {
  // Widened to 64 bits first, so a 32-bit gap does not lose its top bit in the shift. A gap of 3
  // is written as 6 with the plain frequency and as 7 when a code follows.
  if (frequency == kPlainFrequency) return write_varint(out, std::uint64_t{gap} << 1);
  out = write_varint(out, std::uint64_t{gap} << 1 | 1);
  const auto bits = std::bit_cast<std::uint32_t>(frequency);
  auto known = codes_.find(bits);
  // Once the table is full, known frequencies keep their codes and new ones are written out after
  // kEscape.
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

PostingCursor::PostingCursor(const PostingLists& lists, term_number term)
    : codes_(lists.frequencies_.data()) {
  if (!lists.holds(term)) {
    run_ = nullptr;
    return;
  }
  const PostingLists::Run& run = *lists.runs_.find(term);
  run_ = lists.runs_.values(run);
  count_ = run.postings;
  block_count_ = (count_ + kPostingsPerBlock - 1) / kPostingsPerBlock;
  if (block_count_ > 1) {
    directory_ = lists.directories_.values(*lists.directories_.find(term));
  } else {
    only_block_ = {load<record_index>(run_ + kLastRecordAt), 0};
  }
}

PostingBlock PostingCursor::block_at(std::size_t i) const {
  const BlockStart begins = start(i);
  const std::uint8_t* const header = run_ + begins.offset;
  return {begins.last_record, widened(load_bound(header + kTopAt)),
          widened(load_bound(header + kRestAt)), begins.offset};
}

void PostingCursor::seek_block(record_index target) {
  if (done() || start(block_).last_record >= target) return;
  if (!directory_) {
    block_ = block_count_;
    return;
  }
  const BlockStart* const later = std::partition_point(
      directory_ + block_ + 1, directory_ + block_count_,
      [target](const BlockStart& block) { return block.last_record < target; });
  block_ = static_cast<std::size_t>(later - directory_);
  position_ = 0;
}

void PostingCursor::seek(record_index target) {
  seek_block(target);
  if (done()) return;
  // Needs no end test, since seek_block has chosen a block whose last record is at least target.
  // Each step makes sure the posting is decoded before comparing it.
  for (decode_current(); records_[position_] < target; decode_current()) ++position_;
}

void PostingCursor::decode_through(std::size_t position) {
  // Enough at once that the loop's set-up is paid rarely, few enough that a seek finding its
  // record early in a block leaves the rest undecoded; a cursor reading ahead takes the whole
  // block, so the lengths it loads arrive before they are read.
  constexpr std::size_t kPostingsAtOnce = 16;
  const std::size_t at_once = read_ahead_ != nullptr ? kPostingsPerBlock : kPostingsAtOnce;
  if (started_ != block_) {
    next_ = run_ + start(block_).offset + kHeaderBytes;
    block_size_ = std::min<std::size_t>(kPostingsPerBlock, count_ - block_ * kPostingsPerBlock);
    decoded_ = 0;
    started_ = block_;
  }
  const std::size_t end = std::min(block_size_, std::max(position + 1, decoded_ + at_once));
  const std::uint8_t* in = next_;
  record_index record = decoded_ > 0  ? records_[decoded_ - 1]
                        : block_ == 0 ? 0
                                      : start(block_ - 1).last_record;
  for (std::size_t i = decoded_; i < end; ++i) {
    const std::uint64_t word = read_varint(in);
    record += static_cast<record_index>(word >> 1);
    records_[i] = record;
    if (read_ahead_ != nullptr) __builtin_prefetch(read_ahead_ + record);
    if ((word & 1) == 0) {
      frequencies_[i] = kPlainFrequency;
    } else if (const std::uint8_t code = *in++; code != kEscape) {
      frequencies_[i] = codes_[code];
    } else {
      frequencies_[i] = load<float>(in);
      in += sizeof(float);
    }
  }
  next_ = in;
  decoded_ = end;
}

}  // namespace taverin
