#pragma once
// Work on many files at once: a download of a folder of thousands of small
// files creates and flushes each of them, and one after the other each
// call waits on the file system (a flush on a journal commit) while the
// disk could take many. These spread the files over a few threads.
//
// Stateless; safe from any thread. Each call returns once every file is
// done, with the error of the first file in list order that failed.

#include <string>
#include <vector>

#include "utils/result.h"

namespace brindlemo::utils {

// Threads for file work: the calls wait on the file system, not on a CPU,
// and a few more than one let a journal commit cover several files.
inline constexpr int kFileBatchWorkers = 8;

// Creates each file with mode 0600 (existing ones are kept as they are),
// never through a symbolic link. Their folders must exist.
Status CreateFiles(const std::vector<std::string>& paths, int workers = kFileBatchWorkers);

// Flushes each file's data to the disk (fdatasync), each opened on its own
// and never through a symbolic link.
Status SyncFiles(const std::vector<std::string>& paths, int workers = kFileBatchWorkers);

}  // namespace brindlemo::utils
