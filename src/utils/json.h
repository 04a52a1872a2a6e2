#pragma once
// JSON record conventions shared by every record on the wire:
// keys in declared order (ordered_json), optional keys left out when empty,
// null treated as absent, unknown keys ignored, invalid UTF-8 replaced.
//
// A record writes itself with `void to_json(Json&, const R&)` using JsonPut /
// JsonPutOmitEmpty in field order, and reads itself with
// `Status FromJson(const Json&, R&)` using JsonGet.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "utils/result.h"

namespace brindlemo {

using Json = nlohmann::ordered_json;

// Compact text, no trailing newline; invalid UTF-8 becomes U+FFFD.
std::string JsonDump(const Json& j);

// How deeply arrays and objects may nest in text from outside. Reading,
// writing, copying and walking a document all recurse once per level, so
// depth is bounded before anything is parsed; no record nests past a few.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Fails with "json: nesting deeper than <max> levels" when the arrays and
// objects of `text` (well-formed or not) nest deeper than `max_depth`.
Status CheckJsonDepth(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses text; the error text names what is wrong with the input. Text
// nesting deeper than kMaxJsonDepth is refused unparsed.
Result<Json> JsonParse(std::string_view text);

template <class T>
bool JsonIsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v == nullptr; }) {
    return v == nullptr;
  } else {
    return false;
  }
}

template <class T>
void JsonPut(Json& j, const char* key, const T& v) {
  j[key] = v;
}

template <class T>
void JsonPutOmitEmpty(Json& j, const char* key, const T& v) {
  if (!JsonIsEmpty(v)) j[key] = v;
}

// Reads `key` into `out` when present and not null. A value of the wrong
// type is an error naming the key; a missing key leaves `out` as it was.
template <class T>
Status JsonGet(const Json& j, const char* key, T& out) {
  if (!j.is_object()) return Error("json: expected an object");
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // nlohmann converts numbers with a plain cast: undefined behaviour for a
    // float the integer cannot hold, a silent wrap for an integer out of
    // range. The float bounds are powers of two, so exact as doubles.
    bool fits = true;
    if (it->is_number_float()) {
      const double d = it->template get<double>();
      fits = d >= static_cast<double>(std::numeric_limits<T>::min()) &&
             d < std::ldexp(1.0, std::numeric_limits<T>::digits);
    } else if (it->is_number_unsigned()) {
      fits = std::in_range<T>(it->template get<std::uint64_t>());
    } else if (it->is_number_integer()) {
      fits = std::in_range<T>(it->template get<std::int64_t>());
    }
    if (!fits) return Error(std::string("json: cannot read key ") + key + ": number out of range");
  }
  try {
    out = it->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("json: cannot read key ") + key + ": " + e.what());
  }
  return Ok();
}

}  // namespace brindlemo
