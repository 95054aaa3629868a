#pragma once
// Every term's postings, compressed, in one shared byte pool, and a cursor reading one term's
// postings in record order a block at a time.
//
// A term's postings are a run of bytes: blocks of kPostingsPerBlock postings (the last one may
// be shorter), each a header (its last record, the bounds of its postings' scores, and their
// byte count and number) and then its postings. The bounds are kept in the upper half of their
// floats' bits, frequencies rounded up and lengths down, so they stay bounds. A posting is one
// varint of the gap to the record before it (the block's base: the last record of the block before,
// or 0) shifted left one, its low bit set when a frequency code follows; without one the frequency
// is
// 1. A code below kEscape is an index into a table of the distinct frequencies met, shared by
// every term; kEscape is followed by the frequency's four bytes. So a posting takes one to three
// bytes instead of eight, and every frequency reads back exactly as filed.
//
// Invariant: each term's run is a run of a PooledRuns (core/pooled_runs.h): a run that outgrows
// its room moves to the pool's end with half as much room again; once abandoned rooms pass a
// quarter of the reserved ones the pool is rewritten without them. Records of a term ascend. Not
// thread-safe: the text index guards it.

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/pooled_runs.h"
#include "core/stored_event.h"

namespace taverin {

using term_number = std::uint32_t;

struct Posting {
  record_index record;
  float frequency;  // Weighted count of the term in the record.
};

// A frequency no lower and a document length no higher than those of some postings: a score
// grows with the frequency and shrinks with the length, so it bounds theirs.
struct PostingBound {
  float frequency;
  float length;
};

// What bounds the score of every posting of one block of a term, and where the block begins in
// the term's run. Every posting of the block is covered by top (whose frequency is the block's
// greatest, rounded up) or by rest; a block whose postings all share top's frequency has a rest
// of frequency 0. Two bounds leave the block's bound far closer to its best score than one pair
// of greatest frequency and least length would, as the two seldom come from one posting.
struct PostingBlock {
  record_index last_record;
  PostingBound top;
  PostingBound rest;
  std::uint32_t offset;
};
inline constexpr std::size_t kPostingsPerBlock = 64;

class PostingLists {
 public:
  // Files posting, from a document of length, after every posting term has: its record is
  // above theirs. Throws std::length_error once the pool would pass 4 GiB.
  void add(term_number term, Posting posting, float length);
  // Whether term has postings.
  bool holds(term_number term) const {
    const Run* run = runs_.find(term);
    return run && run->size > 0;
  }
  // Drops every posting.
  void clear() { runs_.clear(); }
  // Rewrites the pool with every run exactly as long as it is, leaving no room to grow.
  void pack() { runs_.pack(); }

 private:
  friend class PostingCursor;
  struct Run {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    std::uint32_t open_block = 0;  // Offset in the run of the last block's header.
  };

  struct Growth {
    static constexpr std::size_t kFirstRoom = 24;
    static constexpr std::size_t kGrowthNumerator = 3;
    static constexpr std::size_t kGrowthDenominator = 2;
    static constexpr std::size_t kCompactionSlack = std::size_t{1} << 16;
    static constexpr std::size_t kPackSpareDivisor = 0;
    static constexpr const char* kFullMessage = "the text index's postings would pass 4 GiB";
  };

  // Opens a block at the end of term's run.
  void open_block(term_number term);
  std::uint8_t* write_posting(std::uint8_t* out, record_index gap, float frequency);

  PooledRuns<std::uint8_t, Run, Growth> runs_;             // By term.
  std::vector<float> frequencies_;                         // By code.
  std::unordered_map<std::uint32_t, std::uint8_t> codes_;  // Frequency's bits -> its code.
};

// Reads one term's postings in record order, decoding a block a few postings at a time, as far
// as it is read. Valid while the lists are unchanged. Invariant: block_ is the current block
// (blocks().size() once done) and position_ its current posting; once the block is started
// (started_ == block_), records_ and frequencies_ hold its first decoded_ postings and next_
// points at the bytes of the rest.
class PostingCursor {
 public:
  static constexpr record_index kDone = ~record_index{0};

  PostingCursor(const PostingLists& lists, term_number term);

  std::span<const PostingBlock> blocks() const { return blocks_; }
  std::uint32_t size() const { return count_; }
  bool done() const { return block_ == blocks_.size(); }
  std::size_t block() const { return block_; }
  // The current posting's record; kDone once done.
  record_index record() {
    if (done()) return kDone;
    decode_current();
    return records_[position_];
  }
  // The current posting; not done.
  Posting posting() {
    decode_current();
    return {records_[position_], frequencies_[position_]};
  }
  // To the next posting; not done.
  void next() {
    decode_current();
    if (++position_ == block_size_) next_block();
  }
  // To the first posting of the next block; not done.
  void next_block() {
    ++block_;
    position_ = 0;
  }
  // Each block decoded from now on has by_record[record] of each of its records loaded into the
  // cache ahead of use, where by_record is not null.
  void read_ahead(const float* by_record) { read_ahead_ = by_record; }
  // To the first block whose last record is at least target, without decoding it.
  void seek_block(record_index target);
  // To the first posting whose record is at least target.
  void seek(record_index target);

 private:
  void decode_current() {
    if (started_ != block_ || position_ >= decoded_) decode_through(position_);
  }
  // Decodes the current block's postings up to position at least.
  void decode_through(std::size_t position);

  const std::uint8_t* run_;
  const float* codes_;  // The lists' frequency by code.
  const float* read_ahead_ = nullptr;
  std::uint32_t count_ = 0;
  std::vector<PostingBlock> blocks_;
  std::size_t block_ = 0;
  std::size_t position_ = 0;
  std::size_t started_ = ~std::size_t{0};
  std::size_t block_size_ = 0;  // Postings in block started_.
  std::size_t decoded_ = 0;
  const std::uint8_t* next_ = nullptr;
  std::array<record_index, kPostingsPerBlock> records_;
  std::array<float, kPostingsPerBlock> frequencies_;
};

}  // namespace taverin
