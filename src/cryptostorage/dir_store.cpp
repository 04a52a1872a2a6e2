#include "cryptostorage/dir_store.h"
#include "utils/positional_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "cryptostorage/fs_util.h"
#include "utils/file_batch.h"
#include "utils/text.h"

namespace brindlemo::cryptostorage {

namespace fs = std::filesystem;

Result<std::string> safeJoin(const std::string& base, const std::string& name) {
  // A NUL would cut the path short where the system reads it ("..\0x"
  // opens ".."), and no file name of a shared folder holds control
  // characters; such a manifest was made to do harm.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Error(fmt::format("cryptostorage: refusing control character in manifest name: {}", Quote(name)));
  }
  // Names use "/" between folders, which is also this system's separator.
  const fs::path rel(name);
  if (rel.is_absolute() || rel.has_root_directory()) {
    return Error(fmt::format("cryptostorage: refusing absolute path in manifest: {}", Quote(name)));
  }
  const fs::path base_clean = fs::path(base).lexically_normal();
  const fs::path joined = (base_clean / rel).lexically_normal();
  const fs::path back = joined.lexically_relative(base_clean);
  const std::string back_text = back.string();
  if (back.empty() || back_text == "." || back_text == ".." || back_text.starts_with("../")) {
    return Error(fmt::format("cryptostorage: manifest entry escapes destination: {}", Quote(name)));
  }
  return joined.string();
}

DirStore::DirStore(std::string base_dir, bool read_only, bool create_on_learn, DirStoreLimits limits)
    : baseDir_(fs::path(base_dir).lexically_normal().string()),
      createOnLearn_(create_on_learn),
      readOnly_(read_only),
      limits_(limits) {}

DirStore::~DirStore() {
  window_.Stop();
  for (auto& [name, f] : files_) ::close(f.fd);
}

void DirStore::OnManifestLearned(ManifestCallback cb) {
  std::lock_guard lock(mu_);
  onLearn_ = std::move(cb);
}

bool DirStore::Learned() {
  std::lock_guard lock(mu_);
  return learned_;
}

std::size_t DirStore::OpenFileCount() {
  std::lock_guard lock(mu_);
  return files_.size();
}

std::size_t DirStore::HeldInMemory() {
  std::lock_guard lock(mu_);
  return head_.size();
}

void DirStore::closeFileLocked(std::unordered_map<std::string, OpenFile>::iterator it) {
  if (::close(it->second.fd) != 0 && !evictCloseErr_) {
    evictCloseErr_ = Error::FromErrno("close " + it->first, errno);
  }
  lru_.erase(it->second.lru);
  files_.erase(it);
}

Result<int> DirStore::fileHandle(const std::string& name) {
  if (auto it = files_.find(name); it != files_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.fd;
  }
  auto path = safeJoin(baseDir_, name);
  if (!path.ok()) return path.error();
  int fd;
  if (readOnly_) {
    fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    // A fresh download folder holds no links; never write through one. The
    // files were made when the manifest was learned: only one removed since
    // then needs its folders again.
    fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      BR_TRY(MakeDirs(fs::path(*path).parent_path().string(), 0750));
      fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
  }
  if (fd < 0) return Error::FromErrno("open " + *path, errno);
  while (!files_.empty() && files_.size() >= std::max<std::size_t>(1, limits_.max_open_files)) {
    closeFileLocked(files_.find(lru_.back()));
  }
  lru_.push_front(name);
  files_.emplace(name, OpenFile{fd, lru_.begin()});
  return fd;
}

Status DirStore::buildSegments(std::int64_t manifest_len, const std::vector<ManifestEntry>& entries) {
  std::vector<dirSegment> segs;
  segs.reserve(entries.size() + 1);
  segs.push_back({0, manifest_len, ""});
  for (const ManifestEntry& e : entries) {
    if (e.Offset < 0 || e.Length < 0 || e.Offset > INT64_MAX - e.Length) {
      return Error(fmt::format("cryptostorage: manifest entry {} has offset {} and length {} out of range",
                               Quote(e.Name), e.Offset, e.Length));
    }
    segs.push_back({e.Offset, e.Offset + e.Length, e.Name});
  }
  std::stable_sort(segs.begin(), segs.end(), [](const dirSegment& a, const dirSegment& b) { return a.start < b.start; });
  manifestLen_ = manifest_len;
  segments_ = std::move(segs);
  if (createOnLearn_) BR_TRY(createFiles(entries));
  // Learned only once every file exists: a store whose files cannot be made
  // is broken, and must not read as one that knows its manifest.
  learned_ = true;
  return Ok();
}

