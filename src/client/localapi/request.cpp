/*
 * Looks up headers and query parameters in an already parsed request, decoding query text only
 * when a value is asked for.
 */
#include "client/localapi/request.h"

namespace brindlemo::client::localapi {

namespace {

// The value 0 to 15 of a hex digit in either case, or -1, which Unescape uses to detect a
// malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a blank, "%XX" a byte; a malformed
// escape is kept as written.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      // "%41" becomes 4 * 16 + 1 = 65, the letter A. An escape cut off at the end, such as "%4",
      // fails the length test and is copied unchanged.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Request::HeaderValue(std::string_view name) const {
  auto it = Header.find(std::string(name));
  return it == Header.end() ? std::string() : it->second;
}

bool Request::HasHeader(std::string_view name) const { return Header.find(std::string(name)) != Header.end(); }

std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = RawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Names are decoded before the comparison, so "i%64=ab" also answers to "id". A name without
    // "=" counts as present with an empty value.
    std::string key = Unescape(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
  }
  return {};
}

}  // namespace brindlemo::client::localapi
