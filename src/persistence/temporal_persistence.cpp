#include "persistence/temporal_persistence.h"

#include <stdexcept>
#include <utility>

#include "persistence/messages.h"

namespace taverin {

void TemporalPersistence::save(const std::string& path, std::uint32_t version) const {
  const auto lock = core_.read_lock();
  write_snapshot(core_, path, version);
}

void TemporalPersistence::load(const std::string& path) {
  const SnapshotFile file(path);
  if (core_.change_hook()) {
    // A durable store takes the events as changes of its own, each batch journaled: check the
    // whole file before the first.
    const std::uint32_t dimension = file.check();
    const std::uint32_t own = [&] {
      const auto lock = core_.read_lock();
      return core_.vectors().dimension();
    }();
    if (dimension != 0 && own != 0 && dimension != own) {
      throw std::invalid_argument(persistence_messages::load_dimension_differs(dimension, own));
    }
    file.add_to(core_);
    return;
  }
  // Applied to a copy so that running out of memory half-way still changes nothing; the copy
  // of an empty store, the usual case, costs nothing.
  TemporalCore staged = core_.clone();
  file.add_to(staged);
  core_ = std::move(staged);
}

}  // namespace taverin
