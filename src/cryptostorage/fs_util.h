#pragma once
// Small file-system helpers of the encrypted storage. Safe from any thread.

#include <sys/types.h>

#include <string>

#include "utils/result.h"

namespace brindlemo::cryptostorage {

// Creates `dir` and its missing parents with `mode`; an existing folder is fine.
Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace brindlemo::cryptostorage
