#pragma once
// ShareMeta: a plain value copy of one share's public metadata, taken in one
// critical section by ShareInfo::Meta so that a caller sees a consistent set
// (for instance the uploader token together with the share id). Owned by the
// caller; an ordinary value, safe to pass between threads.

#include <cstdint>
#include <optional>
#include <string>

#include "utils/clock.h"

namespace brindlemo::client {

// A date-time of the share record. nullopt is the unset time (written as
// "0001-01-01T00:00:00Z" in the record's JSON form).
using ShareTime = std::optional<SystemTime>;

struct ShareMeta {
  std::string MagnetLink;
  std::string InfoHash;
  std::string FileName;
  std::int64_t FileSize = 0;
  std::string ShareUrl;
  std::string FilePath;
  bool IsDirectory = false;
  bool IsEncrypted = false;
  std::int64_t NumOfFiles = 0;
  std::int64_t Created = 0;
  std::string UploaderToken;
  std::int64_t NumberOfDownloads = 0;
  ShareTime LastModified;
  std::string CreatedPath;

  // Only the client that published a share holds its uploader token.
  bool IsUploader() const { return !UploaderToken.empty(); }
};

}  // namespace brindlemo::client
