#include "persistence/temporal_persistence.h"

namespace taverin {

void TemporalPersistence::save(const std::string& path) const {
  write_snapshot(core_, path);
}

void TemporalPersistence::load(const std::string& path) {
  const Snapshot snapshot = read_snapshot(path);
  for (const TemporalEvent& event : snapshot.events) core_.add_event(event);
  for (const std::string& branch : snapshot.refuted_branches) core_.refute_branch(branch);
}

}  // namespace taverin
