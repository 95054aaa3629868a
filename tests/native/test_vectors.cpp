// Vectors below the Python face: rows kept normalised through prune and promotion, both journal
// record kinds replayed bit for bit, and the ranking against a brute-force reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "persistence/journal.h"
#include "search/vector_search.h"
#include "vectors/kernels.h"
#include "vectors/row_sketch.h"

namespace taverin {
namespace {

// Builds a fresh store in each test through event_at, then reads the vectors back through rows_of
// or ranks them. Expected values are either written out by hand, taken from a second store, or
// computed by brute_force from the raw vectors the test kept. Events are added in rising tick
// order, so record order and recorded order agree, which the reference's tie rule depends on.
// Random data comes from fixed seeds, so a failure repeats with the same seed and library.
TemporalEvent event_at(std::string id, std::int64_t tick, std::string branch = kMainBranch) {
  TemporalEvent event;
  event.id = std::move(id);
  event.valid_from = event.valid_to = event.recorded_at = from_ticks(tick);
  event.branch_id = std::move(branch);
  return event;
}

// Flattens the rows in row order, not record order; records without a vector leave no gap. One
// read handle is held for the whole loop, so the size and the rows come from the same read.
std::vector<float> rows_of(const TemporalCore& store) {
  const ReadHandle core = store.read();
  std::vector<float> values;
  for (std::uint32_t row = 0; row < core.vectors().size(); ++row) {
    const auto values_of_row = core.vectors().row(row);
    values.insert(values.end(), values_of_row.begin(), values_of_row.end());
  }
  return values;
}

TEST(VectorRows, KeepUnitRowsThroughPromotionAndPrune) {
  TemporalCore core;
  // Length 5, so the stored row must be 3/5 and 4/5, the 0.6 and 0.8 expected below.
  core.add_event(event_at("a", 1), std::vector<float>{3, 4});
  core.add_event(event_at("plain", 2));
  core.add_event(event_at("p", 3, "plan"), std::vector<float>{0, 2});
  core.add_event(event_at("s", 4, "scrap"), std::vector<float>{1, 0});
  core.promote_branch_at("plan", from_ticks(10));
  // Rows 0 to 2 belong to records 0, 2 and 3, since "plain" takes a record but no row. Promotion
  // appends a fourth row, a second copy of p's unit vector (0, 1), and leaves the original in
  // place.
  EXPECT_EQ(rows_of(core), (std::vector<float>{0.6f, 0.8f, 0, 1, 1, 0, 0, 1}));
  const auto epoch = core.read().vectors().epoch();
  core.prune_branch("scrap");
  // Pruning moves a later row down into the freed place, so row 2 now means another record. The
  // epoch has to change for a holder of old row numbers to notice.
  EXPECT_NE(core.read().vectors().epoch(), epoch);
  EXPECT_EQ(rows_of(core), (std::vector<float>{0.6f, 0.8f, 0, 1, 0, 1}));
  // Record 3 and row 2 went with "scrap", so the promoted copy moves from record 4 to 3 and from
  // row 3 to 2. Both directions of the mapping must follow, and record 1 still has no row.
  ASSERT_EQ(core.read().record_count(), 4u);
  EXPECT_FALSE(core.read().vectors().row_of(1));
  EXPECT_EQ(core.read().vectors().row_of(3), 2u);
  EXPECT_EQ(core.read().vectors().record_of_row(2), 3u);
}

TEST(VectorRows, RefuseBadVectorsChangingNothing) {
  TemporalCore core;
  core.add_event(event_at("a", 1), std::vector<float>{1, 0, 0});
  // In turn: a dimension other than the store's 3, a zero vector that has no direction to
  // normalise, a NaN, and an infinity.
  const std::vector<std::vector<float>> bad = {
      {1, 0}, {0, 0, 0}, {NAN, 0, 0}, {INFINITY, 1, 1}};
  for (const auto& vector : bad) {
    EXPECT_THROW(core.add_event(event_at("b", 2), vector), std::invalid_argument);
  }
  const std::vector<TemporalEvent> two = {event_at("c", 3), event_at("d", 4)};
  const std::vector<float> one_row = {1, 1, 1};
  // Two events but only one row of three floats. The counts below show that the batch is refused
  // whole, without "c" being added first.
  EXPECT_THROW(core.add_events(two, VectorBatch{one_row, 3}), std::invalid_argument);
  EXPECT_EQ(core.read().record_count(), 1u);
  EXPECT_EQ(core.read().vectors().size(), 1u);
}

TEST(VectorJournal, BothKindsReplayBitForBit) {
  const std::vector<TemporalEvent> batch = {event_at("a", 1), event_at("b", 2)};
  // Two rows of three, deliberately not unit length. The square of 1e-30 is too small for a float
  // but not for a double, so this row also covers a component that nearly vanishes.
  const std::vector<float> raw = {0.1f, 0.7f, -3.0f, 1e-30f, 2.5f, 2.5f};
  TemporalCore direct;
  direct.add_events(batch, VectorBatch{raw, 3});
  direct.add_event(event_at("c", 3));
  // Record 2 is "c", added without a vector just above, so the attachment must come after it both
  // here and in the journal.
  const std::vector<record_index> attached = {2};
  const std::vector<float> unit = {0, 0, 1};
  direct.attach_vectors(attached, VectorBatch{unit, 3});

  std::string journal = encode_journal_header({{0, 0}, from_ticks(0)});
  journal += journal_events_record(batch, VectorBatch{raw, 3});
  journal += journal_events_record(std::vector<TemporalEvent>{event_at("c", 3)});
  journal += journal_vectors_record(attached, VectorBatch{unit, 3});
  const JournalScan scan = scan_journal(journal, "journal");
  ASSERT_EQ(scan.ending, JournalEnding::kClean);
  ASSERT_EQ(scan.records.size(), 3u);
  TemporalCore replayed;
  for (std::string_view body : scan.records) replay_journal_record(replayed, body);
  // Float vectors are compared with exact equality and no tolerance, so a rounding difference
  // between the direct and the replayed path would fail here.
  EXPECT_EQ(rows_of(replayed), rows_of(direct));
  EXPECT_EQ(replayed.read().vectors().row_of(2), 2u);
}

TEST(VectorJournal, ARecordNoStoreWouldTakeDoesNotDecode) {
  const std::vector<TemporalEvent> one = {event_at("a", 1)};
  // Encoding has to return normally for these rows; it is the scan that must refuse them,
  // reporting damage and handing out no record to replay.
  for (const std::vector<float>& row : {std::vector<float>{0, 0}, {NAN, 1}, {INFINITY, 1}}) {
    const std::string journal = encode_journal_header({{0, 0}, from_ticks(0)}) +
                                journal_events_record(one, VectorBatch{row, 2});
    const JournalScan scan = scan_journal(journal, "journal");
    EXPECT_EQ(scan.ending, JournalEnding::kDamaged);
    EXPECT_TRUE(scan.records.empty());
  }
}

// The reference ranking: double-precision cosine over every admitted record, ties to the later
// record (recorded later in every store here).
std::vector<record_index> brute_force(const std::vector<std::vector<float>>& rows,
                                      const std::vector<float>& query, std::size_t count,
                                      const std::function<bool(record_index)>& admit) {
  // Both score and index are stored negated, so one ascending sort puts the highest cosine first
  // and, among equals, the highest index. Records 4 and 7 at 0.9 become (-0.9, -4) and (-0.9, -7),
  // and 7 comes first.
  std::vector<std::pair<double, std::int64_t>> scored;
  for (record_index index = 0; index < rows.size(); ++index) {
    if (!admit(index)) continue;
    // Dividing by both lengths lets raw rows be compared with a store that keeps unit rows. No row
    // or query may be all zeros: the quotient would be NaN, which breaks the ordering the sort
    // needs.
    double dot = 0, row_length = 0, query_length = 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
      dot += double{rows[index][i]} * query[i];
      row_length += double{rows[index][i]} * rows[index][i];
      query_length += double{query[i]} * query[i];
    }
    scored.emplace_back(-dot / std::sqrt(row_length * query_length), -std::int64_t{index});
  }
  std::sort(scored.begin(), scored.end());
  std::vector<record_index> best;
  for (std::size_t i = 0; i < std::min(count, scored.size()); ++i) {
    best.push_back(static_cast<record_index>(-scored[i].second));
  }
  return best;
}

// Rows of 4,096 floats: 512 to a chunk, so 1,200 rows fill two chunks and part of a third, and
// an exact scan of them splits among several threads.
TEST(VectorRanking, RowsAcrossChunksStayExactThroughCloneAndPrune) {
  constexpr std::size_t kDimension = 4096;
  std::mt19937 random(9);
  std::normal_distribution<float> normal;
  TemporalCore core;
  std::vector<std::vector<float>> kept;
  for (std::uint32_t number = 0; number < 1200; ++number) {
    std::vector<float> row(kDimension);
    for (float& value : row) value = normal(random);
    // Numbers 2, 7, 12 and so on go to the branch pruned later: 240 rows spread over every chunk,
    // leaving 960. A kept row's position equals its record index after the prune, so number 3 ends
    // up as record 2.
    const bool scrap = number % 5 == 2;
    core.add_event(event_at(std::to_string(number), number, scrap ? "scrap" : kMainBranch), row);
    if (!scrap) kept.push_back(row);
  }
  ASSERT_EQ(core.read().vectors().rows_per_chunk(), 512u);
  const std::vector<float> all_rows = rows_of(core);
  // Cloned before the prune and compared again after it, to show that moving rows in the original
  // does not reach the copy.
  const TemporalCore copy = core.clone();
  EXPECT_EQ(rows_of(copy), all_rows);
  core.prune_branch("scrap");
  // Cut from the rows read back, not from the raw ones in kept, because the store holds them
  // normalised and the comparison is exact.
  std::vector<float> kept_rows;
  for (std::uint32_t number = 0; number < 1200; ++number) {
    if (number % 5 == 2) continue;
    const auto* row = all_rows.data() + number * kDimension;
    kept_rows.insert(kept_rows.end(), row, row + kDimension);
  }
  EXPECT_EQ(rows_of(core), kept_rows);
  EXPECT_EQ(rows_of(copy), all_rows);
  std::vector<float> query(kDimension);
  for (float& value : query) value = normal(random);
  const auto admit_all = [](record_index) { return true; };
  VectorRankQuery request{query, 25, admit_all, nullptr};
  std::vector<record_index> exact;
  for (const VectorHit& hit : rank_by_vector_exactly(core.read(), request, "test")) {
    exact.push_back(hit.record);
  }
  EXPECT_EQ(exact, brute_force(kept, query, 25, admit_all));
}

TEST(VectorRanking, ExactAndApproximateFindTheReferenceBest) {
  std::mt19937 random(3);
  std::normal_distribution<float> normal;
  TemporalCore core;
  std::vector<std::vector<float>> rows(3000, std::vector<float>(16));
  for (record_index index = 0; index < rows.size(); ++index) {
    for (float& value : rows[index]) value = normal(random);
    core.add_event(event_at("e" + std::to_string(index), index), rows[index]);
  }
  std::vector<float> query(16);
  for (float& value : query) value = normal(random);
  EXPECT_EQ(build_vector_index(core), rows.size());
  const ReadHandle reader = core.read();
  EXPECT_EQ(vector_index_rows(reader), rows.size());
  for (const auto& admit : std::vector<std::function<bool(record_index)>>{
           [](record_index) { return true; }, [](record_index r) { return r % 3 == 0; },
           [](record_index r) { return r % 500 == 7; }}) {  // Six rows: fewer than asked.
    const auto expected = brute_force(rows, query, 10, admit);
    VectorRankQuery request{query, 10, admit, nullptr};
    std::vector<record_index> exact;
    for (const VectorHit& hit : rank_by_vector_exactly(reader, request, "test")) {
      exact.push_back(hit.record);
    }
    EXPECT_EQ(exact, expected);
    set_vector_search_settings(reader, {100, 1.0});
    const auto approximate = rank_by_vector(reader, request, "test");
    ASSERT_EQ(approximate.size(), expected.size());
    std::size_t found = 0;
    for (const VectorHit& hit : approximate) {
      EXPECT_TRUE(admit(hit.record));
      found += std::count(expected.begin(), expected.end(), hit.record);
    }
    EXPECT_GE(found, std::min<std::size_t>(9, expected.size()));
    set_vector_search_settings(reader, {});
  }
}

// 200 distinct vectors, each recorded ten times over, in a graph of 200 nodes small enough that
// its walk finds every nearest one: the walk hands out each copy, so its ranking, ties broken by
// recorded_at, is the exact one; rows added after the build are scored exactly beside it.
TEST(VectorRanking, RepeatedVectorsShareOneNodeAndRankAsTheExactScan) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> distinct(200, std::vector<float>(16));
  for (auto& row : distinct) {
    for (float& value : row) value = normal(random);
  }
  TemporalCore core;
  for (std::uint32_t number = 0; number < 2000; ++number) {
    core.add_event(event_at(std::string("e").append(std::to_string(number)), number),
                   distinct[number % 200]);
  }
  set_vector_search_settings(core.read(), {100, 1.0});
  EXPECT_EQ(build_vector_index(core), 2000u);
  core.add_event(event_at("late", 5000), distinct[3]);
  const ReadHandle reader = core.read();
  EXPECT_EQ(vector_index_rows(reader), 2000u);
  for (const std::size_t count : {std::size_t{1}, std::size_t{10}, std::size_t{25}}) {
    VectorRankQuery request{distinct[3], count, {}, nullptr};
    std::vector<record_index> exact, approximate;
    for (const VectorHit& hit : rank_by_vector_exactly(reader, request, "test")) {
      exact.push_back(hit.record);
    }
    for (const VectorHit& hit : rank_by_vector(reader, request, "test")) {
      approximate.push_back(hit.record);
    }
    EXPECT_EQ(approximate, exact);
    EXPECT_EQ(approximate.front(), 2000u);  // The copy recorded last, after the build.
  }
}

