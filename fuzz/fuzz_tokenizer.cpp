// Any bytes through the search tokenizer, with stemming and without: it never fails, every term
// is non-empty valid UTF-8, and a word (unstemmed) neither starts nor ends with an apostrophe
// (a stem may end with one: Snowball's English stemmer keeps it in "nents'").

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "search/tokenizer.h"

namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size()) {
    utf8proc_int32_t codepoint = 0;
    const auto length = utf8proc_iterate(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data() + position),
        static_cast<utf8proc_ssize_t>(text.size() - position), &codepoint);
    if (length <= 0) return false;
    position += static_cast<std::size_t>(length);
  }
  return true;
}

void check_terms(taverin::Tokenizer& tokenizer, std::string_view text, bool stemmed) {
  for (const std::string& term : tokenizer.terms(text)) {
    if (term.empty() || !is_valid_utf8(term)) std::abort();
    if (!stemmed && (term.front() == '\'' || term.back() == '\'')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static taverin::Tokenizer stemming(std::string("english"));
  static taverin::Tokenizer plain(std::nullopt);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_terms(stemming, text, true);
  check_terms(plain, text, false);
  return 0;
}
