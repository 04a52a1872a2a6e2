/*
 * Creates a folder path from the top down, each level making sure of its parent by recursion
 * first.
 */
#include "cryptostorage/fs_util.h"

#include <sys/stat.h>

#include <filesystem>

namespace brindlemo::cryptostorage {

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir " + dir, ENOTDIR);
  }
  std::filesystem::path p(dir);
  if (p.has_parent_path() && p.parent_path() != p) BR_TRY(MakeDirs(p.parent_path().string(), mode));
  // EEXIST is fine because another thread may create the folder between the stat above and this
  // call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Error::FromErrno("mkdir " + dir, errno);
  return Ok();
}

}  // namespace brindlemo::cryptostorage
