#include "cryptostorage/spill_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace brindlemo::cryptostorage {

Result<std::unique_ptr<SpillFile>> SpillFile::Create() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / "br-pending-XXXXXX.bin").string();
  // mkstemps creates the file with mode 0600 and a random middle part.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Error::FromErrno("creating spill file in " + dir.string(), errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<SpillFile>(new SpillFile(fd, tmpl));
}

SpillFile::~SpillFile() { (void)Remove(); }

Status SpillFile::WriteAt(e2ee::ByteView data, std::int64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

Result<e2ee::Bytes> SpillFile::ReadAt(std::size_t length, std::int64_t offset) {
  e2ee::Bytes out(length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out.data() + done, length - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path_, errno);
    }
    if (n == 0) return Error("read " + path_ + ": unexpected EOF");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

Status SpillFile::Remove() {
  if (fd_ < 0) return Ok();
  ::close(fd_);
  fd_ = -1;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove " + path_, errno);
  return Ok();
}

}  // namespace brindlemo::cryptostorage
