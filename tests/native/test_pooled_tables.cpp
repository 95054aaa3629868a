// The store's pooled tables against plain containers: list pool, data maps and name table.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/data_sets.h"
#include "core/list_pool.h"
#include "core/name_table.h"

namespace taverin {
namespace {

// Puts the same operations through a pooled table and a plain container and compares what both
// hold: a vector per key for the list pool, a std::map from contents to first number for the data
// sets, and the order of entry for the names. The generators have fixed seeds, so a failing step
// comes back on the next run. as_vector copies a span out, which gives gtest values it can compare
// and print.
std::vector<std::uint32_t> as_vector(std::span<const std::uint32_t> values) {
  return {values.begin(), values.end()};
}

// Enough operations to move lists many times, to compact the pool repeatedly and to grow it on
// from exactly packed lists.
TEST(ListPool, MatchesOneVectorPerKey) {
  std::mt19937 random(3);
  ListPool pool;
  std::vector<std::vector<std::uint32_t>> expected(300);
  for (int step = 0; step < 40000; ++step) {
    const auto key = static_cast<std::uint32_t>(random() % expected.size());
    auto& list = expected[key];
    const auto value = static_cast<std::uint32_t>(random());
    // Six of the eleven draws append, two insert, one assigns and two empty the list, so lists
    // grow between resets and later start again from nothing.
    switch (random() % 11) {
      case 0:
        pool.clear(key);
        list.clear();
        break;
      case 10:
        pool.release(key);
        list.clear();
        break;
      case 1: {
        const std::vector<std::uint32_t> values(random() % 5, value);
        pool.assign(key, values);
        list = values;
        break;
      }
      case 2:
      case 3: {
        // The position may equal the size, which means inserting at the end: a list of three
        // values takes positions 0 to 3.
        const std::size_t position = list.empty() ? 0 : random() % (list.size() + 1);
        pool.insert(key, position, value);
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), value);
        break;
      }
      default:
        pool.push_back(key, value);
        list.push_back(value);
    }
    // Lists packed to their exact size must grow on as before.
    if (step % 997 == 0) pool.pack();
    if (step % 1000 == 0) {
      for (std::uint32_t k = 0; k < expected.size(); ++k) {
        ASSERT_EQ(as_vector(pool.list(k)), expected[k]) << "key " << k << " step " << step;
      }
    }
  }
  EXPECT_TRUE(pool.list(100000).empty());
  EXPECT_EQ(pool.size(100000), 0u);
}

