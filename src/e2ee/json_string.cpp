/*
 * Appends one JSON string literal, quotes included, to the caller's buffer in a single pass over a
 * copy of the input that is valid UTF-8.
 */
#include "e2ee/json_string.h"

#include "utils/text.h"

namespace brindlemo::e2ee {

void AppendJsonString(std::string& out, std::string_view raw, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string s = ValidUtf8(raw);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      // Passes the two continuation bytes; the loop's own ++i passes the lead byte.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

}  // namespace brindlemo::e2ee
