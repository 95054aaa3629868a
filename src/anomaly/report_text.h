#pragma once
// Text pieces of anomaly reports: numbers as the reports write them, and safe cuts of UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace taverin {

// The double in printf "%f" form: fixed notation, six digits after the point ("0.500000").
std::string format_fixed(double value);

// The longest prefix of text of at most max_bytes bytes that does not end inside a UTF-8
// character: the whole text when it is short enough, otherwise cut before the character that
// would cross the limit. Text that is not UTF-8 is cut before any continuation byte.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace taverin
