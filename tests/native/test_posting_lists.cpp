// The text index's compressed postings and pooled strings against plain containers: every
// posting reads back exactly, seeks land where a binary search would, and block bounds cover
// their postings, across the pool's moves, compactions and packing.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/name_table.h"
#include "search/posting_lists.h"

namespace taverin {
namespace {

struct Filed {
  Posting posting;
  float length;
};

bool covers(const PostingBound& bound, const Filed& filed) {
  return filed.posting.frequency <= bound.frequency && filed.length >= bound.length;
}

// Every posting of term, read one at a time, with the blocks' bounds checked on the way.
void expect_reads_back(const PostingLists& lists, term_number term,
                       const std::vector<Filed>& expected) {
  PostingCursor cursor(lists, term);
  ASSERT_EQ(cursor.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_FALSE(cursor.done());
    ASSERT_EQ(cursor.block(), i / kPostingsPerBlock);
    const PostingBlock block = cursor.block_at(cursor.block());
    EXPECT_TRUE(covers(block.top, expected[i]) || covers(block.rest, expected[i])) << i;
    const Posting posting = cursor.posting();
    ASSERT_EQ(posting.record, expected[i].posting.record) << i;
    ASSERT_EQ(posting.frequency, expected[i].posting.frequency) << i;
    cursor.next();
  }
  EXPECT_TRUE(cursor.done());
  EXPECT_EQ(cursor.record(), PostingCursor::kDone);
}

// Seeks to rising targets, as the ranking walk makes them, against a binary search.
void expect_seeks(const PostingLists& lists, term_number term, const std::vector<Filed>& expected,
                  std::mt19937& random) {
  if (expected.empty()) return;
  PostingCursor cursor(lists, term);
  const record_index last = expected.back().posting.record;
  for (record_index target = 0; target <= last;) {
    cursor.seek(target);
    const auto place = std::partition_point(expected.begin(), expected.end(), [&](const Filed& f) {
      return f.posting.record < target;
    });
    ASSERT_EQ(cursor.record(), place->posting.record) << target;
    ASSERT_EQ(cursor.posting().frequency, place->posting.frequency);
    const record_index step = 1 + random() % (2 + (last - target) / 8);
    if (last - target < step) break;
    target += step;
  }
  cursor.seek(last + 1);  // At most kDone.
  EXPECT_TRUE(cursor.done());
}

// Frequencies as weighted counts come: mostly 1, small counts, halves, and now and then one of
// many odd weights, more distinct values than the shared table of codes holds.
float drawn_frequency(std::mt19937& random) {
  switch (random() % 8) {
    case 0:
      return static_cast<float>(1 + random() % 4);
    case 1:
      return 0.5F * static_cast<float>(1 + random() % 6);
    case 2:
      return std::uniform_real_distribution<float>(0.01F, 1e6F)(random);
    default:
      return 1.0F;
  }
}

TEST(PostingLists, ReadBackWhatWasFiledAcrossMovesAndPacking) {
  std::mt19937 random(7);
  constexpr term_number kTerms = 40;
  PostingLists lists;
  std::vector<std::vector<Filed>> expected(kTerms);
  record_index record = 0;
  for (int step = 0; step < 30000; ++step) {
    // Skewed terms: a few long lists of many blocks, many short ones.
    const auto term = static_cast<term_number>(
        std::min<std::uint32_t>(kTerms - 1, static_cast<std::uint32_t>(
                                                std::exponential_distribution<>(0.15)(random))));
    record += 1 + (random() % 50 == 0 ? random() % 100000 : random() % 3);
    const Filed filed{{record, drawn_frequency(random)},
                      std::uniform_real_distribution<float>(1.0F, 300.0F)(random)};
    if (!expected[term].empty() && expected[term].back().posting.record == record) continue;
    lists.add(term, filed.posting, filed.length);
    expected[term].push_back(filed);
    if (step % 7919 == 0) lists.pack();
  }
  for (term_number term = 0; term < kTerms + 2; ++term) {
    const std::vector<Filed> none;
    const auto& wanted = term < kTerms ? expected[term] : none;
    expect_reads_back(lists, term, wanted);
    expect_seeks(lists, term, wanted, random);
  }
}

TEST(PostingLists, BlockEdgesAndExtremeRecords) {
  // Exactly one block, one posting over, the greatest gap, and records 0 and just below kDone.
  constexpr record_index kLast = PostingCursor::kDone - 1;
  const std::vector<std::vector<Filed>> lists_filed = {
      {{{0, 1.0F}, 1.0F}},
      {{{kLast, 3.5F}, 7.0F}},
      {{{0, 2.0F}, 2.0F}, {{kLast, 1.0F}, 1.0F}},
  };
  PostingLists lists;
  std::vector<std::vector<Filed>> expected(lists_filed.begin(), lists_filed.end());
  for (std::size_t count : {kPostingsPerBlock, kPostingsPerBlock + 1, 3 * kPostingsPerBlock}) {
    std::vector<Filed> run;
    for (std::size_t i = 0; i < count; ++i) {
      run.push_back({{static_cast<record_index>(5 * i), i % 3 == 0 ? 2.0F : 1.0F},
                     static_cast<float>(10 + i % 7)});
    }
    expected.push_back(run);
  }
  for (term_number term = 0; term < expected.size(); ++term) {
    for (const Filed& filed : expected[term]) lists.add(term, filed.posting, filed.length);
  }
  std::mt19937 random(1);
  for (term_number term = 0; term < expected.size(); ++term) {
    expect_reads_back(lists, term, expected[term]);
    expect_seeks(lists, term, expected[term], random);
  }
  lists.clear();
  EXPECT_FALSE(lists.holds(0));
  EXPECT_TRUE(PostingCursor(lists, 0).done());
}

TEST(PostingLists, BlockBoundsAreTightWhereTheyCanBe) {
  // The greatest frequency's shortest length and the rest's shortest one, not their corner.
  PostingLists lists;
  lists.add(0, {1, 1.0F}, 12.0F);
  lists.add(0, {2, 2.0F}, 50.0F);
  lists.add(0, {3, 1.0F}, 20.0F);
  const PostingBlock block = PostingCursor(lists, 0).block_at(0);
  EXPECT_EQ(block.top.frequency, 2.0F);
  EXPECT_EQ(block.top.length, 50.0F);
  EXPECT_EQ(block.rest.frequency, 1.0F);
  EXPECT_EQ(block.rest.length, 12.0F);
}

TEST(NameTable, NumbersStringsAsAMapWould) {
  std::mt19937 random(5);
  NameTable table;
  std::unordered_map<std::string, std::uint32_t> expected;
  std::vector<std::string> texts = {"", "a", std::string(40, 'x'), "exactly8", "sixteen-letters!"};
  for (int i = 0; i < 20000; ++i) texts.push_back(std::to_string(random() % 9000) + "w");
  for (const std::string& text : texts) {
    const std::uint32_t before = table.end_number();
    const std::uint32_t number = table.enter(text);
    const auto [place, added] = expected.try_emplace(text, table.end_number() - 1);
    EXPECT_EQ(number == before, added) << text;
    EXPECT_EQ(number, place->second) << text;
  }
  EXPECT_EQ(table.end_number(), expected.size());
  for (const auto& [text, number] : expected) {
    EXPECT_EQ(table.find(text), number);
    EXPECT_EQ(table.name(number), text);
  }
  EXPECT_FALSE(table.find("absent"));
}

}  // namespace
}  // namespace taverin
