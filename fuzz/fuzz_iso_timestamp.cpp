// Any text through the ISO 8601 reader: it either throws a runtime error or gives a time that,
// within the four-digit years, formats and reads back to the same millisecond, and in the exact
// form to the same tick.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "tools/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  taverin::time_point parsed;
  try {
    parsed = taverin::parse_iso8601(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  using namespace std::chrono;
  constexpr sys_days kFirstDay = year{1} / January / 1, kEndDay = year{10000} / January / 1;
  if (parsed < kFirstDay || parsed >= kEndDay) return 0;
  if (taverin::parse_iso8601(taverin::format_iso8601(parsed)) != floor<milliseconds>(parsed)) {
    std::abort();
  }
  if (taverin::parse_iso8601(taverin::format_iso8601_exact(parsed)) != parsed) std::abort();
  return 0;
}
