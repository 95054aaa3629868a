#include "persistence/temporal_persistence.h"

#include <stdexcept>
#include <utility>

#include "base/interruption.h"
#include "persistence/store_files.h"
#include "persistence/messages.h"
#include "persistence/store_files.h"

namespace taverin {

void TemporalPersistence::save(const std::string& path, std::uint32_t version) const {
  if (const auto store = store_owning(path)) {
    throw std::runtime_error(persistence_messages::save_over_store(path, store->path, store->open));
  }
  write_snapshot(core_.read(), path, version);
}

void TemporalPersistence::load(const std::string& path) {
  if (const auto store = store_owning(path); store && store->open) {
    throw std::runtime_error(
        "TemporalPersistence::load: " + path + " is a file of the durable store " + store->path +
        ", which is open, and holds only what its last checkpoint folded in. Use taverin.open(" +
        store->path +
        ", readonly=True) to read the whole store, or backup(path) on the open "
        "store for a consistent snapshot");
  }
  const SnapshotFile file(path);
  const auto refuse_other_dimension = [this](std::uint32_t dimension) {
    const std::uint32_t own = core_.read().vectors().dimension();
    if (dimension != 0 && own != 0 && dimension != own) {
      throw std::invalid_argument(persistence_messages::load_dimension_differs(dimension, own));
    }
  };
  if (core_.change_hook()) {
    // A durable store takes the file in place, in one exclusive section, as changes of its own
    // journaled batch by batch in one run: check the whole file before the first.
    refuse_other_dimension(file.check());
    const InterruptionHold whole;  // Journaled as it goes: no stopping half-way.
    file.add_to(core_);
    return;
  }
  // A store holding vectors takes only a snapshot's of the same dimension: checked first, so
  // the refusal names the load rather than what it calls.
  if (core_.read().vectors().dimension() != 0) refuse_other_dimension(file.check());
  // Applied to a copy so that running out of memory half-way still changes nothing; the copy
  // of an empty store, the usual case, costs nothing. The store stays locked from copy to
  // swap, so no other thread's change falls between them.
  core_.change_as_one([&](TemporalCore& staged) { file.add_to(staged); });
}

}  // namespace taverin
