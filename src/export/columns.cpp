#include "export/columns.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/temporal_core.h"

namespace taverin {
namespace {

// The columns of an exported store, in the order of the event's fields.
constexpr const char* kColumns[] = {"id",   "valid_from",   "valid_to",  "recorded_at", "type",
                                    "data", "causal_links", "branch_id", "confidence"};
constexpr const char* kTickColumns[] = {"valid_from_ticks", "valid_to_ticks", "recorded_at_ticks"};
// The opt-in column of each version's vector, after the others.
constexpr const char* kVectorColumn = "vector";
// The column that marks retractions, last, in an export that holds one.
constexpr const char* kRetractedColumn = "retracted";
constexpr const char* kTooMuchText =
    "to_arrow: a column holds more than 2 GiB of text; export a window or a branch at a time";
constexpr const char* kTooManyFloats =
    "to_arrow: the vectors hold more than 2**31 floats; export a window or a branch at a time";

// Where an empty buffer points: Arrow wants an address even for no bytes.
alignas(8) constexpr std::int64_t kNoBytes = 0;

// An array before it is handed out: its type, its buffers (and the storage they point into),
// its children and its dictionary. Its depth is fixed by the export's types.
struct Column {
  Column(std::string type_format, std::int64_t rows, std::int64_t nullable = ARROW_FLAG_NULLABLE)
      : format(std::move(type_format)), flags(nullable), length(rows) {}

  std::string format;
  std::string name;
  std::int64_t flags;
  std::int64_t length;
  std::int64_t null_count = 0;
  std::vector<std::shared_ptr<const void>> storage;
  std::vector<const void*> buffers{nullptr};  // The validity buffer first: none, no nulls.
  std::vector<Column> children;
  std::unique_ptr<Column> dictionary;

