/*
 * Maps byte ranges of a torrent's stream onto reads and writes of its files. The layout splits a
 * range into runs, and each run that holds data borrows an open file from a cache made of a map
 * and a recency list, both under one mutex. Reading and writing happen outside that mutex, on
 * handles kept alive by shared pointers, so evicting a file does not disturb a transfer under way.
 * Renames and moves drop cached handles before changing the layout, so that later opens look up
 * the new path.
 */
#include "torrentclient/plain_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "utils/positional_io.h"

namespace brindlemo::torrentclient {

namespace fs = std::filesystem;

namespace {

std::span<std::uint8_t> Bytes(std::span<char> s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}
std::span<const std::uint8_t> Bytes(std::span<const char> s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Runs when the last shared pointer goes. Closing any earlier would let the system reuse the
// descriptor number while a worker still reads or writes through it.
PlainStorage::Handle::~Handle() { ::close(fd); }

// A limit of 0 would make the eviction loop in open() take the back of an empty list, so at least
// one file may stay open.
PlainStorage::PlainStorage(std::shared_ptr<PlainLayout> layout, bool read_only, std::size_t max_open_files)
    : layout_(std::move(layout)), read_only_(read_only), max_open_(std::max<std::size_t>(1, max_open_files)) {}

Result<std::shared_ptr<PlainStorage::Handle>> PlainStorage::open(std::size_t index, bool create) {
  {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(index); it != open_.end()) {
      // Splicing moves the list node without invalidating iterators, so the one stored in the map
      // stays good.
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return it->second.handle;
    }
  }
  // Opened outside the lock: a folder of many files opens them from
  // several workers at once.
  const std::string path = layout_->Path(index);
  int fd = ::open(path.c_str(), (read_only_ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // Folders are made only after a plain open found nothing. The second open neither truncates
    // nor demands a new file, so when two workers arrive together the later one opens what the
    // first created, contents intact.
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) return Error("create folder " + fs::path(path).parent_path().string() + ": " + ec.message());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    // A null handle is not an error here: Read decides whether a missing file means zeros or a
    // failure.
    if (errno == ENOENT && !create) return std::shared_ptr<Handle>();
    return Error::FromErrno("open " + path, errno);
  }
  // Declared before the lock, so if another worker won the race, this duplicate is closed after
  // the mutex is released.
  auto handle = std::make_shared<Handle>(fd);
  std::lock_guard lock(mu_);
  if (auto it = open_.find(index); it != open_.end()) {
    // Another worker opened it meanwhile: one handle per file.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.handle;
  }
  // With a limit of 2 and the recency list 5, 3, opening file 7 drops 3 and leaves 7, 5. The map
  // entry goes first because the list's last element supplies its key.
  while (open_.size() >= max_open_) {
    open_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(index);
  open_.emplace(index, Cached{handle, lru_.begin()});
  return handle;
}

void PlainStorage::forget(std::size_t index) {
  std::lock_guard lock(mu_);
  auto it = open_.find(index);
  if (it == open_.end()) return;
  lru_.erase(it->second.lru);
  open_.erase(it);
}

Status PlainStorage::Read(std::int64_t start, std::span<char> out) {
  for (const PlainLayout::Run& run : layout_->Runs(start, out.size())) {
    std::span<char> part = out.subspan(run.at, run.length);
    std::size_t got = 0;
    if (run.data) {
      auto handle = open(run.file, false);
      if (!handle.ok()) return handle.error();
      if (*handle) {
        auto n = utils::PreadFull((*handle)->fd, Bytes(part), run.in_file, layout_->Path(run.file));
        if (!n.ok()) return n.error();
        got = *n;
      }
      // If 60 of 100 bytes arrive, an uploader's file gives an error, while a download gets its
      // last 40 bytes zeroed below. Padding and missing download files come through with `got` at
      // 0 and are zeroed whole; a missing uploader's file fails here.
      if (got < part.size() && read_only_) {
        return Error("read " + layout_->Path(run.file) + ": the file is shorter than the torrent says");
      }
    }
    std::memset(part.data() + got, 0, part.size() - got);
  }
  return Ok();
}

Status PlainStorage::Write(std::int64_t start, std::span<const char> data) {
  if (read_only_) return Error::FromErrno("write " + layout_->SavePath(), EROFS);
  for (const PlainLayout::Run& run : layout_->Runs(start, data.size())) {
    if (!run.data) continue;
    auto handle = open(run.file, true);
    if (!handle.ok()) return handle.error();
    BR_TRY(utils::PwriteAll((*handle)->fd, Bytes(data.subspan(run.at, run.length)), run.in_file,
                            layout_->Path(run.file)));
  }
  return Ok();
}

Status PlainStorage::Rename(std::size_t index, const std::string& name) {
  if (index >= layout_->FileCount()) return Error("rename: no file " + std::to_string(index));
  // Both paths are needed, and the layout knows just the current one, so the old path is taken
  // before the layout changes.
  const std::string from = layout_->Path(index);
  forget(index);
  layout_->Rename(index, name);
  const std::string to = layout_->Path(index);
  if (from == to) return Ok();
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is renamed as a link even when its target
  // is gone.
  if (::lstat(from.c_str(), &st) != 0) {
    // Nothing written yet: only the name changes.
    if (errno == ENOENT) return Ok();
    return Error::FromErrno("rename " + from, errno);
  }
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  if (ec) return Error("create folder " + fs::path(to).parent_path().string() + ": " + ec.message());
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved at once, since the calls that follow may overwrite errno.
    const int err = errno;
    layout_->Rename(index, from);
    return Error::FromErrno("rename " + from + " to " + to, err);
  }
  return Ok();
}

Status PlainStorage::Move(const std::string& save_path) {
  Release();
  std::vector<std::string> from;
  // Collected before the layout moves, after which the old paths could no longer be asked for.
  for (std::size_t i = 0; i < layout_->FileCount(); ++i) from.push_back(layout_->Path(i));
  const std::string old_save = layout_->SavePath();
  layout_->Move(save_path);
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (!layout_->Data(i)) continue;
    const std::string to = layout_->Path(i);
    std::error_code ec;
    if (!fs::exists(from[i], ec) || from[i] == to) continue;
    fs::create_directories(fs::path(to).parent_path(), ec);
    if (!ec) fs::rename(from[i], to, ec);
    // A rename cannot cross file systems, so the file is copied instead, and the source is removed
    // only once the copy succeeded.
    if (ec == std::errc::cross_device_link) {
      ec.clear();
      fs::copy_file(from[i], to, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::remove(from[i], ec);
    }
    if (ec) {
      layout_->Move(old_save);
      return Error("move " + from[i] + " to " + to + ": " + ec.message());
    }
  }
  return Ok();
}

Status PlainStorage::Delete() {
  if (read_only_) return Ok();
  Release();
  // The trailing separator keeps "/dl" from matching "/dl2", and keeps the save folder itself off
  // the list of folders to remove.
  const std::string below = (fs::path(layout_->SavePath()).lexically_normal() / "").string();
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < layout_->FileCount(); ++i) {
    if (!layout_->Data(i)) continue;
    const fs::path path = fs::path(layout_->Path(i)).lexically_normal();
    std::error_code ec;
    // Removing a file that does not exist sets no error, so files never written do not stop the
    // deletion.
    fs::remove(path, ec);
    if (ec) return Error("delete " + path.string() + ": " + ec.message());
    // For "/dl/a/b/f" below "/dl/" this collects "/dl/a/b" and "/dl/a", then stops at "/dl".
    for (fs::path dir = path.parent_path(); dir.string().starts_with(below); dir = dir.parent_path()) {
      folders.insert(dir);
    }
  }
  // Deepest first; a folder that still holds something stays.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::error_code ec;
    fs::remove(*it, ec);
  }
  return Ok();
}

void PlainStorage::Release() {
  std::lock_guard lock(mu_);
  // Cleared together under the lock, because map entries hold iterators into the list.
  open_.clear();
  lru_.clear();
}

bool PlainStorage::AnyFileExists() const {
  for (std::size_t i = 0; i < layout_->FileCount(); ++i) {
    struct stat st {};
    if (layout_->Data(i) && ::stat(layout_->Path(i).c_str(), &st) == 0) return true;
  }
  return false;
}

std::size_t PlainStorage::OpenFileCount() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace brindlemo::torrentclient