Status DirStore::createFiles(const std::vector<ManifestEntry>& entries) {
  // Each folder is made once (neighbours in name order share theirs), then
  // the files on several threads: a folder of thousands of small files
  // would otherwise wait on one creation after the other.
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  std::unordered_set<std::string> made;
  for (const ManifestEntry& e : entries) {
    auto path = safeJoin(baseDir_, e.Name);
    if (!path.ok()) return path.error();
    std::string dir = fs::path(*path).parent_path().string();
    if (!made.contains(dir)) {
      BR_TRY(MakeDirs(dir, 0750));
      made.insert(std::move(dir));
    }
    paths.push_back(std::move(*path));
  }
  return utils::CreateFiles(paths);
}

template <class F>
Status DirStore::forEachOverlap(std::int64_t offset, std::size_t length, F&& action) {
  const std::int64_t end = offset + static_cast<std::int64_t>(length);
  // Segments are sorted by start: begin at the last one starting at or
  // before `offset`, and earlier ones that still reach past it.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), offset,
                             [](std::int64_t v, const dirSegment& s) { return v < s.start; });
  if (it != segments_.begin()) --it;
  while (it != segments_.begin() && std::prev(it)->end > offset) --it;
  for (; it != segments_.end(); ++it) {
    const dirSegment& seg = *it;
    if (seg.start >= end) break;
    const std::int64_t lo = std::max(offset, seg.start);
    const std::int64_t hi = std::min(end, seg.end);
    if (lo >= hi) continue;
    BR_TRY(action(seg, lo - seg.start, static_cast<std::size_t>(lo - offset), static_cast<std::size_t>(hi - lo)));
  }
  return Ok();
}

Result<std::size_t> DirStore::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) {
  std::lock_guard lock(mu_);
  if (!learned_) return Error("cryptostorage: dir store read before manifest learned");
  auto st = forEachOverlap(offset, buf.size(), [&](const dirSegment& seg, std::int64_t in_seg, std::size_t at,
                                                   std::size_t n) -> Status {
    if (seg.name.empty()) {
      const std::size_t have = manifest_.size() > static_cast<std::size_t>(in_seg)
                                   ? std::min(n, manifest_.size() - static_cast<std::size_t>(in_seg))
                                   : 0;
      if (have > 0) std::copy_n(manifest_.begin() + in_seg, have, buf.begin() + at);
      return Ok();
    }
    auto fd = fileHandle(seg.name);
    if (!fd.ok()) return fd.error();
    // A file shorter than listed leaves the rest of the range as it was.
    auto got = utils::PreadFull(*fd, buf.subspan(at, n), in_seg, seg.name);
    if (!got.ok()) return got.error();
    return Ok();
  });
  if (!st.ok()) return st.error();
  return buf.size();
}

Status DirStore::writeLearnedLocked(ByteView data, std::int64_t offset) {
  return forEachOverlap(offset, data.size(), [&](const dirSegment& seg, std::int64_t in_seg, std::size_t at,
                                                 std::size_t n) -> Status {
    if (seg.name.empty()) return Ok();
    auto fd = fileHandle(seg.name);
    if (!fd.ok()) return fd.error();
    BR_TRY(utils::PwriteAll(*fd, data.subspan(at, n), in_seg, seg.name));
    utils::StartWriteback(*fd, in_seg, n);
    written_.insert(seg.name);
    return Ok();
  });
}

Result<bool> DirStore::holdLocked(ByteView data, std::int64_t offset) {
  if (!spill_) {
    auto created = SpillFile::Create();
    if (!created.ok()) return created.error();
    spill_ = std::move(*created);
  }
  BR_TRY(spill_->WriteAt(data, offset));
  auto [it, inserted] = held_.try_emplace(offset, 0);
  heldBytes_ -= it->second;
  it->second = data.size();
  heldBytes_ += data.size();

  // The head: the stream from offset 0, as far as the manifest needs it.
  const auto end = offset + static_cast<std::int64_t>(data.size());
  const auto head_end = static_cast<std::int64_t>(head_.size());
  if (offset < head_end) {
    std::copy_n(data.begin(), std::min(end, head_end) - offset, head_.begin() + offset);
  }
  if (offset > head_end || end <= head_end) return false;
  head_.insert(head_.end(), data.begin() + (head_end - offset), data.end());
  return true;
}