// Enough rows that a scan is cut into pieces on several threads; of every five rows, one is a
// near copy of the one before it (closer than the sketch can tell apart) and one repeats the one
// before it, so ties must break by recorded_at.
TEST(VectorRanking, ThroughTheSketchEqualsTheReference) {
  for (std::size_t dimension : {std::size_t{24}, std::size_t{300}, kMostSketchedDimensions + 1}) {
    const std::size_t count = dimension > kMostSketchedDimensions ? 12 : 6000;
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    TemporalCore core;
    std::vector<std::vector<float>> rows;
    for (std::uint32_t number = 0; number < count; ++number) {
      std::vector<float> row(dimension);
      for (float& value : row) value = normal(random);
      // Numbers 3 and 4 in each five build on the row before, so 13 is row 12 plus slight noise
      // and 14 equals 13 exactly. Number 0 takes neither branch, so rows.back() always has a row
      // to return.
      if (number % 5 == 4) row = rows.back();
      if (number % 5 == 3) {
        for (std::size_t i = 0; i < dimension; ++i) row[i] = rows.back()[i] + 0.01f * row[i];
      }
      rows.push_back(row);
      TemporalEvent event;
      event.id = "e" + std::to_string(number);
      event.valid_from = event.valid_to = event.recorded_at = from_ticks(number);
      core.add_event(event, row);
    }
    const ReadHandle reader = core.read();
    for (std::size_t query_number = 0; query_number < 4; ++query_number) {
      // Only queries 0 and 2 keep a stored row; the odd ones are overwritten with random values.
      // With 6000 rows, query 2 is row 14, whose twin 13 ties with it and whose near copy 12
      // follows closely.
      std::vector<float> query = rows[query_number * 7 % count];
      if (query_number % 2) {
        for (float& value : query) value = normal(random);
      }
      for (const auto& [name, admit] :
           std::vector<std::pair<std::string, std::function<bool(record_index)>>>{
               {"all", [](record_index) { return true; }},
               {"one in three", [](record_index r) { return r % 3 == 0; }},
               {"four", [](record_index r) { return r % 1500 == 1; }}}) {
        for (std::size_t asked : {1, 10, 200}) {
          SCOPED_TRACE(name + ", " + std::to_string(asked) + " of " + std::to_string(dimension));
          const auto expected = brute_force(rows, query, asked, admit);
          // Also as a window's records come, in no order, which only these can be.
          std::vector<record_index> offered;
          // Counts down from the last record, testing before the decrement so an unsigned index
          // stops at 0. Multiples of 7 are offered even when the filter rejects them, so the
          // ranking must still apply admit; every admitted record is present, so the expected
          // answer stays the same.
          for (record_index record = static_cast<record_index>(count); record-- > 0;) {
            if (admit(record) || record % 7 == 0) offered.push_back(record);
          }
          // The cast gives both list elements one pointer type, which the loop needs to deduce it.
          // Null means no candidate list, and both forms must give the same records in the same
          // order.
          for (const auto* candidates : {static_cast<std::vector<record_index>*>(nullptr),
                                         &offered}) {
            VectorRankQuery request{query, asked, admit, candidates};
            std::vector<record_index> found;
            for (const VectorHit& hit : rank_by_vector(reader, request, "test")) {
              found.push_back(hit.record);
            }
            EXPECT_EQ(found, expected) << (candidates ? "with candidates" : "");
          }
        }
      }
    }
  }
}

