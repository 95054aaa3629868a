// Arbitrary bytes as a journal: reading either refuses the header with a standard exception or
// yields whole, checked records that replay into a store without failing, and replaying them as
// they are read makes the same store.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "persistence/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  taverin::JournalScan scan;
  try {
    scan = taverin::scan_journal(bytes, "fuzzed-journal");
  } catch (const std::runtime_error&) {
    return 0;
  }
  const bool zeros_after = bytes.find_first_not_of('\0', scan.valid_end) == std::string_view::npos;
  if (scan.valid_end > size || (scan.ending == taverin::JournalEnding::kClean && !zeros_after)) {
    std::abort();
  }
  taverin::TemporalCore core;
  core.advance_clock_to(scan.header.clock);
  for (std::string_view body : scan.records) {
    if (body.data() < bytes.data() || body.data() + body.size() > bytes.data() + scan.valid_end) {
      std::abort();
    }
    try {
      taverin::replay_journal_record(core, body);
    } catch (const std::exception&) {
      std::abort();  // A record that passed its checks must replay.
    }
  }
  taverin::TemporalCore replayed;
  const taverin::JournalReplay replay =
      taverin::replay_journal(bytes, "fuzzed-journal", replayed, scan.header.base);
  if (replay.first != std::size_t{0} || replay.scan.valid_end != scan.valid_end ||
      replay.scan.ending != scan.ending || replayed.get_all_events() != core.get_all_events() ||
      replayed.read().high_water_mark() != core.read().high_water_mark()) {
    std::abort();
  }
  return 0;
}
