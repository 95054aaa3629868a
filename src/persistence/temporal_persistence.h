#pragma once
// Saves a whole store to one snapshot file and loads such a file back into a store. Holds a
// reference to the store and nothing else; thread-safe as the store is (a save reads through one
// read handle, a load applies as one change).

#include <cstdint>
#include <string>

#include "core/temporal_core.h"
#include "persistence/snapshot.h"

namespace taverin {

class TemporalPersistence {
 public:
  static constexpr std::uint32_t format_version = kSnapshotFormatVersion;

  // The core must outlive this object.
  explicit TemporalPersistence(TemporalCore& core) : core_(core) {}

  // Writes the store to path in format 1 (byte for byte as ever) or 2, replacing any file there
  // atomically: a failed save leaves an existing file as it was and no temporary file behind.
  // Refuses, writing nothing, an unknown format, a string a load would refuse, and in format 1
  // a time whose nanoseconds do not fit a signed 64-bit integer, and any file of a durable store
  // that a snapshot over it would break: any file of one open for writing, the snapshot or the
  // journal of a closed one (store_owning).
  void save(const std::string& path, std::uint32_t version = kSnapshotFormatVersion) const;
  // Adds the file's events (as add_event would, so as further versions) and refutes its refuted
  // branches, on top of what the store holds; reads both formats. The whole file is checked
  // first: a failed load leaves the store, its transaction clock included, as it was. Refuses
  // any file of a durable store open for writing: its snapshot alone is stale.
  void load(const std::string& path);

  const TemporalCore& core() const { return core_; }

 private:
  TemporalCore& core_;
};

}  // namespace taverin
