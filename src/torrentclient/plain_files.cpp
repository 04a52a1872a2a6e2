#include "torrentclient/plain_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "utils/log.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {
namespace {

// Opens `path` with `flags` and flushes it: its data only, or with `all`
// its metadata too (a folder's entries).
Status FlushPath(const std::string& path, int flags, bool all) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  const int rc = all ? ::fsync(fd) : ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::FromErrno("sync " + path, err);
  return Ok();
}

// Asks the system to start writing the file's dirty pages back, without
// waiting for them. A hint: errors surface at the flush.
void StartWritebackAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

}  // namespace

Status FlushFileAt(const std::string& path) { return FlushPath(path, O_RDONLY, false); }

PlainFiles::PlainFiles(const lt::file_storage& files, std::string save_path, FileFlush flush, std::int64_t window)
    : flush_(flush ? std::move(flush) : FileFlush(FlushFileAt)),
      piece_length_(files.piece_length()),
      save_path_(std::move(save_path)),
      window_([this] { return flushWritten(); }, window, [this] { startWritten(); }) {
  for (lt::file_index_t i{0}; i < files.end_file(); ++i) {
    const bool data = !files.pad_file_at(i) && !(files.file_flags(i) & lt::file_storage::flag_symlink);
    files_.push_back(File{files.file_offset(i), files.file_size(i), data, files.file_path(i)});
  }
}

void PlainFiles::WriteIssued() {
  std::lock_guard lock(mu_);
  ++in_flight_;
}

void PlainFiles::WriteDone(lt::piece_index_t piece, int offset, int length, bool ok) {
  {
    std::lock_guard lock(mu_);
    if (--in_flight_ == 0) landed_.notify_all();
    if (!ok || length <= 0) return;
    // The files the written range overlaps: from the last one starting at
    // or before it.
    const std::int64_t start = static_cast<std::int64_t>(static_cast<int>(piece)) * piece_length_ + offset;
    const std::int64_t end = start + length;
    auto it = std::upper_bound(files_.begin(), files_.end(), start,
                               [](std::int64_t at, const File& f) { return at < f.offset; });
    if (it != files_.begin()) --it;
    for (; it != files_.end() && it->offset < end; ++it) {
      if (!it->data || it->offset + it->size <= start) continue;
      const auto index = static_cast<std::size_t>(it - files_.begin());
      written_.insert(index);
      unstarted_.insert(index);
    }
  }
  window_.Add(static_cast<std::size_t>(length));
}

void PlainFiles::Renamed(lt::file_index_t index, const std::string& name) {
  std::lock_guard lock(mu_);
  const auto i = static_cast<std::size_t>(static_cast<int>(index));
  if (i < files_.size()) files_[i].name = name;
}

void PlainFiles::Moved(const std::string& save_path) {
  std::lock_guard lock(mu_);
  save_path_ = save_path;
}

void PlainFiles::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    landed_.notify_all();
  }
  window_.ResumeAll();
}

Status PlainFiles::FlushAll() {
  {
    std::unique_lock lock(mu_);
    landed_.wait(lock, [&] { return in_flight_ == 0 || closed_; });
    if (closed_) return Error("the download's storage was closed before its files were flushed");
  }
  return window_.Flush([this] { return flushEvery(); });
}

std::string PlainFiles::pathLocked(std::size_t index) const {
  const std::filesystem::path name(files_[index].name);
  return name.is_absolute() ? name.string() : (std::filesystem::path(save_path_) / name).string();
}

std::vector<std::string> PlainFiles::takePaths(std::set<std::size_t>& indexes) {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (std::size_t i : indexes) paths.push_back(pathLocked(i));
  indexes.clear();
  return paths;
}

void PlainFiles::startWritten() {
  for (const std::string& path : takePaths(unstarted_)) StartWritebackAt(path);
}

Status PlainFiles::flushWritten() {
  for (const std::string& path : takePaths(written_)) {
    Status flushed = flush_(path);
    if (!flushed.ok()) {
      // The torrent fails at its next write with the bare error code: the
      // path and cause are told here, once (no flush runs after a failure).
      utils::Log().WithError(flushed.error()).Warn("flushing a download's files failed");
      return flushed;
    }
  }
  return Ok();
}

Status PlainFiles::flushEvery() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    written_.clear();
    for (std::size_t i = 0; i < files_.size(); ++i) {
      // An empty file holds no data.
      if (files_[i].data && files_[i].size > 0) paths.push_back(pathLocked(i));
    }
  }
  for (const std::string& path : paths) BR_TRY(flush_(path));
  return Ok();
}

Status PlainFiles::PlaceEmptyFiles() {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].data && files_[i].size == 0) paths.push_back(pathLocked(i));
    }
  }
  for (const std::string& path : paths) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) return Error("create folder " + fs::path(path).parent_path().string() + ": " + ec.message());
    // O_EXCL: an existing file is kept as it is.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return Error::FromErrno("create " + path, errno);
    if (fd >= 0) ::close(fd);
  }
  return Ok();
}

Status PlainFiles::FlushFolders() {
  namespace fs = std::filesystem;
  std::set<std::string> folders;
  {
    std::lock_guard lock(mu_);
    const fs::path save = fs::path(save_path_).lexically_normal();
    const std::string below = (save / "").string();
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i].data) continue;
      fs::path dir = fs::path(pathLocked(i)).lexically_normal().parent_path();
      folders.insert(dir.string());
      while (dir.string().starts_with(below)) {
        dir = dir.parent_path();
        folders.insert(dir.string());
      }
    }
  }
  for (const std::string& folder : folders) BR_TRY(FlushPath(folder, O_RDONLY | O_DIRECTORY, true));
  return Ok();
}

}  // namespace brindlemo::torrentclient
