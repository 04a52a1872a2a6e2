#include "cryptostorage/spill_file.h"
#include "cryptostorage/positional_io.h"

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
  return PwriteAll(fd_, data, offset, path_);
}

Result<e2ee::Bytes> SpillFile::ReadAt(std::size_t length, std::int64_t offset) {
  e2ee::Bytes out(length);
  auto got = PreadFull(fd_, out, offset, path_);
  if (!got.ok()) return got.error();
  if (*got < length) return Error("read " + path_ + ": unexpected EOF");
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