  // Takes values over as the next buffer.
  template <class Values>
  void add_buffer(Values&& values) {
    auto owned = std::make_shared<const std::decay_t<Values>>(std::forward<Values>(values));
    buffers.push_back(owned->empty() ? static_cast<const void*>(&kNoBytes)
                                     : static_cast<const void*>(owned->data()));
    storage.push_back(std::move(owned));
  }
};

template <class T>
Column primitive_column(std::string format, std::vector<T> values) {
  Column column(std::move(format), static_cast<std::int64_t>(values.size()));
  column.add_buffer(std::move(values));
  return column;
}

// What a handed-out schema or array owns until its release: its strings or buffers, its child
// structs and its dictionary.
struct SchemaParts {
  std::string format, name;
  std::vector<std::unique_ptr<ArrowSchema>> owned_children;
  std::vector<ArrowSchema*> children;
  std::unique_ptr<ArrowSchema> dictionary;
};

struct ArrayParts {
  std::vector<std::shared_ptr<const void>> storage;
  std::vector<const void*> buffers;
  std::vector<std::unique_ptr<ArrowArray>> owned_children;
  std::vector<ArrowArray*> children;
  std::unique_ptr<ArrowArray> dictionary;
};

// A consumer may have moved a child out (leaving it released): only live ones are released.
template <class Struct>
void release_if_live(Struct* part) {
  if (part != nullptr && part->release != nullptr) part->release(part);
}

void release_schema(ArrowSchema* schema) {
  auto* parts = static_cast<SchemaParts*>(schema->private_data);
  for (ArrowSchema* child : parts->children) release_if_live(child);
  release_if_live(parts->dictionary.get());
  delete parts;
  schema->release = nullptr;
}

void release_array(ArrowArray* array) {
  auto* parts = static_cast<ArrayParts*>(array->private_data);
  for (ArrowArray* child : parts->children) release_if_live(child);
  release_if_live(parts->dictionary.get());
  delete parts;
  array->release = nullptr;
}

// Hands a column out as a schema and an array that own everything it held.
void hand_out(Column&& column, ArrowSchema& schema, ArrowArray& array) {
  auto schema_parts = std::make_unique<SchemaParts>();
  auto array_parts = std::make_unique<ArrayParts>();
  schema_parts->format = std::move(column.format);
  schema_parts->name = std::move(column.name);
  for (Column& child : column.children) {
    auto& child_schema = schema_parts->owned_children.emplace_back(std::make_unique<ArrowSchema>());
    auto& child_array = array_parts->owned_children.emplace_back(std::make_unique<ArrowArray>());
    hand_out(std::move(child), *child_schema, *child_array);
    schema_parts->children.push_back(child_schema.get());
    array_parts->children.push_back(child_array.get());
  }
  if (column.dictionary) {
    schema_parts->dictionary = std::make_unique<ArrowSchema>();
    array_parts->dictionary = std::make_unique<ArrowArray>();
    hand_out(std::move(*column.dictionary), *schema_parts->dictionary, *array_parts->dictionary);
  }
  array_parts->storage = std::move(column.storage);
  array_parts->buffers = std::move(column.buffers);
  schema = ArrowSchema{
      .format = schema_parts->format.c_str(),
      .name = schema_parts->name.c_str(),
      .metadata = nullptr,
      .flags = column.flags,
      .n_children = static_cast<std::int64_t>(schema_parts->children.size()),
      .children = schema_parts->children.data(),
      .dictionary = schema_parts->dictionary.get(),
      .release = release_schema,
      .private_data = schema_parts.get(),
  };
  array = ArrowArray{
      .length = column.length,
      .null_count = column.null_count,
      .offset = 0,
      .n_buffers = static_cast<std::int64_t>(array_parts->buffers.size()),
      .n_children = static_cast<std::int64_t>(array_parts->children.size()),
      .buffers = array_parts->buffers.data(),
      .children = array_parts->children.data(),
      .dictionary = array_parts->dictionary.get(),
      .release = release_array,
      .private_data = array_parts.get(),
  };
  schema_parts.release();
  array_parts.release();
}

// The named columns as the rows of one batch.
ArrowBatch batch_of(std::vector<Column> columns, std::span<const char* const> names,
                    std::int64_t rows) {
  Column root("+s", rows, 0);
  for (std::size_t at = 0; at < columns.size(); ++at) {
    columns[at].name = names[at];
    root.children.push_back(std::move(columns[at]));
  }
  ArrowBatch batch;
  hand_out(std::move(root), *batch.schema(), *batch.array());
  return batch;
}

// Text values one after another, addressed by 32-bit offsets.
class StringColumn {
 public:
  void reserve(std::size_t strings) { offsets_.reserve(strings + 1); }
  void append(std::string_view text) {
    bytes_.append(text);
    if (bytes_.size() > std::size_t{std::numeric_limits<std::int32_t>::max()}) {
      throw std::length_error(kTooMuchText);
    }
    offsets_.push_back(static_cast<std::int32_t>(bytes_.size()));
  }
  std::int32_t size() const { return static_cast<std::int32_t>(offsets_.size() - 1); }
  Column finish(std::int64_t flags = ARROW_FLAG_NULLABLE) && {
    Column column("u", size(), flags);
    column.add_buffer(std::move(offsets_));
    column.add_buffer(std::move(bytes_));
    return column;
  }

 private:
  std::vector<std::int32_t> offsets_{0};
  std::string bytes_;
};

// Dictionary codes of name-table numbers: each number gets the next code on first use, so the
// dictionary holds only the names the rows use. Codes of the low numbers sit in a table indexed
// by number, as long as a few times the rows; higher numbers' in a hash map, so a small export
// (a scope, the versions since a watermark) costs its rows, not the size of the name table.
class NumberDictionary {
 public:
  void reserve(std::size_t rows) {
    codes_.reserve(rows);
    dense_limit_ = kDenseBase + 4 * rows;
  }
  void append(std::uint32_t number, std::string_view name) {
    if (number >= dense_limit_) {
      append_code(sparse_code_of_.try_emplace(number, kUnused).first->second, name);
      return;
    }
    if (number >= code_of_.size()) code_of_.resize(std::size_t{number} + 1, kUnused);
    append_code(code_of_[number], name);
  }
  // A name that no number of the table stands for (and that no numbered row uses): one code.
  void append_unnumbered(std::string_view name) { append_code(unnumbered_code_, name); }
  Column finish() && {
    Column column = primitive_column("i", std::move(codes_));
    column.dictionary = std::make_unique<Column>(std::move(dictionary_).finish());
    return column;
  }

 private:
  static constexpr std::int32_t kUnused = -1;
  static constexpr std::size_t kDenseBase = 1024;
  void append_code(std::int32_t& code, std::string_view name) {
    if (code == kUnused) {
      code = dictionary_.size();
      dictionary_.append(name);
    }
    codes_.push_back(code);
  }

