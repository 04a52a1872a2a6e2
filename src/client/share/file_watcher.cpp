#include "client/share/file_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "client/share/share_info.h"
#include "torrentclient/engine.h"
#include "utils/fail.h"
#include "utils/files.h"

namespace brindlemo::client {

namespace {

constexpr unsigned kOwnerWrite = 0200;

// The share's files on disk: the file itself, or every regular file below
// the folder. Links are neither followed nor watched.
std::vector<std::string> WatchedFiles(const std::string& path, bool isDirectory) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  if (!isDirectory) {
    out.push_back(path);
    return out;
  }
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (std::filesystem::is_regular_file(it->symlink_status(sec))) out.push_back(it->path().string());
  }
  return out;
}

// The file's status, without following a link; none for anything but a
// regular file (a file replaced by a link is not the file that was watched).
std::optional<struct stat> RegularFileStatus(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// Sets the permission bits of the regular file at `path`, never through a
// link: the path is opened without following one (and without needing read
// access) and the opened file itself is changed, so a link swapped in after
// the look-up is refused too.
Status RestorePermissions(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::Errno(errno);
  struct stat st {};
  Status out = Ok();
  if (::fstat(fd, &st) != 0) {
    out = Error::Errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out = Error("not a regular file");
  } else if (::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), mode & 07777) != 0) {
    out = Error::Errno(errno);
  }
  ::close(fd);
  return out;
}

bool PathDoesNotExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string PermissionText(unsigned mode) {
  std::string out = S_ISDIR(mode) ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? rwx[i] : '-';
  return out;
}

Status EngineDataCheck(const std::shared_ptr<Context>& ctx, torrentclient::Torrent& torrent) {
  if (ctx->IsDone()) return ctx->Err().value_or(Context::CanceledError());
  auto checked = torrent.VerifyData();
  switch (WaitAny({checked.get(), &ctx->Done(), &torrent.Closed()})) {
    case 0:
      return Ok();
    case 1:
      return ctx->Err().value_or(Context::CanceledError());
    default:
      return checked->HasFired() ? Status(Ok()) : Status(Error("torrent closed during the data check"));
  }
}

bool mayVerifyOnFileChange(const ShareInfo& share) {
  if (!share.GetTorrent()) return false;
  return share.IsUploader() || share.IsComplete();
}

bool IsMissing(const ShareInfo& share) {
  if (!share.IsUploader()) return false;
  std::string path = share.GetFilePath();
  return !path.empty() && PathDoesNotExist(path);
}

bool IsModified(const ShareInfo& share) {
  return share.IsUploader() && !share.IsHashingPieces() && share.Left() > 0 && !IsMissing(share);
}

bool HasModification(const ShareInfo& share) { return IsMissing(share) || IsModified(share); }

FileWatchers::FileWatchers(utils::Entry log, Clock& clock, DataCheckFunc check)
    : log_(log), clock_(clock), check_(std::move(check)), tasks_(log) {}

FileWatchers::~FileWatchers() = default;

void FileWatchers::StartFileWatcher(const std::shared_ptr<ShareInfo>& share, std::shared_ptr<Context> ctx) {
  tasks_.Go([this, share, ctx] { watch(share, ctx); });
}

void FileWatchers::watch(const std::shared_ptr<ShareInfo>& share, const std::shared_ptr<Context>& ctx) {
  Notification& done = ctx->Done();
  auto onTorrent = share->OnTorrent();
  if (WaitAny({onTorrent.get(), &done, &tasks_.Stopping()}) != 0) return;
  auto torrent = share->GetTorrent();
  if (!torrent) return;
  if (WaitAny({&torrent->GotInfo(), &done, &tasks_.Stopping()}) != 0) return;
  auto log = share->Log();
  std::string filePath = share->GetFilePath();
  log.Debug("Torrent got info, starting file watcher " + filePath);

  bool isDirectory = false;
  share->ReadFields([&](const ShareFields& f) { isDirectory = f.IsDirectory; });
  // Only files that could be examined now are watched for their permissions.
  std::map<std::string, unsigned> original;
  for (const auto& file : WatchedFiles(filePath, isDirectory)) {
    auto st = RegularFileStatus(file);
    if (!st) continue;
    original[file] = st->st_mode;
    log.Debugf("Captured original permissions for {}: {}", file, PermissionText(st->st_mode));
  }

  bool timeFailureReported = false;
  // Runs on this task and is waited for: one check at a time, ended by the
  // share's stop.
  auto runCheck = [&] {
    auto t = share->GetTorrent();
    if (!t) return;
    utils::LogIfError(check_(ctx, *t));
  };
  for (;;) {
    for (const auto& [file, mode] : original) {
      auto st = RegularFileStatus(file);
      if (!st) continue;  // looked at again next pass
      if ((mode & kOwnerWrite) == 0 || (st->st_mode & kOwnerWrite) != 0) continue;
      log.Warnf("File {} has been made read-only, restoring original permissions", file);
      if (auto restored = RestorePermissions(file, mode); !restored.ok()) {
        log.Errorf("Failed to restore permissions for {}: {}", file, restored.error().Text());
      } else {
        log.Debugf("Restored permissions for {} to {}", file, PermissionText(mode));
      }
    }

    auto modified = utils::GetLastModificationTime(share->GetFilePath());
    if (!modified.ok()) {
      // Reported once: a source that stays gone would otherwise fill the log.
      if (!timeFailureReported) {
        timeFailureReported = true;
        log.Warnf("Could not get last modified time: {}", modified.error().Text());
        if (mayVerifyOnFileChange(*share)) runCheck();
      }
    } else {
      auto last = share->GetLastModified();
      // Until the share may be checked, LastModified stays as it is, so the
      // check runs once it may.
      if ((!last || *last != *modified) && mayVerifyOnFileChange(*share)) {
        log.Debug("Verifying data");
        runCheck();
        share->SetLastModified(*modified);
      }
    }

    auto timer = clock_.After(kFileWatchPeriod);
    if (WaitAny({timer.get(), &done, &tasks_.Stopping()}) != 0) {
      timer->Stop();
      return;
    }
  }
}

}  // namespace brindlemo::client