TEST(ListPool, GroupedAssignmentAndInPlaceEdits) {
  ListPool pool;
  pool.push_back(7, 99);  // Replaced wholesale below.
  // Keys come unsorted and key 2 gets the value 5 twice. Grouping has to keep the order of the
  // pairs within a key and drop no repeats: 5, 6, 5 for key 2 and 1, 2 for key 0.
  const std::vector<ListPool::KeyedValue> pairs = {{2, 5}, {0, 1}, {2, 6}, {2, 5}, {0, 2}};
  // The count 4 covers keys 0 to 3. Key 7 lies beyond it and still has to lose its old value.
  pool.assign_grouped(pairs, 4);
  EXPECT_EQ(as_vector(pool.list(0)), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(pool.list(1).empty());
  EXPECT_EQ(as_vector(pool.list(2)), (std::vector<std::uint32_t>{5, 6, 5}));
  EXPECT_TRUE(pool.list(7).empty());
  // The callback edits a list in place and returns how many leading values stay. std::unique
  // removes only neighbouring repeats, so 5, 6, 5 keeps all three.
  pool.edit_each([](std::span<std::uint32_t> list) {
    return std::unique(list.begin(), list.end()) - list.begin();
  });
  EXPECT_EQ(as_vector(pool.list(2)), (std::vector<std::uint32_t>{5, 6, 5}));
  pool.edit_each([](std::span<std::uint32_t> list) { return list.empty() ? 0 : 1; });
  EXPECT_EQ(as_vector(pool.list(2)), (std::vector<std::uint32_t>{5}));
  pool.push_back(2, 8);  // Grows past the room the grouping gave it.
  pool.push_back(3, 9);
  EXPECT_EQ(as_vector(pool.list(2)), (std::vector<std::uint32_t>{5, 8}));
  EXPECT_EQ(as_vector(pool.list(3)), (std::vector<std::uint32_t>{9}));
}

TEST(DataSets, EqualMapsShareANumberAndDistinctOnesDoNot) {
  DataSets sets;
  std::map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::uint32_t> seen;
  std::mt19937 random(5);
  EXPECT_EQ(sets.enter({}), 0u);
  for (int step = 0; step < 5000; ++step) {
    std::vector<DataEntry> entries;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> plain;
    // The limit is drawn anew at each check, so a map has at most three entries, with keys rising
    // from 0. That allows 1 + 6 + 36 + 216 = 259 different maps, and 5000 steps repeat many of
    // them.
    for (std::uint32_t key = 0; key < random() % 4; ++key) {
      const std::uint32_t value = random() % 6;
      entries.push_back({key, value});
      plain.emplace_back(key, value);
    }
    const std::uint32_t number = sets.enter(entries);
    auto [it, fresh] = seen.emplace(plain, number);
    EXPECT_EQ(number, it->second);
    // Reading the entries back catches two different maps under one number, because one of them
    // would find the other's contents.
    const auto held = sets.entries(number);
    ASSERT_EQ(held.size(), entries.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(held[i].key, entries[i].key);
      EXPECT_EQ(held[i].value, entries[i].value);
    }
  }
}

TEST(NameTable, NumbersInOrderFoundAfterGrowthEmptyAndLongNames) {
  NameTable names(1);
  std::vector<std::string> entered;
  for (int n = 0; n < 5000; ++n) {
    entered.push_back(n % 7 == 0 ? std::string(40, 'x') + std::to_string(n) : std::to_string(n));
    EXPECT_EQ(names.enter(entered.back()), static_cast<std::uint32_t>(n + 1));
  }
  // The empty string is a name like the others and keeps the number from its first entry.
  EXPECT_EQ(names.enter(""), 5001u);
  EXPECT_EQ(names.enter(""), 5001u);
  for (int n = 0; n < 5000; ++n) {
    EXPECT_EQ(names.find(entered[n]), static_cast<std::uint32_t>(n + 1));
    EXPECT_EQ(names.name(static_cast<std::uint32_t>(n + 1)), entered[n]);
  }
  EXPECT_FALSE(names.find("absent").has_value());
  EXPECT_EQ(names.name(0), "");
  EXPECT_EQ(names.name(999999), "");
  EXPECT_EQ(names.end_number(), 5002u);
}

// Names of every length up to 40 that differ from each other in a single byte (the first, a
// middle or the last), plus a NUL inside: equal hashes or a word-wise compare that skips a
// byte would merge two of them.
std::vector<std::string> names_one_byte_apart() {
  std::vector<std::string> names;
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string base(length, 'a');
    names.push_back(base);
    for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      // For length 0, length - 1 wraps to the greatest size_t, and this check skips it before
      // changed[at] is reached.
      if (at >= length) continue;
      for (char other : {'b', '\0'}) {
        std::string changed = base;
        changed[at] = other;
        names.push_back(changed);
      }
    }
  }
  // Short lengths yield the same name more than once: with length 1, all three places are byte 0.
  // Sorting first lets std::unique remove the repeats, which the caller needs to count distinct
  // names.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

TEST(NameTable, EnteringABatchEqualsEnteringOneAtATime) {
  const std::vector<std::string> distinct = names_one_byte_apart();
  std::vector<std::string_view> batch;
  for (int round = 0; round < 3; ++round) {  // Repeats within the batch, spread apart.
    for (std::size_t n = 0; n < distinct.size(); ++n) {
      // There are 275 distinct names and 7 shares no factor with 275, so each round visits each
      // name once, in steps of seven.
      batch.push_back(distinct[(n * 7 + round) % distinct.size()]);
    }
  }
  NameTable one_by_one(1), batched(1);
  std::vector<std::uint32_t> numbers(batch.size());
  batched.enter_all(batch, numbers);
  for (std::size_t n = 0; n < batch.size(); ++n) {
    EXPECT_EQ(numbers[n], one_by_one.enter(batch[n])) << "name " << n;
  }
  EXPECT_EQ(batched.end_number(), distinct.size() + 1);
  for (const std::string& name : distinct) {
    const auto number = batched.find(name);
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(batched.name(*number), name);
  }
}

}  // namespace
}  // namespace taverin
