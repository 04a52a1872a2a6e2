#pragma once
// The folder scan of an encrypted folder share: every regular file under the
// folder (links are not followed, empty folders leave no trace) becomes a
// manifest entry, in byte-wise order of its relative name.
// Runs on the caller's thread; keeps no state.

#include <cstdint>
#include <string>
#include <vector>

#include "e2ee/bytes.h"
#include "e2ee/manifest.h"
#include "utils/result.h"

namespace brindlemo::cryptostorage {

struct DirScan {
  std::string Dir;
  e2ee::Bytes ManifestBytes;
  std::vector<e2ee::ManifestEntry> Entries;
  std::int64_t ManifestLen = 0;
  std::int64_t FileCount = 0;
  std::int64_t PackedSize = 0;  // ManifestLen + FilesSize
  std::int64_t FilesSize = 0;
};

Result<DirScan> ScanDirectory(const std::string& dir);

}  // namespace brindlemo::cryptostorage
