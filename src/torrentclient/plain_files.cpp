#include "torrentclient/plain_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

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

}  // namespace

Status FlushFileAt(const std::string& path) { return FlushPath(path, O_RDONLY, false); }

PlainFiles::PlainFiles(lt::file_storage files, std::string save_path, FileFlush flush, std::int64_t window)
    : flush_(flush ? std::move(flush) : FileFlush(FlushFileAt)),
      files_(std::move(files)),
      save_path_(std::move(save_path)),
      window_([this] { return flushWritten(); }, window) {}

void PlainFiles::WriteIssued() {
  std::lock_guard lock(mu_);
  ++in_flight_;
}

void PlainFiles::WriteDone(lt::piece_index_t piece, int offset, int length, bool ok) {
  {
    std::lock_guard lock(mu_);
    if (--in_flight_ == 0) landed_.notify_all();
    if (!ok || length <= 0) return;
    for (const lt::file_slice& s : files_.map_block(piece, offset, length)) {
      if (!files_.pad_file_at(s.file_index)) written_.insert(s.file_index);
    }
  }
  window_.Add(static_cast<std::size_t>(length));
}

void PlainFiles::Renamed(lt::file_index_t index, const std::string& name) {
  std::lock_guard lock(mu_);
  if (index >= lt::file_index_t{0} && index < files_.end_file()) files_.rename_file(index, name);
}

void PlainFiles::Moved(const std::string& save_path) {
  std::lock_guard lock(mu_);
  save_path_ = save_path;
}

void PlainFiles::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  landed_.notify_all();
}

Status PlainFiles::FlushAll() {
  {
    std::unique_lock lock(mu_);
    landed_.wait(lock, [&] { return in_flight_ == 0 || closed_; });
    if (closed_) return Error("the download's storage was closed before its files were flushed");
  }
  return window_.Flush([this] { return flushEvery(); });
}

std::string PlainFiles::pathLocked(lt::file_index_t index) const { return files_.file_path(index, save_path_); }

Status PlainFiles::flushWritten() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    for (lt::file_index_t i : written_) paths.push_back(pathLocked(i));
    written_.clear();
  }
  for (const std::string& path : paths) BR_TRY(flush_(path));
  return Ok();
}

Status PlainFiles::flushEvery() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    written_.clear();
    for (lt::file_index_t i{0}; i < files_.end_file(); ++i) {
      // An empty file holds no data; its name is flushed with its folder.
      if (files_.pad_file_at(i) || files_.file_size(i) == 0 || (files_.file_flags(i) & lt::file_storage::flag_symlink)) {
        continue;
      }
      paths.push_back(pathLocked(i));
    }
  }
  for (const std::string& path : paths) BR_TRY(flush_(path));
  return Ok();
}

Status PlainFiles::FlushFolders() {
  namespace fs = std::filesystem;
  std::set<std::string> folders;
  {
    std::lock_guard lock(mu_);
    const fs::path save = fs::path(save_path_).lexically_normal();
    const std::string below = (save / "").string();
    for (lt::file_index_t i{0}; i < files_.end_file(); ++i) {
      if (files_.pad_file_at(i)) continue;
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
