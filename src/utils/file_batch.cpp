/*
 * Creates or syncs many files by handing each index to ParallelFor, with WithFile opening and
 * closing one descriptor per path.
 */
#include "utils/file_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "utils/ordered_work.h"

namespace brindlemo::utils {
namespace {

// Opens `path` with `flags`, runs `then` on the descriptor and closes it.
template <class F>
Status WithFile(const std::string& path, int flags, F&& then) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode
  // matters only when O_CREAT makes a new file.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  Status st = then(fd);
  // Closes even after a failed step, but keeps that step's error over one from close.
  if (::close(fd) != 0 && st.ok()) st = Error::FromErrno("close " + path, errno);
  return st;
}

}  // namespace

Status CreateFiles(const std::vector<std::string>& paths, int workers) {
  return ParallelFor(static_cast<std::int64_t>(paths.size()), workers, [&](std::int64_t i) {
    // Without O_TRUNC or O_EXCL, an existing file is accepted and keeps its contents.
    return WithFile(paths[static_cast<std::size_t>(i)], O_WRONLY | O_CREAT, [](int) { return Ok(); });
  });
}

Status SyncFiles(const std::vector<std::string>& paths, int workers) {
  return ParallelFor(static_cast<std::int64_t>(paths.size()), workers, [&](std::int64_t i) {
    const std::string& path = paths[static_cast<std::size_t>(i)];
    return WithFile(path, O_RDONLY, [&](int fd) -> Status {
      if (::fdatasync(fd) != 0) return Error::FromErrno("sync " + path, errno);
      return Ok();
    });
  });
}

}  // namespace brindlemo::utils
