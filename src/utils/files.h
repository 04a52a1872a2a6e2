#pragma once
// File tools: existence, the newest modification time under a path, and
// opening a file or folder in the desktop's default application.
// Stateless; safe from any thread.

#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/result.h"

namespace brindlemo::utils {

// False only when the path's status query says it does not exist; any
// other failure (permission, a file used as a folder) counts as existing.
bool FileExists(const std::string& path);

// A file's modification time; for a folder the newest time of anything
// inside it (files and links by their own time, sub-folders recursively),
// not counting folders' own times. An empty folder gives SystemTime{}.
Result<SystemTime> GetLastModificationTime(const std::string& path);

// Starts the desktop's default application for the path (xdg-open) without
// waiting for it. The path is one argument; no shell sees it.
Status OpenFileInDefaultApp(const std::string& path);

// The program's full path, searched in PATH when `name` has no "/".
Result<std::string> FindExecutable(const std::string& name);

// Starts `program` (a full path) with `args` (argv[1..]) fully detached: its
// own session, standard streams on /dev/null, and no zombie left behind
// (an intermediate child is reaped at once; the program itself is adopted
// by the system's reaper). Returns once the program has been exec'd, or the
// error of fork or exec.
Status SpawnDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace brindlemo::utils
