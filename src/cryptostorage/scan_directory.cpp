/*
 * Turns a folder tree into the list of its regular files and the manifest for them. Walk gathers
 * relative names, sizes and types by recursion; ScanDirectory orders them, has the manifest built
 * and adds up the totals. The sizes are those lstat gave during the walk.
 */
#include "cryptostorage/scan_directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "cryptostorage/mime_types.h"

namespace brindlemo::cryptostorage {
namespace {

struct fileRef {
  std::string name;
  std::int64_t size;
  std::string type;
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Walks `path` (relative name `rel`), folders in lexical order, without
// following links.
Status Walk(const std::string& path, const std::string& rel, std::vector<fileRef>& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno("lstat " + path, errno);
  if (S_ISREG(st.st_mode)) {
    // The relative name is empty only for the starting path, so a scan started on a plain file
    // collects nothing and ends in the "no regular files" error.
    if (!rel.empty()) out.push_back({rel, static_cast<std::int64_t>(st.st_size), MimeTypeForName(rel)});
    return Ok();
  }
  if (!S_ISDIR(st.st_mode)) return Ok();  // links and special files are skipped
  std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  if (!d) return Error::FromErrno("open " + path, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore zeroed before each call.
  errno = 0;
  while (dirent* ent = ::readdir(d.get())) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  if (errno != 0) return Error::FromErrno("readdir " + path, errno);
  // Closed before descending, so a deep tree does not hold one descriptor per level.
  d.reset();
  // This orders one folder only. With "a/x" and "a.txt" the walk gives "a/x" first, but "." sorts
  // before "/", so ScanDirectory has to sort the full names again.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    BR_TRY(Walk(path + "/" + n, rel.empty() ? n : rel + "/" + n, out));
  }
  return Ok();
}

}  // namespace

Result<DirScan> ScanDirectory(const std::string& dir) {
  std::vector<fileRef> refs;
  auto walked = Walk(dir, "", refs);
  if (!walked.ok()) return Wrap(fmt::format("cryptostorage: walking {}", dir), walked.error());
  if (refs.empty()) return Error(fmt::format("cryptostorage: directory {} has no regular files to pack", dir));
  // std::string compares as unsigned bytes, which is the byte-wise order.
  std::sort(refs.begin(), refs.end(), [](const fileRef& a, const fileRef& b) { return a.name < b.name; });
  std::vector<e2ee::ManifestEntry> entries;
  entries.reserve(refs.size());
  std::int64_t total = 0;
  for (const fileRef& r : refs) {
    entries.push_back({r.name, r.type, 0, r.size});
    total += r.size;
  }
  auto built = e2ee::BuildDirectoryManifest(std::move(entries));
  if (!built.ok()) return built.error();
  DirScan scan;
  scan.Dir = dir;
  scan.ManifestBytes = std::move(built->first);
  scan.Entries = std::move(built->second);
  scan.ManifestLen = static_cast<std::int64_t>(scan.ManifestBytes.size());
  scan.FileCount = static_cast<std::int64_t>(scan.Entries.size());
  scan.FilesSize = total;
  scan.PackedSize = scan.ManifestLen + total;
  return scan;
}

}  // namespace brindlemo::cryptostorage
