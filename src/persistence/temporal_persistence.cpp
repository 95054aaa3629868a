#include "persistence/temporal_persistence.h"

#include <utility>

namespace taverin {

void TemporalPersistence::save(const std::string& path, std::uint32_t version) const {
  write_snapshot(core_.read(), path, version);
}

void TemporalPersistence::load(const std::string& path) {
  const SnapshotFile file(path);
  if (core_.change_hook()) {
    // A durable store takes the events as changes of its own, each batch journaled: check the
    // whole file before the first.
    file.check();
    file.add_to(core_);
    return;
  }
  // Applied to a copy so that running out of memory half-way still changes nothing; the copy
  // of an empty store, the usual case, costs nothing. The store stays locked from copy to
  // swap, so no other thread's change falls between them.
  core_.change_as_one([&](TemporalCore& staged) { file.add_to(staged); });
}

}  // namespace taverin