Result<bool> DirStore::extendHeadLocked() {
  const auto at = static_cast<std::int64_t>(head_.size());
  auto next = held_.upper_bound(at);
  if (next == held_.begin()) return false;
  --next;
  const std::int64_t next_end = next->first + static_cast<std::int64_t>(next->second);
  if (next_end <= at) return false;
  head_.resize(static_cast<std::size_t>(next_end));
  if (Status read = spill_->ReadInto(std::span(head_).subspan(static_cast<std::size_t>(at)), at); !read.ok()) {
    head_.resize(static_cast<std::size_t>(at));
    return read.error();
  }
  return true;
}

Status DirStore::tryLearn() {
  for (;;) {
    if (head_.empty()) return Ok();
    e2ee::ManifestPrefix prefix = e2ee::DecodeManifestPrefix(head_);
    switch (prefix.state) {
      case e2ee::ManifestPrefix::State::kInvalid:
        return Error("cryptostorage: folder manifest at the start of the stream is invalid: " + prefix.problem);
      case e2ee::ManifestPrefix::State::kIncomplete: {
        if (head_.size() > limits_.max_manifest_bytes) {
          return Error(fmt::format("cryptostorage: folder manifest still incomplete after {} bytes", head_.size()));
        }
        // Held writes that continue the head join it one at a time, only
        // as far as the manifest reaches.
        auto extended = extendHeadLocked();
        if (!extended.ok()) return extended.error();
        if (!*extended) return Ok();
        continue;
      }
      case e2ee::ManifestPrefix::State::kComplete:
        break;
    }
    manifest_.assign(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(prefix.length));
    BR_TRY(buildSegments(static_cast<std::int64_t>(prefix.length), prefix.entries));
    if (onLearn_) onLearn_(Bytes(manifest_), std::vector<ManifestEntry>(prefix.entries));
    return Ok();
  }
}

Result<std::size_t> DirStore::replayHeldLocked() {
  // One held range in memory at a time, whatever the folder's size.
  std::size_t placed = 0;
  for (const auto& [off, len] : held_) {
    Bytes from_spill;
    ByteView bytes;
    if (off + static_cast<std::int64_t>(len) <= static_cast<std::int64_t>(head_.size())) {
      bytes = ByteView(head_).subspan(static_cast<std::size_t>(off), len);
    } else {
      from_spill.resize(len);
      BR_TRY(spill_->ReadInto(from_spill, off));
      bytes = from_spill;
    }
    BR_TRY(writeLearnedLocked(bytes, off));
    placed += len;
  }
  dropHeldLocked();
  return placed;
}

void DirStore::dropHeldLocked() {
  held_.clear();
  heldBytes_ = 0;
  Bytes().swap(head_);
  spill_.reset();  // deletes the file
}

Result<std::size_t> DirStore::WriteAt(ByteView data, std::int64_t offset) {
  Result<std::size_t> placed = std::size_t{0};
  std::vector<std::function<void()>> records;  // given while their bytes were held
  {
    std::lock_guard lock(mu_);
    placed = writeLocked(data, offset);
    if (!placed.ok()) return placed.error();
    // Counted before the lock goes: a record given once these bytes are
    // placed finds them unflushed.
    window_.Add(*placed);
    if (learned_) records = std::exchange(unplacedRecords_, {});
  }
  // Their bytes are placed and counted now: the next flush covers them.
  for (auto& record : records) window_.AfterFlush(std::move(record));
  // Waits while the flushes are two windows behind.
  BR_TRY(window_.Wrote(0));
  return data.size();
}