  std::size_t dense_limit_ = kDenseBase;
  std::vector<std::int32_t> code_of_;
  std::unordered_map<std::uint32_t, std::int32_t> sparse_code_of_;
  std::int32_t unnumbered_code_ = kUnused;
  std::vector<std::int32_t> codes_;
  StringColumn dictionary_;
};

// Validity bits, lowest first: 1 for a row that has a value.
class ValidityBits {
 public:
  void reserve(std::size_t rows) { bytes_.reserve((rows + 7) / 8); }
  void append(bool valid) {
    if (rows_ % 8 == 0) bytes_.push_back(0);
    if (valid) bytes_.back() |= static_cast<std::uint8_t>(1u << (rows_ % 8));
    nulls_ += valid ? 0 : 1;
    ++rows_;
  }
  std::int64_t nulls() const { return nulls_; }
  std::vector<std::uint8_t> finish() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t rows_ = 0, nulls_ = 0;
};

// A list column over a child column, addressed by 32-bit offsets.
Column list_column(std::vector<std::int32_t> offsets, Column values) {
  Column column("+l", static_cast<std::int64_t>(offsets.size()) - 1);
  column.add_buffer(std::move(offsets));
  values.name = "item";
  column.children.push_back(std::move(values));
  return column;
}

// A map column of string keys (never null) to string values, as Arrow names its parts.
Column map_column(std::vector<std::int32_t> offsets, StringColumn keys, StringColumn values) {
  Column entries("+s", keys.size(), 0);
  entries.name = "entries";
  entries.children.push_back(std::move(keys).finish(0));
  entries.children.back().name = "key";
  entries.children.push_back(std::move(values).finish());
  entries.children.back().name = "value";
  Column column("+m", static_cast<std::int64_t>(offsets.size()) - 1);
  column.add_buffer(std::move(offsets));
  column.children.push_back(std::move(entries));
  return column;
}

// Turns tick columns into one of the two units, in place; returns the unit's format letter.
char to_time_unit(std::initializer_list<std::vector<std::int64_t>*> columns) {
  const bool nanoseconds = std::all_of(columns.begin(), columns.end(), [](const auto* column) {
    return std::all_of(column->begin(), column->end(), ticks_fit_nanoseconds);
  });
  for (std::vector<std::int64_t>* column : columns) {
    for (std::int64_t& value : *column) {
      value = nanoseconds ? value * kNanosecondsPerTick : value / kTicksPerMicrosecond;
    }
  }
  return nanoseconds ? 'n' : 'u';
}

char to_microseconds(std::initializer_list<std::vector<std::int64_t>*> columns) {
  for (std::vector<std::int64_t>* column : columns) {
    for (std::int64_t& value : *column) value /= kTicksPerMicrosecond;
  }
  return 'u';
}

constexpr std::size_t kPrefetchDistance = 4;

// Each exported version's vector, or a null for a version without one.
class VectorColumn {
 public:
  void reserve(std::size_t rows) {
    offsets_.reserve(rows + 1);
    valid_.reserve(rows);
  }
  void append(const VectorRows& vectors, record_index record) {
    const auto vector_row = vectors.row_of(record);
    if (vector_row) {
      const std::span<const float> values = vectors.row(*vector_row);
      values_.insert(values_.end(), values.begin(), values.end());
      if (values_.size() > std::size_t{std::numeric_limits<std::int32_t>::max()}) {
        throw std::length_error(kTooManyFloats);
      }
    }
    valid_.append(vector_row.has_value());
    offsets_.push_back(static_cast<std::int32_t>(values_.size()));
  }
  Column finish() && {
    const std::int64_t nulls = valid_.nulls();
    Column column = list_column(std::move(offsets_), primitive_column("f", std::move(values_)));
    column.null_count = nulls;
    auto bits = std::make_shared<const std::vector<std::uint8_t>>(std::move(valid_).finish());
    column.buffers[0] = bits->empty() ? nullptr : bits->data();
    column.storage.push_back(std::move(bits));
    return column;
  }

 private:
  std::vector<std::int32_t> offsets_{0};
  ValidityBits valid_;
  std::vector<float> values_;
};

// The export's columns, filled from the store's records.
struct EventColumns {
  explicit EventColumns(ExportColumns wanted) : options(wanted) {}