// Rows where float rounding decides the order, each coded exactly by the sketch. The query and
// the rows are one large component and four thousand small equal ones, so a score adds thousands
// of small products, each rounded alike. The "spread" row leaves out every sixteenth small
// component; the "lumped" rows hold them instead, and the dot product adds those into the running
// sum that holds the large product, so their scores come out some sixty roundings high. A lumped
// row short of one or two small components (as long as the others, through components the query
// lacks) is below the spread row by its exact product and above it by its score: only the
// rounding term of the sketch's interval keeps the sketched scan from dropping it.
TEST(VectorRanking, ThroughTheSketchRanksAsScoringEveryRowWhereRoundingDecides) {
  constexpr std::size_t kDimension = 4096;
  constexpr std::size_t kEvery = 16;
  constexpr std::size_t kOffQuery = kDimension - kEvery + 1;  // Components the query lacks.
  std::vector<float> probe(kDimension);
  probe[0] = 1;
  const float largest_query_code = QuerySketch(probe, kDimension).codes()[0];
  std::vector<float> query(kDimension, 1.0f);
  query[0] = largest_query_code;
  std::fill(query.begin() + kOffQuery, query.end(), 0.0f);
  std::vector<std::size_t> lumped, spread;  // Small components the query has.
  for (std::size_t i = 1; i < kOffQuery; ++i) (i % kEvery == 0 ? lumped : spread).push_back(i);

  std::vector<std::vector<float>> rows;
  std::vector<float> spread_row(kDimension, 0.0f);
  spread_row[0] = RowSketch::kMostCode;
  for (std::size_t i : spread) spread_row[i] = 1;
  rows.push_back(spread_row);
  for (std::size_t short_of = 0; short_of < 3; ++short_of) {
    std::vector<float> row(kDimension, 0.0f);
    row[0] = RowSketch::kMostCode;
    for (std::size_t i : lumped) row[i] = 1;
    for (std::size_t i = lumped.size() + short_of; i < spread.size(); ++i) row[spread[i]] = 1;
    std::fill_n(row.begin() + kOffQuery, short_of, 1.0f);
    rows.push_back(row);
  }
  TemporalCore core;
  std::vector<record_index> every;
  for (std::uint32_t number = 0; number < rows.size(); ++number) {
    core.add_event(event_at("r" + std::to_string(number), number), rows[number]);
    every.push_back(number);
  }
  const ReadHandle reader = core.read();
  std::vector<float> unit(kDimension);
  write_unit(query, vector_length(query), unit.data());
  const auto exact_product = [&](record_index record) {
    const auto row = reader.vectors().row(*reader.vectors().row_of(record));
    long double product = 0;
    for (std::size_t i = 0; i < kDimension; ++i)
      product += static_cast<long double>(row[i]) * unit[i];
    return static_cast<double>(product);
  };
  const auto admit_all = [](record_index) { return true; };
  for (std::size_t asked = 1; asked <= rows.size(); ++asked) {
    SCOPED_TRACE(std::to_string(asked) + " asked");
    // Scoring every row: fewer candidates than a sketched read pays for are scored as they come.
    const auto scored =
        rank_by_vector_exactly(reader, VectorRankQuery{query, asked, admit_all, &every}, "test");
    const auto sketched =
        rank_by_vector(reader, VectorRankQuery{query, asked, admit_all, nullptr}, "test");
    ASSERT_EQ(sketched.size(), scored.size());
    for (std::size_t at = 0; at < scored.size(); ++at) {
      EXPECT_EQ(sketched[at].record, scored[at].record) << "at " << at;
      EXPECT_EQ(sketched[at].score, scored[at].score) << "at " << at;
    }
  }
  // Rounding decides: a row ranks above one whose exact product is well above its own.
  bool reversed = false;
  double best_below = -1;
  const auto order = rank_by_vector_exactly(
      reader, VectorRankQuery{query, rows.size(), admit_all, &every}, "test");
  for (auto hit = order.rbegin(); hit != order.rend(); ++hit) {
    reversed |= exact_product(hit->record) < best_below - 1e-6;
    best_below = std::max(best_below, exact_product(hit->record));
  }
  EXPECT_TRUE(reversed);
}

}  // namespace
}  // namespace taverin