Result<std::size_t> DirStore::writeLocked(ByteView data, std::int64_t offset) {
  if (readOnly_) return Error("cryptostorage: dir store is read-only");
  if (broken_) return *broken_;
  if (learned_) {
    BR_TRY(writeLearnedLocked(data, offset));
    return data.size();
  }
  auto grew = holdLocked(data, offset);
  if (!grew.ok()) return grew.error();  // the spill file failed: the write may come again
  // Only a longer head can hold a manifest that the last one did not.
  Status learned = *grew ? tryLearn() : Ok();
  if (learned.ok() && !learned_ && heldBytes_ > limits_.max_held_bytes) {
    learned = Error(fmt::format("cryptostorage: folder manifest still unknown with {} bytes held", heldBytes_));
  }
  if (!learned.ok()) {
    // Nothing held can ever be placed: free it and refuse what follows.
    broken_ = learned.error();
    dropHeldLocked();
    return learned.error();
  }
  if (!learned_) return std::size_t{0};
  return replayHeldLocked();
}

Result<std::vector<std::string>> DirStore::pathsLocked(const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) {
    auto path = safeJoin(baseDir_, name);
    if (!path.ok()) return path.error();
    paths.push_back(std::move(*path));
  }
  return paths;
}

void DirStore::AfterFlush(std::function<void()> record) {
  {
    std::lock_guard lock(mu_);
    if (!learned_) {
      if (!broken_) unplacedRecords_.push_back(std::move(record));
      return;
    }
  }
  // Outside the lock: the window may flush on this thread, and a flush
  // takes the lock.
  window_.AfterFlush(std::move(record));
}

Status DirStore::syncWritten() {
  // Each file is flushed through a descriptor of its own, without the
  // lock, so reads and writes go on meanwhile.
  Result<std::vector<std::string>> paths = std::vector<std::string>{};
  {
    std::lock_guard lock(mu_);
    paths = pathsLocked(std::vector<std::string>(written_.begin(), written_.end()));
    written_.clear();
  }
  if (!paths.ok()) return paths.error();
  return utils::SyncFiles(*paths);
}

Status DirStore::Sync() {
  {
    std::lock_guard lock(mu_);
    if (broken_) return *broken_;
    if (!learned_) {
      return Error(fmt::format("cryptostorage: folder manifest never completed ({} bytes of the stream held)",
                               heldBytes_));
    }
    if (readOnly_) return Ok();
  }
  // Every file written since the last flush, as the window flushes them:
  // the files written before it were flushed then.
  return window_.Flush();
}

Status DirStore::Close() {
  // A download stopped midway keeps the records of the pieces it wrote.
  (void)window_.FlushRecords();
  window_.Stop();
  std::lock_guard lock(mu_);
  std::optional<Error> first = std::move(evictCloseErr_);
  evictCloseErr_.reset();
  for (auto& [name, f] : files_) {
    if (::close(f.fd) != 0 && !first) first = Error::FromErrno("close " + name, errno);
  }
  files_.clear();
  lru_.clear();
  if (first) return *first;
  return Ok();
}

Result<std::shared_ptr<DirStore>> NewDirStoreForSeed(const std::string& base_dir, ByteView manifest,
                                                     const std::vector<ManifestEntry>& entries, DirStoreLimits limits) {
  auto store = std::make_shared<DirStore>(base_dir, /*read_only=*/true, /*create_on_learn=*/false, limits);
  store->manifest_.assign(manifest.begin(), manifest.end());
  // Opens nothing; fails only on an entry with a negative offset or length.
  BR_TRY(store->buildSegments(static_cast<std::int64_t>(manifest.size()), entries));
  return store;
}

Result<std::shared_ptr<DirStore>> NewDirStoreForDownload(const std::string& base_dir, DirStoreLimits limits) {
  return std::make_shared<DirStore>(base_dir, /*read_only=*/false, /*create_on_learn=*/true, limits);
}

Result<std::shared_ptr<DirStore>> NewDirStoreForDownload(const std::string& base_dir, ByteView manifest,
                                                         const std::vector<ManifestEntry>& entries,
                                                         DirStoreLimits limits) {
  auto store = std::make_shared<DirStore>(base_dir, /*read_only=*/false, /*create_on_learn=*/true, limits);
  store->manifest_.assign(manifest.begin(), manifest.end());
  BR_TRY(store->buildSegments(static_cast<std::int64_t>(manifest.size()), entries));
  return store;
}

}  // namespace brindlemo::cryptostorage
