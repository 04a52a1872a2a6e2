#include "torrentclient/plain_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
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

// Flushes every path with `flush`, several at a time: a folder of many
// small files would otherwise wait for one flush after another. The first
// error, if one failed.
Status FlushEach(const std::vector<std::string>& paths, const FileFlush& flush) {
  constexpr std::size_t kPerThread = 64;
  constexpr std::size_t kMaxThreads = 8;
  const std::size_t threads = std::min(kMaxThreads, (paths.size() + kPerThread - 1) / kPerThread);
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::optional<Error> first;
  auto work = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      Status st = flush(paths[i]);
      if (st.ok()) continue;
      std::lock_guard lock(mu);
      if (!first) first = st.error();
      next = paths.size();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
  if (first) return *first;
  return Ok();
}

}  // namespace

Status FlushFileAt(const std::string& path) { return FlushPath(path, O_RDONLY, false); }

PlainFiles::PlainFiles(std::shared_ptr<const PlainLayout> layout, FileFlush flush, std::int64_t window)
    : flush_(flush ? std::move(flush) : FileFlush(FlushFileAt)),
      layout_(std::move(layout)),
      window_([this] { return flushWritten(); }, window, [this] { startWritten(); }) {}

PlainFiles::PlainFiles(const lt::file_storage& files, std::string save_path, FileFlush flush, std::int64_t window)
    : PlainFiles(std::make_shared<PlainLayout>(files, std::move(save_path)), std::move(flush), window) {}

void PlainFiles::WriteIssued() {
  std::lock_guard lock(mu_);
  ++in_flight_;
}

void PlainFiles::WriteDone(lt::piece_index_t piece, int offset, int length, bool ok) {
  {
    std::lock_guard lock(mu_);
    if (--in_flight_ == 0) landed_.notify_all();
    if (!ok || length <= 0) return;
    const std::int64_t start = static_cast<std::int64_t>(static_cast<int>(piece)) * layout_->PieceLength() + offset;
    for (const PlainLayout::Run& run : layout_->Runs(start, static_cast<std::size_t>(length))) {
      if (!run.data) continue;
      written_.insert(run.file);
      unstarted_.insert(run.file);
    }
  }
  window_.Add(static_cast<std::size_t>(length));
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
  return window_.Flush();
}

std::vector<std::string> PlainFiles::takePaths(std::set<std::size_t>& indexes) {
  std::vector<std::size_t> taken;
  {
    std::lock_guard lock(mu_);
    taken.assign(indexes.begin(), indexes.end());
    indexes.clear();
  }
  return layout_->Paths(taken);
}

void PlainFiles::startWritten() {
  for (const std::string& path : takePaths(unstarted_)) StartWritebackAt(path);
}

Status PlainFiles::flushWritten() {
  Status flushed = FlushEach(takePaths(written_), flush_);
  if (!flushed.ok()) {
    // The torrent fails at its next write with the bare error code: the
    // path and cause are told here, once (no flush runs after a failure).
    utils::Log().WithError(flushed.error()).Warn("flushing a download's files failed");
  }
  return flushed;
}

Status PlainFiles::PlaceEmptyFiles() {
  namespace fs = std::filesystem;
  std::vector<std::size_t> empty;
  for (std::size_t i = 0; i < layout_->FileCount(); ++i) {
    if (layout_->Data(i) && layout_->Size(i) == 0) empty.push_back(i);
  }
  for (const std::string& path : layout_->Paths(empty)) {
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
  std::vector<std::size_t> data;
  for (std::size_t i = 0; i < layout_->FileCount(); ++i) {
    if (layout_->Data(i)) data.push_back(i);
  }
  const std::string below = (fs::path(layout_->SavePath()).lexically_normal() / "").string();
  std::set<std::string> folders;
  for (const std::string& path : layout_->Paths(data)) {
    fs::path dir = fs::path(path).lexically_normal().parent_path();
    // Each folder once: its parents were added with it.
    if (!folders.insert(dir.string()).second) continue;
    while (dir.string().starts_with(below)) {
      dir = dir.parent_path();
      folders.insert(dir.string());
    }
  }
  return FlushEach(std::vector<std::string>(folders.begin(), folders.end()),
                   [](const std::string& folder) { return FlushPath(folder, O_RDONLY | O_DIRECTORY, true); });
}

}  // namespace brindlemo::torrentclient
