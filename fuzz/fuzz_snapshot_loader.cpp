// Arbitrary bytes as a snapshot file: loading either succeeds or fails with a standard exception
// and leaves the store as it was. Each input is loaded twice: as given, and with its last four
// bytes replaced by the checksum of those before them, so that a format 2 file's parsers past the
// checksum (events, vectors, the kept vector index) see the mutated bytes too.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "persistence/crc32c.h"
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

void load_as_a_snapshot(std::string_view bytes) {
  std::ofstream(scratch_path(), std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  taverin::TemporalCore core = store_with_one_event();
  try {
    taverin::TemporalPersistence(core).load(scratch_path());
  } catch (const std::exception&) {
    if (core.read().record_count() != 1 || !core.get_refuted_branches().empty()) std::abort();
  }
}

std::string with_checksum_put_right(std::string_view bytes) {
  constexpr std::size_t kTrailerBytes = 4;
  std::string summed(bytes.substr(0, bytes.size() - kTrailerBytes));
  const std::uint32_t crc = taverin::crc32c(summed);
  for (std::size_t byte = 0; byte < kTrailerBytes; ++byte) {
    summed.push_back(static_cast<char>(crc >> (8 * byte)));
  }
  return summed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  load_as_a_snapshot(bytes);
  if (size >= 4) load_as_a_snapshot(with_checksum_put_right(bytes));
  return 0;
}
