#pragma once
// Text forms shared by log lines, errors and answers: the double-quoted
// escaped string, true/false, lower-case hex and the "[a b c]" list form.

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brindlemo {

// A double-quoted string with escapes; bytes that are not valid UTF-8 are
// written as \xNN, non-printable characters as \t, \n, \uNNNN and so on.
std::string Quote(std::string_view s);

inline const char* BoolText(bool b) { return b ? "true" : "false"; }

// Lower-case hexadecimal of the bytes.
std::string HexString(std::span<const std::uint8_t> bytes);
inline std::string HexString(std::string_view bytes) {
  return HexString(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The "[a b c]" form of a list of values.
template <class Range>
std::string ListText(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string ValidUtf8(std::string_view s);

}  // namespace brindlemo
