#include "cryptostorage/file_store.h"
#include "cryptostorage/positional_io.h"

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
  stopFlusher();
  if (fd_ >= 0) ::close(fd_);
}

void FileStore::stopFlusher() {
  std::thread flusher;
  {
    std::lock_guard wb(wbMu_);
    stopping_ = true;
    flusher = std::move(flusher_);
  }
  wbCv_.notify_all();
  if (flusher.joinable()) flusher.join();
}

Status FileStore::Close() {
  // The flusher takes mu_ shared for each flush: stop it first.
  stopFlusher();
  std::unique_lock lock(mu_);
  if (fd_ < 0) return Ok();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Error::FromErrno("close " + path_, errno);
  return Ok();
}

Result<std::size_t> FileStore::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Error::FromErrno("read " + path_, EBADF);
  return PreadFull(fd_, buf, offset, path_);
}

Result<std::size_t> FileStore::WriteAt(ByteView data, std::int64_t offset) {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Error::FromErrno("write " + path_, EBADF);
  BR_TRY(PwriteAll(fd_, data, offset, path_));
  StartWriteback(fd_, offset, data.size());
  std::unique_lock wb(wbMu_);
  if (flushFailure_) return *flushFailure_;
  unflushed_ += static_cast<std::int64_t>(data.size());
  if (unflushed_ < window_ || stopping_) return data.size();
  if (!flusher_.joinable()) flusher_ = std::thread([this] { runFlusher(); });
  wbCv_.notify_all();
  // The disk is behind: wait until a flush brings it back.
  wbCv_.wait(wb, [&] { return unflushed_ < 2 * window_ || flushFailure_ || stopping_; });
  if (flushFailure_) return *flushFailure_;
  return data.size();
}

void FileStore::runFlusher() {
  std::unique_lock wb(wbMu_);
  for (;;) {
    wbCv_.wait(wb, [&] { return stopping_ || (unflushed_ >= window_ && !flushing_ && !flushFailure_); });
    if (stopping_) return;
    wb.unlock();
    {
      // Close waits for this flush; it stops the flusher before it closes.
      std::shared_lock lock(mu_);
      wb.lock();
      // A failure is kept for the writers and Sync.
      if (unflushed_ >= window_ && fd_ >= 0) (void)flushLocked(wb);
    }
  }
}

Status FileStore::flushLocked(std::unique_lock<std::mutex>& wb) {
  wbCv_.wait(wb, [&] { return !flushing_; });
  if (flushFailure_) return *flushFailure_;
  flushing_ = true;
  const std::int64_t covered = unflushed_;
  wb.unlock();
  const bool ok = ::fdatasync(fd_) == 0;
  const int err = errno;
  wb.lock();
  flushing_ = false;
  wbCv_.notify_all();
  if (!ok) {
    flushFailure_ = Error::FromErrno("sync " + path_, err);
    return *flushFailure_;
  }
  unflushed_ -= covered;
  return Ok();
}

Status FileStore::Sync() {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Error::FromErrno("sync " + path_, EBADF);
  std::unique_lock wb(wbMu_);
  return flushLocked(wb);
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
