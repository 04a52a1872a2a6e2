/*
 * Serves reads, writes and flushes on one descriptor under a shared lock, so they can overlap
 * while Close needs the lock alone. WriteAt reports its byte count to the flush window, which
 * calls back into startFile and syncFile; Sync asks the same window for a flush.
 */
#include "cryptostorage/file_store.h"
#include "utils/positional_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "cryptostorage/fs_util.h"

namespace brindlemo::cryptostorage {
namespace {

Result<int> OpenPath(const std::string& path, int flags, mode_t mode = 0) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  return fd;
}

}  // namespace

FileStore::~FileStore() {
  // Stopping comes before closing here too, and unlike Close no records are flushed. After a Close
  // fd_ is -1, so the descriptor is not closed twice.
  window_.Stop();
  if (fd_ >= 0) ::close(fd_);
}

Status FileStore::Close() {
  // A download stopped midway keeps the records of the pieces it wrote.
  (void)window_.FlushRecords();
  // The window's threads use the descriptor without the lock: stop them first.
  window_.Stop();
  std::unique_lock lock(mu_);
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  // Cleared before the result is looked at: a close that failed is not tried again, and a second
  // Close returns Ok.
  fd_ = -1;
  if (rc != 0) return Error::FromErrno("close " + path_, errno);
  return Ok();
}

Result<std::size_t> FileStore::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Error::FromErrno("read " + path_, EBADF);
  return utils::PreadFull(fd_, buf, offset, path_);
}

Result<std::size_t> FileStore::WriteAt(ByteView data, std::int64_t offset) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Error::FromErrno("write " + path_, EBADF);
  BR_TRY(utils::PwriteAll(fd_, data, offset, path_));
  BR_TRY(window_.Wrote(data.size()));
  return data.size();
}

void FileStore::startFile() { utils::StartWriteback(fd_, 0, 0); }

Status FileStore::syncFile() {
  // fdatasync leaves out metadata such as the modification time but includes a changed file size.
  if (::fdatasync(fd_) != 0) return Error::FromErrno("sync " + path_, errno);
  return Ok();
}

Status FileStore::Sync() {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Error::FromErrno("sync " + path_, EBADF);
  return window_.Flush();
}

bool isReadOnlyOpenErr(const Error& err) { return IsPermission(err) || HasErrno(err, EROFS); }

Result<std::shared_ptr<FileStore>> openFileStore(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path().string();
  auto made = MakeDirs(parent, 0750);
  if (!made.ok() && !IsPermission(made.error())) return made.error();
  auto fd = OpenPath(path, O_RDWR | O_CREAT, 0600);
  if (!fd.ok()) {
    if (!isReadOnlyOpenErr(fd.error())) return fd.error();
    auto ro = OpenPath(path, O_RDONLY);
    // The first error is kept when reading fails too, since it tells why the file could not be
    // opened for writing or created.
    if (!ro.ok()) return fd.error();
    fd = ro;
  }
  return std::make_shared<FileStore>(*fd, path);
}

Result<std::shared_ptr<FileStore>> OpenFileStoreReadOnly(const std::string& path) {
  auto fd = OpenPath(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  return std::make_shared<FileStore>(*fd, path);
}

}  // namespace brindlemo::cryptostorage
