/*
 * Writes a folder manifest whose offsets count the manifest's own bytes, and reads one back.
 * BuildDirectoryManifest calls marshalManifestNoEscape again and again until text and offsets
 * agree. Both readers first settle which bytes belong to the array and pass just those to
 * DecodeEntries: ParseDirectoryManifest is given the length, while DecodeManifestPrefix has to
 * find the closing bracket itself.
 */
#include "e2ee/manifest.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "e2ee/json_string.h"
#include "utils/json.h"
#include "utils/json_nesting.h"

namespace brindlemo::e2ee {
namespace {

using nlohmann::json;

bool IsJsonSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The parser stores integers without a minus sign as unsigned, and is_number_integer is true for
// those too, so the unsigned case must come first. There 9223372036854775807 passes and one more
// is an error instead of wrapping to a negative number. A fraction form such as 1.0 is refused.
Result<std::int64_t> GetInt64(const json& v, const char* key) {
  if (v.is_null()) return std::int64_t{0};
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error(fmt::format("value of {:?} out of range", key));
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return Error(fmt::format("cannot read {} as an integer", key));
}

Result<std::string> GetString(const json& v, const char* key) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Error(fmt::format("cannot read {} as a string", key));
  return v.get<std::string>();
}

// Decodes a whole JSON text holding the entries; unknown keys are ignored
// and null counts as absent.
Result<std::vector<ManifestEntry>> DecodeEntries(ByteView text) {
  // Runs before the parser, so text nested too deep is refused before a document is built from it.
  BR_TRY(CheckJsonDepth(AsText(text)));
  // The last argument turns exceptions off: bad text gives a discarded value instead of a throw.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    // Parse again with exceptions to get the parser's description of the fault.
    try {
      json again = json::parse(text.begin(), text.end());
      (void)again;
    } catch (const json::exception& e) {
      return Error(e.what());
    }
    return Error("invalid JSON");
  }
  std::vector<ManifestEntry> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Error("manifest is not a JSON array");
  out.reserve(doc.size());
  for (const json& item : doc) {
    // Keys that the object lacks leave the defaults: empty strings and zeros.
    ManifestEntry e;
    if (item.is_null()) {
      // A null element still takes a place, as an entry of defaults, so the result has as many
      // entries as the array has elements.
      out.push_back(e);
      continue;
    }
    if (!item.is_object()) return Error("manifest entry is not a JSON object");
    for (const auto& [key, value] : item.items()) {
      if (key == "name") {
        auto v = GetString(value, "name");
        if (!v.ok()) return v.error();
        e.Name = std::move(*v);
      } else if (key == "type") {
        auto v = GetString(value, "type");
        if (!v.ok()) return v.error();
        e.Type = std::move(*v);
      } else if (key == "offset") {
        auto v = GetInt64(value, "offset");
        if (!v.ok()) return v.error();
        e.Offset = *v;
      } else if (key == "length") {
        auto v = GetInt64(value, "length");
        if (!v.ok()) return v.error();
        e.Length = *v;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A SAX sink that only records where the first syntax error lies.
struct ErrorPosition : nlohmann::json_sax<json> {
  std::size_t position = 0;
  bool failed = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    failed = true;
    position = pos;
    // Returning false stops the parser, so the first fault is the one kept.
    return false;
  }
};

}  // namespace

// The text must depend on nothing but the entries, since BuildDirectoryManifest takes its size as
// the first offset. An empty list gives "[]".
std::string marshalManifestNoEscape(const std::vector<ManifestEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManifestEntry& e = entries[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    AppendJsonString(out, e.Name, false);
    out += ",\"type\":";
    AppendJsonString(out, e.Type, false);
    out += fmt::format(",\"offset\":{},\"length\":{}}}", e.Offset, e.Length);
  }
  out += ']';
  return out;
}

// Example: one entry named "a" of type "t" with length 5 takes 47 bytes at offset 0. The first
// round writes offset 47, which adds a digit and makes 48 bytes; the second writes 48, the size
// stays 48, and the loop ends. An empty list settles at once on the 2 bytes of "[]".
Result<std::pair<Bytes, std::vector<ManifestEntry>>> BuildDirectoryManifest(std::vector<ManifestEntry> entries) {
  for (ManifestEntry& e : entries) e.Offset = 0;
  std::string encoded = marshalManifestNoEscape(entries);
  std::int64_t m = static_cast<std::int64_t>(encoded.size());
  // Offsets are written in decimal, so their digits change the manifest's
  // length; repeat until the length no longer moves. Lengths only grow from
  // the all-zero start, so this ends after a few rounds.
  for (;;) {
    // Entries lie end to end in list order, each starting where the one before it stops.
    std::int64_t offset = m;
    for (ManifestEntry& e : entries) {
      e.Offset = offset;
      offset += e.Length;
    }
    encoded = marshalManifestNoEscape(entries);
    // Equal sizes mean that the offsets in this text were computed from its own length, so
    // `encoded` and `entries` match when both are returned.
    if (static_cast<std::int64_t>(encoded.size()) == m) break;
    m = static_cast<std::int64_t>(encoded.size());
  }
  Bytes bytes(encoded.begin(), encoded.end());
  return std::make_pair(std::move(bytes), std::move(entries));
}

Result<std::vector<ManifestEntry>> ParseDirectoryManifest(ByteView bytes, std::int64_t manifest_len) {
  // Checked before the cast and first(), so a negative length can't become a huge count and the
  // slice stays within the view. A length of 0 passes here but still ends in an error, as empty
  // text is not JSON.
  if (manifest_len < 0 || manifest_len > static_cast<std::int64_t>(bytes.size())) {
    return Error(fmt::format("e2ee: bad BRE2 manifest length {} (plaintext {} bytes)", manifest_len, bytes.size()));
  }
  auto entries = DecodeEntries(bytes.first(static_cast<std::size_t>(manifest_len)));
  if (!entries.ok()) return Wrap("e2ee: bad BRE2 directory manifest", entries.error());
  return entries;
}

ManifestPrefix DecodeManifestPrefix(ByteView prefix) {
  ManifestPrefix result;
  std::size_t i = 0;
  while (i < prefix.size() && IsJsonSpace(prefix[i])) ++i;
  // An empty prefix, or one of spaces alone, stays kIncomplete.
  if (i == prefix.size()) return result;
  if (prefix[i] != '[') {
    result.state = ManifestPrefix::State::kInvalid;
    result.problem = "stream does not start with a JSON array";
    return result;
  }
  // Find the bracket that closes the array; strings may hold brackets.
  JsonNesting nesting;
  std::size_t end = 0;
  // Starts on the opening bracket itself, because depth 0 after a byte is what marks the end.
  for (; i < prefix.size(); ++i) {
    const std::size_t depth = nesting.Feed(static_cast<char>(prefix[i]));
    // Tested at every byte, so too deep an array is refused without waiting for it to close.
    if (depth > kMaxJsonDepth) {
      result.state = ManifestPrefix::State::kInvalid;
      result.problem = fmt::format("json: nesting deeper than {} levels", kMaxJsonDepth);
      return result;
    }
    if (depth == 0) {
      // Counts from the start of the prefix, leading spaces included: " []" gives 3. A closed
      // array takes at least 2 bytes, so 0 is free to mean "not closed".
      end = i + 1;
      break;
    }
  }
  if (end != 0) {
    // The bytes after the bracket are cut off because the parser accepts nothing but spaces after
    // the array.
    auto entries = DecodeEntries(prefix.first(end));
    if (!entries.ok()) {
      result.state = ManifestPrefix::State::kInvalid;
      result.problem = entries.error().Text();
      return result;
    }
    result.state = ManifestPrefix::State::kComplete;
    result.length = end;
    result.entries = std::move(*entries);
    return result;
  }
  // Not closed yet: still incomplete unless the parser already fails before
  // it runs out of bytes.
  ErrorPosition sink;
  json::sax_parse(prefix.begin(), prefix.end(), &sink, json::input_format_t::json, false);
  // A fault at or past the end may only mean that the input ran out, so the state stays
  // kIncomplete. In "[x,1" the fault is at byte 2 of 4, which no further bytes can mend.
  if (sink.failed && sink.position < prefix.size()) {
    result.state = ManifestPrefix::State::kInvalid;
    result.problem = fmt::format("invalid JSON at byte {}", sink.position);
  }
  return result;
}

}  // namespace brindlemo::e2ee
