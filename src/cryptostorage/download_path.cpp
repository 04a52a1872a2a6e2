/*
 * Finds a free name by probing candidates with lstat one after another. It creates nothing, so the
 * name counts as taken only once the caller has made something there.
 */
#include "cryptostorage/download_path.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "utils/text.h"

namespace brindlemo::cryptostorage {
namespace {

// Taken by anything at all, a dangling link included.
Result<bool> Taken(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only a missing entry means free. Another failure, such as a folder that may not be searched,
  // ends the whole search with its error.
  if (errno == ENOENT) return false;
  return Error::FromErrno("lstat " + path, errno);
}

}  // namespace

Result<std::string> PickFreeDownloadPath(const std::string& dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Error(fmt::format("cryptostorage: unsafe download name {}", Quote(name)));
  }
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  // "archive.tar.gz" -> "archive.tar (1).gz"; a leading dot is no extension.
  const auto dot = name.find_last_of('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  // The plain name comes first, then the numbers 1 to 9999: for a taken "a.txt" the next candidate
  // is "a (1).txt", and for ".profile" it is ".profile (1)".
  for (int k = 0; k < 10000; ++k) {
    std::string candidate = base + (k == 0 ? name : fmt::format("{} ({}){}", stem, k, ext));
    auto taken = Taken(candidate);
    if (!taken.ok()) return taken.error();
    if (!*taken) return candidate;
  }
  return Error(fmt::format("cryptostorage: no free download name for {} in {}", Quote(name), dir));
}

}  // namespace brindlemo::cryptostorage
