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
// Beside the runs, each term of more than one block keeps a directory of its blocks (each one's
// last record and place in the run), so a cursor opens in O(1) and seeks by a binary search over
// it, whatever the term's length: a search over a few candidates costs them, not the postings.
//
// Invariant: each term's run is a run of a PooledRuns (core/pooled_runs.h): a run that outgrows
// its room moves to the pool's end with half as much room again; once abandoned rooms pass a
// quarter of the reserved ones the pool is rewritten without them. Records of a term ascend. A
// term's run counts its postings; its directory, when it has one, holds every block of its run in
// order, each entry's last record that of the block's header. Not thread-safe: the text index
// guards it.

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

// Where one block of a term's run begins, and its last record.
struct BlockStart {
  record_index last_record;
  std::uint32_t offset;
};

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
  void clear() {
    runs_.clear();
    directories_.clear();
  }
  // Rewrites the pool with every run exactly as long as it is, leaving no room to grow.
  void pack() {
    runs_.pack();
    directories_.pack();
  }

 private:
  friend class PostingCursor;
  struct Run {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    std::uint32_t open_block = 0;  // Offset in the run of the last block's header.
    std::uint32_t postings = 0;
  };
  struct DirectoryRun {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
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

  // A directory grows as the runs do, from a room of a few blocks.
  struct DirectoryGrowth : Growth {
    static constexpr std::size_t kFirstRoom = 4;
    static constexpr std::size_t kCompactionSlack = std::size_t{1} << 12;
    static constexpr const char* kFullMessage = "the text index's block directory would pass 4 GiB";
  };

  PooledRuns<std::uint8_t, Run, Growth> runs_;             // By term.
  // By term; a term of one block has none (its block begins the run).
  PooledRuns<BlockStart, DirectoryRun, DirectoryGrowth> directories_;
  std::vector<float> frequencies_;                         // By code.
  std::unordered_map<std::uint32_t, std::uint8_t> codes_;  // Frequency's bits -> its code.
};

// Reads one term's postings in record order, decoding a block a few postings at a time, as far
// as it is read; opening one reads nothing of the run. Valid while the lists are unchanged.
// Invariant: block_ is the current block (block_count() once done) and position_ its current
// posting; once the block is started
// (started_ == block_), records_ and frequencies_ hold its first decoded_ postings and next_
// points at the bytes of the rest.
class PostingCursor {
 public:
  static constexpr record_index kDone = ~record_index{0};

  PostingCursor(const PostingLists& lists, term_number term);

  std::size_t block_count() const { return block_count_; }
  // Block i's last record, bounds and place, read from its header.
  PostingBlock block_at(std::size_t i) const;
  record_index last_record_of(std::size_t i) const { return start(i).last_record; }
  std::uint32_t size() const { return count_; }
  bool done() const { return block_ == block_count_; }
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
  BlockStart start(std::size_t i) const { return directory_ ? directory_[i] : only_block_; }
  // Decodes the current block's postings up to position at least.
  void decode_through(std::size_t position);

  const std::uint8_t* run_;
  const float* codes_;  // The lists' frequency by code.
  const float* read_ahead_ = nullptr;
  std::uint32_t count_ = 0;
  const BlockStart* directory_ = nullptr;  // The term's directory; none for a single block,
  BlockStart only_block_{};                // which this is.
  std::size_t block_count_ = 0;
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
