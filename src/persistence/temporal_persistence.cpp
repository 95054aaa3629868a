#include "persistence/temporal_persistence.h"

#include <utility>

namespace taverin {

void TemporalPersistence::save(const std::string& path) const {
  write_snapshot(core_, path);
}

void TemporalPersistence::load(const std::string& path) {
  const Snapshot snapshot = read_snapshot(path);
  // Applied to a copy so that running out of memory half-way still changes nothing; the copy
  // of an empty store, the usual case, costs nothing.
  TemporalCore staged = core_.clone();
  for (const TemporalEvent& event : snapshot.events) staged.add_event(event);
  for (const std::string& branch : snapshot.refuted_branches) staged.refute_branch(branch);
  core_ = std::move(staged);
}

}  // namespace taverin
