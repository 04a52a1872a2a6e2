/*
 * Maps byte ranges of a torrent onto its files and builds the files' paths. The constructor fills
 * two lists that share one index: places and sizes in files_, names in names_. The first never
 * changes afterwards, so Runs reads it without a lock; names and the save path can change, so
 * their readers and writers take mu_. Paths are built on request, so a string handed out earlier
 * does not follow a later Rename or Move.
 */
#include "torrentclient/plain_layout.h"

#include <algorithm>
#include <filesystem>

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

PlainLayout::PlainLayout(const lt::file_storage& files, std::string save_path)
    : piece_length_(files.piece_length()), save_path_(std::move(save_path)) {
  files_.reserve(static_cast<std::size_t>(files.num_files()));
  names_.reserve(static_cast<std::size_t>(files.num_files()));
  for (lt::file_index_t i{0}; i < files.end_file(); ++i) {
    // Padding and links still get an entry, which keeps positions here equal to the engine's file
    // indexes.
    const bool data = !files.pad_file_at(i) && !(files.file_flags(i) & lt::file_storage::flag_symlink);
    files_.push_back(File{files.file_offset(i), files.file_size(i), data});
    names_.push_back(files.file_path(i));
  }
}

std::vector<PlainLayout::Run> PlainLayout::Runs(std::int64_t start, std::size_t length) const {
  std::vector<Run> runs;
  const std::int64_t end = start + static_cast<std::int64_t>(length);
  // From the last file starting at or before `start`.
  auto it = std::upper_bound(files_.begin(), files_.end(), start,
                             [](std::int64_t at, const File& f) { return at < f.offset; });
  // upper_bound gives the first file starting after `start`, so the one holding `start` is just
  // before it.
  if (it != files_.begin()) --it;
  for (; it != files_.end() && it->offset < end; ++it) {
    const std::int64_t lo = std::max(start, it->offset);
    const std::int64_t hi = std::min(end, it->offset + it->size);
    // Skips empty files, whose clipped range has no bytes.
    if (lo >= hi) continue;
    // With files of 100 and 50 bytes, start 90 and length 30 give 10 bytes at 90 in the first
    // file, then 20 at 0 in the second, with `at` 0 and 10.
    runs.push_back(Run{static_cast<std::size_t>(it - files_.begin()), lo - it->offset,
                       static_cast<std::size_t>(lo - start), static_cast<std::size_t>(hi - lo), it->data});
  }
  return runs;
}

// The caller holds mu_ and passes a valid index.
std::string PlainLayout::pathLocked(std::size_t index) const {
  const std::filesystem::path name(names_[index]);
  return name.is_absolute() ? name.string() : (std::filesystem::path(save_path_) / name).string();
}

std::string PlainLayout::Path(std::size_t index) const {
  std::lock_guard lock(mu_);
  return pathLocked(index);
}

std::vector<std::string> PlainLayout::Paths(const std::vector<std::size_t>& indexes) const {
  // One lock for the whole list, so a Move cannot leave it with paths under two folders.
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  paths.reserve(indexes.size());
  for (std::size_t i : indexes) paths.push_back(pathLocked(i));
  return paths;
}

std::string PlainLayout::SavePath() const {
  std::lock_guard lock(mu_);
  return save_path_;
}

void PlainLayout::Rename(std::size_t index, const std::string& name) {
  std::lock_guard lock(mu_);
  if (index < names_.size()) names_[index] = name;
}

void PlainLayout::Move(const std::string& save_path) {
  std::lock_guard lock(mu_);
  save_path_ = save_path;
}

}  // namespace brindlemo::torrentclient