  ExportColumns options;
  VectorColumn vectors;
  NumberDictionary ids, branches, types;
  // A retraction's type shows as the empty name: the type table's own "" when it has one.
  std::optional<name_number> empty_type;
  ValidityBits retracted;  // Bits again: Arrow's booleans are packed the same way.
  bool holds_retraction = false;
  std::vector<std::int64_t> valid_from, valid_to, recorded_at;
  std::vector<double> confidence;
  std::vector<std::int32_t> data_offsets{0}, link_offsets{0};
  StringColumn keys, values, links;

  void reserve(std::size_t rows) {
    for (std::vector<std::int64_t>* column : {&valid_from, &valid_to, &recorded_at}) {
      column->reserve(rows);
    }
    confidence.reserve(rows);
    retracted.reserve(rows);
    data_offsets.reserve(rows + 1);
    link_offsets.reserve(rows + 1);
    ids.reserve(rows);
    branches.reserve(rows);
    types.reserve(rows);
    keys.reserve(rows);
    values.reserve(rows);
    links.reserve(rows);
    if (options.vectors) vectors.reserve(rows);
  }

  void fill(const ReadHandle& reader, const std::vector<record_index>& rows) {
    reserve(rows.size());
    empty_type = reader.find_type("");
    for (std::size_t row = 0; row < rows.size(); ++row) {
      // The names a record's links point to live apart from it: ask for them early.
      if (row + kPrefetchDistance < rows.size()) {
        for (const id_number link : reader.links(reader.record(rows[row + kPrefetchDistance]))) {
          __builtin_prefetch(reader.id_name(link).data());
        }
      }
      append(reader, reader.record(rows[row]));
      if (options.vectors) vectors.append(reader.vectors(), rows[row]);
    }
  }

  void append(const ReadHandle& reader, const StoredEvent& record) {
    ids.append(record.id, reader.id_name(record.id));
    valid_from.push_back(tick_count(record.valid_from));
    valid_to.push_back(tick_count(record.valid_to));
    recorded_at.push_back(tick_count(record.recorded_at));
    append_type(reader, record);
    for (const DataEntry& entry : reader.data(record)) {
      keys.append(reader.data_key(entry));
      values.append(reader.data_value(entry));
    }
    data_offsets.push_back(keys.size());
    for (const id_number link : reader.links(record)) links.append(reader.id_name(link));
    link_offsets.push_back(links.size());
    branches.append(record.branch, reader.branch_name(record.branch));
    confidence.push_back(record.confidence);
    retracted.append(record.is_retraction());
    holds_retraction = holds_retraction || record.is_retraction();
  }

  // Never by a retraction's type number, which no name takes.
  void append_type(const ReadHandle& reader, const StoredEvent& record) {
    if (!record.is_retraction()) {
      types.append(record.type, reader.type_name(record));
    } else if (empty_type) {
      types.append(*empty_type, "");
    } else {
      types.append_unnumbered("");
    }
  }

