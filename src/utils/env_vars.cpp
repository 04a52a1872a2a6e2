/*
 * Reads environment variables as integers or booleans. LookupEnv separates unset from empty, a
 * strict parser checks the whole text, and the DefaultEnv functions turn a parse error into a
 * warning plus the default. The parsers themselves do not log, so other callers can handle the
 * error.
 */
#include "utils/env_vars.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "utils/log.h"
#include "utils/text.h"

namespace brindlemo::utils {
namespace {

// Copies the name because a string_view need not end in a null, and the value because a later
// environment change may invalidate getenv's pointer.
std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Error ParseError(std::string_view fn, std::string_view text, std::string_view what) {
  return Error(fmt::format("strconv.{}: parsing {}: {}", fn, Quote(text), what));
}

}  // namespace

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return ParseError("ParseInt", text, "invalid syntax");
  // Accumulate the magnitude as unsigned so the most negative value fits.
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return ParseError("ParseInt", text, "invalid syntax");
    // Keeps scanning after an overflow, so a bad character further on is still reported as invalid
    // syntax.
    if (overflow) continue;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so magnitude never passes 2^63. After 922337203685477580 a digit 8
    // fits exactly, while a 9 lowers the limit to 922337203685477579 and overflows.
    if (magnitude > (kMaxMagnitude - d) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + d;
  }
  if (overflow || (!negative && magnitude == kMaxMagnitude)) {
    return ParseError("ParseInt", text, "value out of range");
  }
  // Unsigned negation wraps: 5 becomes 2^64 - 5, which converts to -5, and 2^63 maps to the lowest
  // int64.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return ParseError("ParseBool", text, "invalid syntax");
}

std::int64_t DefaultEnvInt(std::string_view name, std::int64_t def) {
  auto value = LookupEnv(name);
  if (!value) return def;
  auto parsed = ParseInt64(*value);
  if (!parsed.ok()) {
    Log().Warnf("Could not parse {} as int for variable {}: {}", *value, name, parsed.error().Text());
    return def;
  }
  return *parsed;
}

bool DefaultEnvBool(std::string_view name, bool def) {
  auto value = LookupEnv(name);
  if (!value) return def;
  auto parsed = ParseBool(*value);
  if (!parsed.ok()) {
    Log().Warnf("Could not parse {} as bool: {}", name, parsed.error().Text());
    return def;
  }
  return *parsed;
}

}  // namespace brindlemo::utils
