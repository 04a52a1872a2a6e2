// The folder manifest as a hostile uploader could write it: the streaming
// look-ahead (DecodeManifestPrefix) and the whole-manifest reader must give
// an error or entries, never crash, and agree with each other; a manifest
// built from what was read reads back the same.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "e2ee/manifest.h"
#include "fuzz_check.h"

namespace e2ee = brindlemo::e2ee;
using e2ee::ByteView;
using e2ee::ManifestEntry;
using e2ee::ManifestPrefix;

namespace {

// Lengths a real folder could have, so that offsets cannot overflow.
bool PlausibleLengths(const std::vector<ManifestEntry>& entries) {
  for (const ManifestEntry& e : entries) {
    if (e.Length < 0 || e.Length > (std::int64_t{1} << 48)) return false;
  }
  return true;
}

void RoundTrip(const std::vector<ManifestEntry>& entries) {
  if (!PlausibleLengths(entries)) return;
  auto built = e2ee::BuildDirectoryManifest(entries);
  FUZZ_CHECK(built.ok());
  const auto& [bytes, placed] = *built;
  FUZZ_CHECK(placed.size() == entries.size());
  if (!placed.empty()) FUZZ_CHECK(placed.front().Offset == static_cast<std::int64_t>(bytes.size()));
  auto again = e2ee::ParseDirectoryManifest(bytes, static_cast<std::int64_t>(bytes.size()));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == placed);
  const ManifestPrefix prefix = e2ee::DecodeManifestPrefix(bytes);
  FUZZ_CHECK(prefix.state == ManifestPrefix::State::kComplete);
  FUZZ_CHECK(prefix.length == bytes.size());
  FUZZ_CHECK(prefix.entries == placed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  const ManifestPrefix prefix = e2ee::DecodeManifestPrefix(in);
  switch (prefix.state) {
    case ManifestPrefix::State::kComplete: {
      FUZZ_CHECK(prefix.length > 0 && prefix.length <= size);
      auto whole = e2ee::ParseDirectoryManifest(in, static_cast<std::int64_t>(prefix.length));
      FUZZ_CHECK(whole.ok() && *whole == prefix.entries);
      RoundTrip(prefix.entries);
      break;
    }
    case ManifestPrefix::State::kInvalid:
      FUZZ_CHECK(!prefix.problem.empty());
      break;
    case ManifestPrefix::State::kIncomplete:
      FUZZ_CHECK(prefix.entries.empty());
      break;
  }

  // Any length the header slot could claim, in range or not.
  FuzzedDataProvider fdp(data, size);
  const auto claimed = fdp.ConsumeIntegralInRange<std::int64_t>(std::numeric_limits<std::int64_t>::min(),
                                                                 static_cast<std::int64_t>(size) + 8);
  const auto rest = fdp.ConsumeRemainingBytes<std::uint8_t>();
  auto parsed = e2ee::ParseDirectoryManifest(rest, claimed);
  if (claimed < 0 || claimed > static_cast<std::int64_t>(rest.size())) FUZZ_CHECK(!parsed.ok());
  if (parsed.ok()) RoundTrip(*parsed);
  return 0;
}
