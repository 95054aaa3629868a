// The export's Arrow C data arrays: their types, who owns what until release, the time unit
// rule at its edges, and which records an export selects.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "export/columns.h"

namespace taverin {
namespace {

time_point at(std::int64_t ticks) {
  return from_ticks(ticks);
}

// The three times are given in ticks, in the order start, end, recorded. The type is the same for
// all, so it adds a single dictionary entry.
TemporalEvent event(std::string id, std::int64_t from, std::int64_t to, std::int64_t recorded,
                    std::string branch = std::string(kMainBranch)) {
  TemporalEvent made;
  made.id = std::move(id);
  made.valid_from = at(from);
  made.valid_to = at(to);
  made.recorded_at = at(recorded);
  made.type = "message";
  made.branch_id = std::move(branch);
  return made;
}

// The index found in the schema serves the data array too, because Arrow keeps the children of
// both in the same order. A missing name throws, so a test fails there instead of reading past the
// children.
std::int64_t column_index(ArrowBatch& batch, const char* name) {
  const ArrowSchema* schema = batch.schema();
  for (std::int64_t child = 0; child < schema->n_children; ++child) {
    if (std::strcmp(schema->children[child]->name, name) == 0) return child;
  }
  throw std::out_of_range(name);
}

// The reference points into the batch's own schema, so it is good only until that schema is
// released.
const ArrowSchema& field(ArrowBatch& batch, const char* name) {
  return *batch.schema()->children[column_index(batch, name)];
}

// In a fixed-width Arrow array buffers[0] holds the validity bits and buffers[1] the values.
const std::int64_t* int64_values(ArrowBatch& batch, const char* name) {
  return static_cast<const std::int64_t*>(
      batch.array()->children[column_index(batch, name)]->buffers[1]);
}

TEST(ExportColumns, TypesFollowTheArrowFormatStrings) {
  TemporalCore core;
  TemporalEvent linked = event("b", 20, 30, 40);
  linked.data = {{"k", "v"}};
  linked.causal_links = {"a"};
  core.add_events(std::vector{event("a", 10, 20, 30), linked});
  const std::vector<float> vector = {3, 4};
  core.add_event(event("c", 30, 40, 50), vector);
  ArrowBatch batch = export_events(core, {}, {.ticks = true, .vectors = true});
  const ArrowSchema& root = *batch.schema();
  EXPECT_STREQ(root.format, "+s");
  // Nine columns are always there, the ticks option adds three and the vectors option one. Nothing
  // is retracted here, so there is no "retracted" column.
  ASSERT_EQ(root.n_children, 13);
  const std::vector<const char*> names = export_column_names({.ticks = true, .vectors = true});
  for (std::int64_t child = 0; child < root.n_children; ++child) {
    EXPECT_STREQ(root.children[child]->name, names[child]);
  }
  EXPECT_EQ(batch.array()->length, 3);

  const ArrowSchema& id = field(batch, "id");
  // Ids are dictionary encoded: the column holds int32 indices, and the dictionary holds each name
  // as UTF-8 text.
  EXPECT_STREQ(id.format, "i");
  ASSERT_NE(id.dictionary, nullptr);
  EXPECT_STREQ(id.dictionary->format, "u");
  // These times would fit in nanoseconds, yet with the tick columns asked for the timestamps come
  // in microseconds. The exact ticks stand beside them as int64.
  EXPECT_STREQ(field(batch, "valid_from").format, "tsu:UTC");
  EXPECT_STREQ(field(batch, "valid_from_ticks").format, "l");
  EXPECT_STREQ(field(batch, "confidence").format, "g");

  // Map keys are never null; the entries struct is not nullable either.
  const ArrowSchema& data = field(batch, "data");
  EXPECT_STREQ(data.format, "+m");
  ASSERT_EQ(data.n_children, 1);
  const ArrowSchema& entries = *data.children[0];
  EXPECT_STREQ(entries.name, "entries");
  EXPECT_EQ(entries.flags, 0);
  ASSERT_EQ(entries.n_children, 2);
  EXPECT_STREQ(entries.children[0]->name, "key");
  EXPECT_EQ(entries.children[0]->flags, 0);
  EXPECT_STREQ(entries.children[1]->name, "value");
  EXPECT_EQ(entries.children[1]->flags, ARROW_FLAG_NULLABLE);

  const ArrowSchema& links = field(batch, "causal_links");
  EXPECT_STREQ(links.format, "+l");
  EXPECT_STREQ(links.children[0]->format, "u");

  // Two versions without a vector are the column's nulls, marked in its validity bits.
  const ArrowSchema& vectors = field(batch, "vector");
  EXPECT_STREQ(vectors.format, "+l");
  EXPECT_STREQ(vectors.children[0]->format, "f");
  const ArrowArray& vector_array = *batch.array()->children[column_index(batch, "vector")];
  EXPECT_EQ(vector_array.null_count, 2);
  const auto* valid = static_cast<const std::uint8_t*>(vector_array.buffers[0]);
  ASSERT_NE(valid, nullptr);
  // Validity bits run from the lowest bit up. Only "c", the third record, has a vector, so bit 2
  // alone is set; the mask drops the bits past the three records.
  EXPECT_EQ(valid[0] & 0b111, 0b100);
  // The null rows take no space in the child array, which holds just the two floats of "c".
  EXPECT_EQ(vector_array.children[0]->length, 2);
}

TEST(ExportColumns, RetractionsAreMarkedInALastBooleanColumnAndTypedByTheEmptyName) {
  TemporalCore core;
  core.add_event(event("a", 10, 20, 30));
  ArrowBatch without = export_events(core, {}, {});
  // While no record is a retraction the column for it is left out, so a reader must not count on
  // its being there.
  EXPECT_EQ(without.schema()->n_children, 9);
  core.retract("a");
  ArrowBatch batch = export_events(core, {}, {.ticks = false, .vectors = true});
  const ArrowSchema& root = *batch.schema();
  // The nine columns, "vector" and "retracted" make eleven. The vector column appears because it
  // was asked for, although no record has a vector.
  ASSERT_EQ(root.n_children, 11);
  EXPECT_STREQ(root.children[10]->name, "retracted");
  EXPECT_STREQ(root.children[10]->format, "b");
  const ArrowArray& marks = *batch.array()->children[10];
  // Arrow packs booleans one to a bit, lowest first: record 0 is the version and record 1 its
  // retraction, hence 0b10.
  EXPECT_EQ(static_cast<const std::uint8_t*>(marks.buffers[1])[0] & 0b11, 0b10);
  // The retraction's type: a second dictionary entry, the empty name.
  const ArrowArray& types = *batch.array()->children[column_index(batch, "type")];
  // Index 0 is "message", the type of the first version, so the retraction's empty name takes the
  // next one.
  EXPECT_EQ(static_cast<const std::int32_t*>(types.buffers[1])[1], 1);
  const ArrowArray& names = *types.dictionary;
  ASSERT_EQ(names.length, 2);
  const auto* ends = static_cast<const std::int32_t*>(names.buffers[1]);
  // Entry n of a text array runs from offset n to offset n + 1, so two names have three offsets,
  // and equal neighbours mean an empty name.
  EXPECT_EQ(ends[2] - ends[1], 0);
}

TEST(ExportColumns, ReleasingTheRootReleasesWhatAConsumerLeftAndMarksItReleased) {
  TemporalCore core;
  core.add_events(std::vector{event("a", 10, 20, 30), event("b", 20, 30, 40)});
  ArrowBatch batch = export_events(core, {}, {});
  // A consumer moves one column out, as Arrow allows, then releases the root.
  ArrowArray moved = *batch.array()->children[0];
  // A null release callback marks the child as moved out, so releasing the root must skip it.
  // Without this line the column would be released twice, by the root and by its new owner.
  batch.array()->children[0]->release = nullptr;
  ArrowSchema moved_schema = *batch.schema()->children[0];
  batch.schema()->children[0]->release = nullptr;
  batch.array()->release(batch.array());
  batch.schema()->release(batch.schema());
  // Each release callback has to null its own pointer, which is how Arrow tells a released
  // structure from a live one.
  EXPECT_EQ(batch.array()->release, nullptr);
  EXPECT_EQ(batch.schema()->release, nullptr);
  // The moved column outlives the root, its dictionary with it.
  ASSERT_NE(moved.dictionary, nullptr);
  EXPECT_EQ(moved.length, 2);
  const auto* offsets = static_cast<const std::int32_t*>(moved.dictionary->buffers[1]);
  // The dictionary's text is stored end to end, "a" and then "b", so the offset after the second
  // entry is the length of the whole, 2.
  EXPECT_EQ(std::string(static_cast<const char*>(moved.dictionary->buffers[2]), offsets[2]), "ab");
  // The consumer owns the moved structures now and must release each of them itself; the
  // dictionary goes with its column.
  moved.release(&moved);
  moved_schema.release(&moved_schema);
  EXPECT_EQ(moved.release, nullptr);
}

TEST(ExportColumns, AMovedBatchLeavesNothingToReleaseBehind) {
  TemporalCore core;
  core.add_event(event("a", 10, 20, 30));
  ArrowBatch first = export_branch_states(core);
  ArrowBatch second(std::move(first));
  // Both structures of the source are left marked as released, so the data has one owner and is
  // freed once.
  EXPECT_EQ(first.array()->release, nullptr);
  EXPECT_EQ(first.schema()->release, nullptr);
  EXPECT_NE(second.array()->release, nullptr);
  EXPECT_STREQ(second.schema()->children[2]->format, "b");
}

// Division rounds toward zero, so both bounds are the outermost ticks whose nanoseconds still fit
// in 64 bits. At 100 nanoseconds a tick they are 92233720368547758 and its negative.
constexpr std::int64_t kMaxTicks = std::numeric_limits<std::int64_t>::max() / kNanosecondsPerTick;
constexpr std::int64_t kMinTicks = std::numeric_limits<std::int64_t>::min() / kNanosecondsPerTick;

struct UnitCase {
  const char* name;
  std::int64_t valid_from;
  const char* format;
};

class TimeUnit : public testing::TestWithParam<UnitCase> {};

// One time outside the nanosecond range turns every time column of the export to microseconds.
TEST_P(TimeUnit, OneTimeDecidesTheUnitOfEveryTimeColumn) {
  TemporalCore core;
  core.add_event(event("in", 0, 15, 25));
  // Only this event's valid_from changes from case to case. The values checked below come from
  // times that are in range in all of them.
  core.add_event(event("edge", GetParam().valid_from, 1'000'000, 25));
  ArrowBatch batch = export_events(core, {}, {});
  for (const char* name : {"valid_from", "valid_to", "recorded_at"}) {
    EXPECT_STREQ(field(batch, name).format, GetParam().format) << name;
  }
  // The third character of the format is the unit: 'n' in "tsn:UTC", 'u' in "tsu:UTC".
  const bool nanoseconds = GetParam().format[2] == 'n';
  // 15 ticks are 1500 nanoseconds, or 1 whole microsecond, and 25 ticks are 2500 nanoseconds, or
  // 2. What lies below a microsecond is cut off, not rounded.
  EXPECT_EQ(int64_values(batch, "valid_to")[0], nanoseconds ? 1500 : 1);
  EXPECT_EQ(int64_values(batch, "recorded_at")[1], nanoseconds ? 2500 : 2);
}

// The first two cases lie one tick apart, on either side of the lower bound, so the switch of unit
// must happen exactly there.
INSTANTIATE_TEST_SUITE_P(ExportColumns, TimeUnit,
                         testing::Values(UnitCase{"earliest_nanosecond", kMinTicks, "tsn:UTC"},
                                         UnitCase{"one_tick_earlier", kMinTicks - 1, "tsu:UTC"},
                                         UnitCase{"epoch", 0, "tsn:UTC"}),
                         [](const testing::TestParamInfo<UnitCase>& info) {
                           return info.param.name;
                         });

TEST(ExportColumns, NanosecondRangeEndsAreItsOwn) {
  EXPECT_TRUE(ticks_fit_nanoseconds(kMaxTicks));
  EXPECT_FALSE(ticks_fit_nanoseconds(kMaxTicks + 1));
  EXPECT_TRUE(ticks_fit_nanoseconds(kMinTicks));
  EXPECT_FALSE(ticks_fit_nanoseconds(kMinTicks - 1));
  EXPECT_TRUE(ticks_fit_nanoseconds(0));
}

struct SelectionCase {
  const char* name;
  ExportFilter filter;
  std::vector<std::string> ids;
};

class Selection : public testing::TestWithParam<SelectionCase> {};

// a [10, 20] then c [30, 40] on main recorded at 30 and 50; b [20, 30] on the refuted branch
// "gone" recorded at 40.
TEST_P(Selection, SelectsTheFilteredVersionsInTheirOrder) {
  TemporalCore core;
  // The order of addition, c, a, b, differs from the order in time, a, b, c, so each expected list
  // also shows which order was used.
  core.add_events(
      std::vector{event("c", 30, 40, 50), event("a", 10, 20, 30), event("b", 20, 30, 40, "gone")});
  core.refute_branch("gone");
  const SelectionCase& wanted = GetParam();
  ReadFilter view = wanted.filter.read;
  // The read filter goes into the handle, while since is applied afterwards by selected_records,
  // so the two can be combined freely.
  const ReadHandle reader = core.read(view);
  std::vector<std::string> ids;
  for (const record_index index : selected_records(reader, wanted.filter.since)) {
    ids.emplace_back(reader.id_name(reader.record(index).id));
  }
  EXPECT_EQ(ids, wanted.ids);
}

// Filters built field by field: the cases name only what they set.
ExportFilter recorded_after(std::int64_t since, ExportFilter filter = {}) {
  // Building on the filter passed in lets the helpers nest: recorded_after(30, windowed(20, 30))
  // sets both limits.
  filter.since = at(since);
  return filter;
}
ExportFilter windowed(std::int64_t start, std::int64_t end) {
  ExportFilter filter;
  filter.read.window = TimeWindow{at(start), at(end)};
  return filter;
}
ExportFilter as_of(std::int64_t ticks) {
  ExportFilter filter;
  filter.read.as_of = at(ticks);
  return filter;
}
ExportFilter on_branch(std::string branch) {
  ExportFilter filter;
  filter.read.branch = std::move(branch);
  return filter;
}
ExportFilter scoped(std::string prefix, ExportFilter filter = {}) {
  filter.read.prefix = std::move(prefix);
  return filter;
}
ExportFilter latest_only(ExportFilter filter = {}) {
  // Only the flag is set here, so a scope given by the caller stays in force beside it.
  filter.read.latest_only = true;
  return filter;
}

// For the window [20, 30], "a" ends at 20 and "c" starts at 30, so both touch it and come in order
// of valid_from; "b" lies inside but its branch is refuted. Adding since 30 drops "a", recorded
// exactly then. By contrast as_of includes its own instant: at 30 it shows "a", while "c",
// recorded at 50, is not known yet.
INSTANTIATE_TEST_SUITE_P(
    ExportColumns, Selection,
    testing::Values(
        // No filter: every record, refuted branches included, in order of addition.
        SelectionCase{"everything", ExportFilter(), {"c", "a", "b"}},
        // since is exclusive: a version recorded at it is left out.
        SelectionCase{"since", recorded_after(40), {"c"}},
        SelectionCase{"since_before_all", recorded_after(29), {"c", "a", "b"}},
        // A window orders by valid_from; touching it at one instant counts.
        SelectionCase{"window_touching", windowed(20, 30), {"a", "c"}},
        SelectionCase{"window_since", recorded_after(30, windowed(20, 30)), {"c"}},
        SelectionCase{"zero_length_window", windowed(40, 40), {"c"}},
        SelectionCase{"as_of", as_of(30), {"a"}},
        SelectionCase{"refuted_branch", on_branch("gone"), {"b"}},
        SelectionCase{"unknown_branch", recorded_after(0, on_branch("nowhere")), {}},
        // A scope alone keeps every version of its ids, refuted branches included.
        SelectionCase{"scope", scoped("b"), {"b"}},
        SelectionCase{"scope_as_of", scoped("b", as_of(100)), {}},
        SelectionCase{"scope_window", scoped("c", windowed(0, 100)), {"c"}},
        SelectionCase{"scope_since", scoped("a", recorded_after(30)), {}},
        // latest_only reads as query_range does: unrefuted branches only.
        SelectionCase{"latest_only", latest_only(), {"c", "a"}},
        SelectionCase{"latest_only_scope", latest_only(scoped("a")), {"a"}}),
    [](const testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace taverin
