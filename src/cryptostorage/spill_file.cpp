#include "cryptostorage/spill_file.h"
#include "utils/positional_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

namespace brindlemo::cryptostorage {

namespace {

constexpr std::string_view kPrefix = "br-pending-";
constexpr std::string_view kSuffix = ".bin";

std::filesystem::path SpillDir(const std::string& dir) {
  if (!dir.empty()) return dir;
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace

Result<std::unique_ptr<SpillFile>> SpillFile::Create(const std::string& dir) {
  const std::filesystem::path where = SpillDir(dir);
  std::string tmpl = (where / (std::string(kPrefix) + "XXXXXX" + std::string(kSuffix))).string();
  // mkstemps creates the file with mode 0600 and a random middle part.
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(kSuffix.size()));
  if (fd < 0) return Error::FromErrno("creating spill file in " + where.string(), errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Marks the file as live until it is closed (or the process ends). A
  // sweep that removed it in the instant before costs nothing: the open
  // file works on without its name.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return std::unique_ptr<SpillFile>(new SpillFile(fd, tmpl));
}

int RemoveStaleSpillFiles(const std::string& dir) {
  std::error_code ec;
  int removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SpillDir(dir), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Only our own regular files; a live owner's lock makes the try fail.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(entry.path().c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

SpillFile::~SpillFile() { (void)Remove(); }

Status SpillFile::WriteAt(e2ee::ByteView data, std::int64_t offset) {
  return utils::PwriteAll(fd_, data, offset, path_);
}

Status SpillFile::ReadInto(std::span<std::uint8_t> out, std::int64_t offset) {
  auto got = utils::PreadFull(fd_, out, offset, path_);
  if (!got.ok()) return got.error();
  if (*got < out.size()) return Error("read " + path_ + ": unexpected EOF");
  return Ok();
}

Status SpillFile::Remove() {
  if (fd_ < 0) return Ok();
  ::close(fd_);
  fd_ = -1;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove " + path_, errno);
  return Ok();
}

}  // namespace brindlemo::cryptostorage
