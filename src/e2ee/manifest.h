#pragma once
// The folder manifest at the start of an encrypted folder's packed stream:
// a compact JSON array of entries (name, type, offset, length) in byte-wise
// ascending order of name, whose first offset equals the manifest's own
// length. Strings are written without HTML escaping.
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "e2ee/bytes.h"
#include "utils/result.h"

namespace brindlemo::e2ee {

struct ManifestEntry {
  std::string Name;  // relative path with "/" between folder names
  std::string Type;  // MIME type
  std::int64_t Offset = 0;
  std::int64_t Length = 0;

  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// The compact JSON array, no HTML escaping, no trailing newline.
std::string marshalManifestNoEscape(const std::vector<ManifestEntry>& entries);

// Encodes the entries (offsets ignored) in the given order and gives them
// offsets so that the first starts right after the manifest itself.
Result<std::pair<Bytes, std::vector<ManifestEntry>>> BuildDirectoryManifest(std::vector<ManifestEntry> entries);

// The entries decoded from the first `manifest_len` bytes.
Result<std::vector<ManifestEntry>> ParseDirectoryManifest(ByteView bytes, std::int64_t manifest_len);

// Outcome of looking for a manifest at the start of a stream prefix.
struct ManifestPrefix {
  enum class State { kIncomplete, kComplete, kInvalid };
  State state = State::kIncomplete;
  std::size_t length = 0;              // bytes the manifest takes (kComplete)
  std::vector<ManifestEntry> entries;  // kComplete
  std::string problem;                 // kInvalid: what is wrong
};

// Reads one JSON array of entries from the start of `prefix`, the way a
// streaming decoder would: kIncomplete while more bytes could still make it
// whole, kInvalid as soon as no continuation can.
ManifestPrefix DecodeManifestPrefix(ByteView prefix);

}  // namespace brindlemo::e2ee
