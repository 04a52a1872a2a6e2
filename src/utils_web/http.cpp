/*
 * Supplies the ordering that makes header lookups ignore letter case, and the status line text for
 * a numeric code.
 */
#include "utils_web/http.h"

#include <algorithm>
#include <cctype>

namespace brindlemo::utils_web {

// "Content-Type" and "content-type" are each not less than the other, so a Headers map treats them
// as the same key. A name that is a prefix of another sorts first.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter because std::tolower is undefined for negative values other than EOF, which
    // a signed char holds for bytes from 0x80 up.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string StatusText(int code) {
  const char* reason = "";
  switch (code) {
    case 100: reason = "Continue"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 206: reason = "Partial Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 413: reason = "Request Entity Too Large"; break;
    case 416: reason = "Requested Range Not Satisfiable"; break;
    case 426: reason = "Upgrade Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  std::string out = std::to_string(code);
  // A code outside the table gives the bare number without a trailing space: 404 becomes "404 Not
  // Found", 418 just "418".
  if (*reason) {
    out += ' ';
    out += reason;
  }
  return out;
}

}  // namespace brindlemo::utils_web