  // With tick columns the timestamps are always microseconds and the exact 100 ns ticks follow
  // as int64 columns named after them.
  ArrowBatch finish() && {
    const auto rows = static_cast<std::int64_t>(confidence.size());
    std::vector<std::int64_t> tick_columns[3];
    if (options.ticks) {
      tick_columns[0] = valid_from;
      tick_columns[1] = valid_to;
      tick_columns[2] = recorded_at;
    }
    const char unit = options.ticks ? to_microseconds({&valid_from, &valid_to, &recorded_at})
                                    : to_time_unit({&valid_from, &valid_to, &recorded_at});
    const std::string timestamp = std::string("ts") + unit + ":UTC";
    std::vector<Column> columns;
    columns.push_back(std::move(ids).finish());
    columns.push_back(primitive_column(timestamp, std::move(valid_from)));
    columns.push_back(primitive_column(timestamp, std::move(valid_to)));
    columns.push_back(primitive_column(timestamp, std::move(recorded_at)));
    columns.push_back(std::move(types).finish());
    columns.push_back(map_column(std::move(data_offsets), std::move(keys), std::move(values)));
    columns.push_back(list_column(std::move(link_offsets), std::move(links).finish()));
    columns.push_back(std::move(branches).finish());
    columns.push_back(primitive_column("g", std::move(confidence)));
    if (options.ticks) {
      for (std::vector<std::int64_t>& ticks : tick_columns) {
        columns.push_back(primitive_column("l", std::move(ticks)));
      }
    }
    if (options.vectors) columns.push_back(std::move(vectors).finish());
    options.retracted = holds_retraction;
    if (options.retracted) {
      columns.emplace_back("b", rows);
      columns.back().add_buffer(std::move(retracted).finish());
    }
    return batch_of(std::move(columns), export_column_names(options), rows);
  }
};

}  // namespace

ArrowBatch::ArrowBatch() : schema_{}, array_{} {}

ArrowBatch::ArrowBatch(ArrowBatch&& other) noexcept : schema_(other.schema_), array_(other.array_) {
  other.schema_.release = nullptr;
  other.array_.release = nullptr;
}

ArrowBatch::~ArrowBatch() {
  release_if_live(&array_);
  release_if_live(&schema_);
}

std::vector<const char*> export_column_names(ExportColumns columns) {
  std::vector<const char*> names(std::begin(kColumns), std::end(kColumns));
  if (columns.ticks) names.insert(names.end(), std::begin(kTickColumns), std::end(kTickColumns));
  if (columns.vectors) names.push_back(kVectorColumn);
  if (columns.retracted) names.push_back(kRetractedColumn);
  return names;
}

bool ticks_fit_nanoseconds(std::int64_t ticks) {
  return ticks >= std::numeric_limits<std::int64_t>::min() / kNanosecondsPerTick &&
         ticks <= std::numeric_limits<std::int64_t>::max() / kNanosecondsPerTick;
}

std::vector<record_index> selected_records(const ReadHandle& reader,
                                           std::optional<time_point> since) {
  const ReadFilter& view = reader.filter();
  const auto recorded_since = [&](record_index index) {
    return !since || reader.record(index).recorded_at > *since;
  };
  std::vector<record_index> selected;
  const std::optional<VisibilityFilter>& visibility = reader.visibility();
  const bool filtered = view.window || view.as_of || view.branch || view.latest_only;
  if (filtered && !visibility) return selected;
  if (view.window) {  // the window's walk takes the prefix's scope itself
    selected = reader.window_records(*view.window);
    std::erase_if(selected, [&](record_index index) { return !recorded_since(index); });
    return selected;
  }
  // Every record in order of addition, or the scope's alone; without a filter each is looked at
  // once, so an export of the few versions recorded since a watermark never lists the rest.
  const auto keeps = [&](record_index index) {
    if (!recorded_since(index)) return false;
    if (view.latest_only) return reader.shows(index);
    return !filtered || reader.is_visible(reader.record(index), *visibility);
  };
  if (std::optional<std::vector<record_index>> scoped = reader.scoped_records()) {
    std::erase_if(*scoped, [&](record_index index) { return !keeps(index); });
    return std::move(*scoped);
  }
  const auto count = static_cast<record_index>(reader.record_count());
  if (!since && !filtered) selected.reserve(count);
  for (record_index index = 0; index < count; ++index) {
    if (keeps(index)) selected.push_back(index);
  }
  return selected;
}

ArrowBatch export_events(const ReadHandle& reader, std::optional<time_point> since,
                         ExportColumns columns) {
  EventColumns filled(columns);
  filled.fill(reader, selected_records(reader, since));
  return std::move(filled).finish();
}

ArrowBatch export_events(const TemporalCore& core, const ExportFilter& filter,
                         ExportColumns columns) {
  return export_events(core.read(filter.read), filter.since, columns);
}

ArrowBatch export_branch_states(const TemporalCore& core) {
  StringColumn names;
  std::vector<std::int64_t> versions;
  ValidityBits refuted;  // Bits again: Arrow's booleans are packed the same way.
  const ReadHandle reader = core.read();
  for (const std::size_t count : reader.versions_per_branch()) {
    versions.push_back(static_cast<std::int64_t>(count));
  }
  for (branch_number branch = 0; branch < reader.branch_count(); ++branch) {
    names.append(reader.branch_name(branch));
    refuted.append(reader.is_refuted(branch));
  }
  const auto rows = static_cast<std::int64_t>(versions.size());
  std::vector<Column> columns;
  columns.push_back(std::move(names).finish());
  columns.push_back(primitive_column("l", std::move(versions)));
  columns.emplace_back("b", rows);
  columns.back().add_buffer(std::move(refuted).finish());
  constexpr const char* kNames[] = {"branch_id", "versions", "refuted"};
  return batch_of(std::move(columns), kNames, rows);
}

}  // namespace taverin
