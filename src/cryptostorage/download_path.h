#pragma once
// Where a new download lands: a download never overwrites a file or folder
// that its share did not create, so the first free name among "name",
// "name (1).ext", "name (2).ext", ... is taken when the share's path is
// first set (the caller persists it; a restart reuses the stored path).
// Safe from any thread.

#include <string>

#include "utils/result.h"

namespace brindlemo::cryptostorage {

// `name` comes from the service's share record, so it must be one plain
// path element: empty names, ".", "..", and names holding "/" or NUL are
// refused with "cryptostorage: unsafe download name %q".
Result<std::string> PickFreeDownloadPath(const std::string& dir, const std::string& name);

}  // namespace brindlemo::cryptostorage
