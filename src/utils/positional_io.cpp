/*
 * Turns pread and pwrite, which may move fewer bytes than asked, into whole transfers by looping
 * from where the last call stopped. Since each call names its position, the descriptor's own file
 * offset is neither used nor moved.
 */
#include "utils/positional_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brindlemo::utils {

Result<std::size_t> PreadFull(int fd, std::span<std::uint8_t> buf, std::int64_t offset, const std::string& name) {
  std::size_t done = 0;
  while (done < buf.size()) {
    // After 3000 of 8192 bytes at offset 100, the next call asks for 5192 at 3100.
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + name, errno);
    }
    if (n == 0) break;  // end of file
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status PwriteAll(int fd, std::span<const std::uint8_t> data, std::int64_t offset, const std::string& name) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      // An interrupted call wrote nothing, so done stays and the same range is tried again.
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + name, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

void StartWriteback(int fd, std::int64_t offset, std::size_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd, offset, static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

}  // namespace brindlemo::utils
