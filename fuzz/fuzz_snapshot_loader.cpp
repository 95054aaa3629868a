// Arbitrary bytes as a snapshot file: loading either succeeds or fails with a standard exception
// and leaves the store as it was.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "persistence/temporal_persistence.h"

namespace {

const std::string& scratch_path() {
  static const std::string path = "/tmp/taverin-fuzz-snapshot-" + std::to_string(getpid());
  return path;
}

taverin::TemporalCore store_with_one_event() {
  taverin::TemporalCore core;
  taverin::TemporalEvent event;
  event.id = "kept";
  core.add_event(event);
  return core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ofstream(scratch_path(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  taverin::TemporalCore core = store_with_one_event();
  try {
    taverin::TemporalPersistence(core).load(scratch_path());
  } catch (const std::exception&) {
    if (core.read().record_count() != 1 || !core.get_refuted_branches().empty()) std::abort();
  }
  return 0;
}
