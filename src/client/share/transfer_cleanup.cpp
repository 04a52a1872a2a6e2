/*
 * Removes what a cancelled transfer leaves on disk and in the databases, while keeping data the
 * user or another share still needs. CancelShare drives it: it stops the share, waits for the
 * engine to let go of the torrent, checks whether other shares use the same torrent or payload,
 * and then hands over to TransferCleaner. The cleaner deletes the payload, the cached progress,
 * the piece completion records and the metainfo file, in that order. The path helpers decide what
 * may be deleted, comparing cleaned text or, where links matter, resolved paths. The share's
 * database row goes last, after the cleanup has succeeded.
 */
#include "client/share/transfer_cleanup.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <libtorrent/bdecode.hpp>

#include "client/share/share_db_model.h"
#include "client/share/share_info.h"
#include "client/share/torrent_loading.h"
#include "client/store/storage_layout.h"
#include "torrentclient/engine.h"
#include "torrentclient/sqlite_piece_completion.h"
#include "utils/misc.h"
#include "utils/text.h"

namespace brindlemo::client {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// lstat (follow = false) or stat; the errno of a failure.
int StatPath(const std::string& path, bool follow, struct stat* st) {
  int rc = follow ? ::stat(path.c_str(), st) : ::lstat(path.c_str(), st);
  return rc == 0 ? 0 : errno;
}

// Follows every link with realpath, so all parts of the path must exist. A missing path or a link
// with a missing target fails with ENOENT, which callers have to tell apart from real errors.
Result<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Error::Errno(errno);
  return std::string(buf);
}

// The relative path from a folder to a path, both cleaned; none when it
// cannot be formed (one absolute, the other not).
std::optional<std::string> RelPath(const std::string& folder, const std::string& path) {
  // Works on text alone and never reads the disk. From "/dl", the path "/dl/set/a" gives "set/a",
  // "/dl" itself gives "." and "/other" gives "../other".
  fs::path f(CleanPath(folder)), p(CleanPath(path));
  if (f.is_absolute() != p.is_absolute()) return std::nullopt;
  auto rel = p.lexically_relative(f);
  // An empty result means no relative path can be formed, for example from the folder ".." to "y",
  // since the name of the folder to come back through is unknown.
  if (rel.empty()) return std::nullopt;
  return CleanPath(rel.string());
}

// As PathWithin, but the folder itself does not count. The deletion rules use this so that a root
// such as the download folder is never taken for a payload inside it.
bool StrictlyWithin(const std::string& folder, const std::string& path) {
  auto rel = RelPath(folder, path);
  return rel && PathWithin(folder, path) && *rel != ".";
}

// Two empty hashes do not match; otherwise all shares still without a torrent would count as
// sharing one.
bool SameInfoHashText(const std::string& a, const std::string& b) { return !a.empty() && a == b; }

std::vector<std::shared_ptr<ShareInfo>> RecordedShares(const CancelShareDeps& deps) {
  std::vector<std::shared_ptr<ShareInfo>> out;
  if (!deps.DB) return out;
  auto rows = deps.DB->GetAllShares();
  if (!rows.ok()) return out;
  for (const auto& row : *rows) {
    // A row that cannot be turned into a record is skipped, so the list may be shorter than the
    // table.
    if (auto s = DBModelToShareInfo(deps.RowEnv, row)) out.push_back(std::move(s));
  }
  return out;
}

// A file that is already gone counts as removed, so a cleanup that failed halfway can be run
// again. A link is removed itself, not its target.
Status RemoveFile(const std::string& path, const char* context) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Wrap(context, Error::FromCode(ec.message(), ec));
  return Ok();
}

}  // namespace

// ---- Path rules ----

std::string CleanPath(const std::string& path) {
  // Resolves "." and ".." as text without looking at links: "/dl/x/../set/" becomes "/dl/set".
  // Trailing slashes are dropped so that two spellings of one folder compare equal, but a lone "/"
  // is kept.
  if (path.empty()) return ".";
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  return s;
}

// True for the folder itself and for everything below it, by text only. The test looks for ".."
// alone or a leading "../", not just two dots, so a file named "..a" in the folder still counts as
// inside.
bool PathWithin(const std::string& folder, const std::string& path) {
  auto rel = RelPath(folder, path);
  if (!rel) return false;
  return *rel != ".." && rel->rfind("../", 0) != 0;
}

// Returns the cleaned path, or an error for an empty or relative path or the filesystem root. The
// root test runs after cleaning, so "/a/.." is refused too: it cleans to "/", which is its own
// parent.
Result<std::string> safePayloadDeletionPath(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return Error(fmt::format("refusing non-absolute transfer payload path {}", Quote(path)));
  }
  std::string cleaned = CleanPath(path);
  if (fs::path(cleaned).parent_path().string() == cleaned) {
    return Error(fmt::format("refusing filesystem root as transfer payload path {}", Quote(path)));
  }
  return cleaned;
}

// Tells whether an existing path lies strictly below root once links on both sides are resolved.
// An empty root, a missing root and a missing path all give "not inside" rather than an error. A
// link whose target is gone passes the lstat but fails to resolve, so it comes back as an error
// that removeTransferPayload handles itself.
Result<RelativeToRoot> existingPathRelativeToRoot(const std::string& root, const std::string& path) {
  RelativeToRoot out;
  if (root.empty()) return out;
  struct stat st {};
  if (int err = StatPath(path, false, &st)) {
    if (err == ENOENT) return out;
    return Wrap("checking transfer payload", Error::Errno(err));
  }
  auto resolvedRoot = Resolve(root);
  if (!resolvedRoot.ok()) {
    if (IsNotExist(resolvedRoot.error())) return out;
    return Wrap("resolving transfer root symlinks", resolvedRoot.error());
  }
  auto resolvedPath = Resolve(path);
  if (!resolvedPath.ok()) return Wrap("resolving payload symlinks", resolvedPath.error());
  if (StrictlyWithin(*resolvedRoot, *resolvedPath)) {
    out.inside = true;
    out.rel = *RelPath(*resolvedRoot, *resolvedPath);
  }
  return out;
}

// Accepts exactly 40 hex digits in either case. The hash becomes part of a file name in
// CleanupTransferData, and this check keeps slashes and dots out of it.
Status validateInfoHash(const std::string& text) {
  bool ok = text.size() == 40;
  for (char c : text) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
  if (!ok) return Error(fmt::format("invalid torrent info hash {}", Quote(text)));
  return Ok();
}

Result<std::string> appDataPath(const std::string& dataDir, const std::vector<std::string>& parts) {
  if (dataDir.empty()) return Error("app data directory is empty");
  std::error_code ec;
  fs::path abs = fs::absolute(dataDir, ec);
  if (ec) return Wrap("resolving app data directory", Error::FromCode(ec.message(), ec));
  std::string folder = CleanPath(abs.string());
  // Joined as text and then cleaned: a part that is itself absolute stays
  // below the folder instead of replacing it.
  std::string joined = folder;
  for (const auto& p : parts) joined += "/" + p;
  std::string out = CleanPath(joined);
  // Cleaning has already applied any "..", so the check sees the final place: with the folder
  // "/data", the parts "..", "x" give "/x" and are refused.
  if (!PathWithin(folder, out)) return Error("refusing path outside app data directory: " + out);
  return out;
}

// Each piece has a 20-byte SHA-1 hash in the "pieces" string, so 60 bytes mean 3 pieces. A
// dictionary without that string gives 0, not an error.
Result<int> pieceCountOfMetaInfo(const std::string& bencoded) {
  auto parsed = ParseMetaInfo(bencoded);
  if (!parsed.ok()) return parsed.error();
  lt::error_code ec;
  // The decoded node points into InfoBytes instead of copying it, so `parsed` must live as long as
  // `info` is read.
  lt::bdecode_node info = lt::bdecode(
      lt::span<char const>(parsed->InfoBytes.data(), static_cast<std::ptrdiff_t>(parsed->InfoBytes.size())), ec);
  if (ec) return Error("bdecode: " + ec.message());
  if (info.type() != lt::bdecode_node::dict_t) return Error("info is not a dictionary");
  auto pieces = info.dict_find_string_value("pieces");
  if (pieces.size() % 20 != 0) return Error("pieces length is not a multiple of 20");
  return static_cast<int>(pieces.size() / 20);
}

Status removeSqlitePieceCompletion(const std::string& databasePath, const std::string& infoHash) {
  sqlite3* db = nullptr;
  // Opened without the create flag, so a missing database is an error and no empty file is left
  // behind.
  int rc = sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message has to be read from
    // it before it is closed, and it must be closed on this path as well.
    Error e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return Wrap("opening piece completion database", e);
  }
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "DELETE FROM piece_completion WHERE lower(infohash) = ?", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    std::string lower = Lower(infoHash);
    sqlite3_bind_text(stmt, 1, lower.c_str(), static_cast<int>(lower.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(stmt);
    // A finished DELETE reports SQLITE_DONE, also when no row matched, so a torrent without rows
    // is a success.
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  Status out = Ok();
  // The message belongs to the connection's latest call, so it is taken before finalize and close.
  if (rc != SQLITE_OK) out = Wrap("deleting piece completion rows", Error(sqlite3_errmsg(db)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Judges by what is on disk: the payload must be of the recorded kind, have no ".part" file and
// match the recorded size exactly. A missing payload is simply not complete; other failures to
// read it are errors, so the caller does not delete on a guess.
Result<bool> payloadLooksLikeCompletedDownload(const ShareInfo& share, const std::string& path) {
  struct stat st {};
  if (int err = StatPath(path, true, &st)) {
    if (err == ENOENT) return false;
    return Wrap("checking transfer payload", Error::Errno(err));
  }
  ShareMeta m = share.Meta();
  if (m.IsDirectory) {
    if (!S_ISDIR(st.st_mode)) return false;
    int64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Links are not followed: a link to a folder is not descended into and adds only its own
      // size to the total.
      std::error_code sec;
      auto status = it->symlink_status(sec);
      if (sec) return Wrap("checking directory payload", Error::FromCode(sec.message(), sec));
      if (fs::is_directory(status)) continue;
      std::string name = it->path().filename().string();
      if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0) return false;
      struct stat est {};
      if (int err = StatPath(it->path().string(), false, &est)) {
        return Wrap("checking directory payload", Error::Errno(err));
      }
      total += est.st_size;
    }
    if (ec) return Wrap("checking directory payload", Error::FromCode(ec.message(), ec));
    // The sizes of all files must add up to the share's size: files of 300 and 700 bytes match a
    // share of 1000, while one missing or short file makes the folder incomplete.
    return total == m.FileSize;
  }
  if (S_ISDIR(st.st_mode)) return false;
  struct stat pst {};
  int err = StatPath(path + ".part", false, &pst);
  // A ".part" file next to the payload means the download is unfinished, whatever size the payload
  // itself has.
  if (err == 0) return false;
  if (err != ENOENT) return Wrap("checking partial download", Error::Errno(err));
  return static_cast<int64_t>(st.st_size) == m.FileSize;
}

// ---- TransferCleaner ----

Result<std::optional<std::string>> TransferCleaner::guardedDeletionPath(const std::string& path) {
  // There are three outcomes: an error stops the cleanup, an empty optional means there is nothing
  // to delete or the data must be kept, and a path may be deleted.
  auto safe = safePayloadDeletionPath(path);
  if (!safe.ok()) return safe.error();
  struct stat st {};
  if (int err = StatPath(*safe, false, &st)) {
    if (err == ENOENT) return std::optional<std::string>();
    return Wrap("checking transfer payload", Error::Errno(err));
  }
  // A link is removed as a link: where it lies counts, not where it points.
  std::string located = *safe;
  if (S_ISLNK(st.st_mode)) {
    fs::path p(*safe);
    auto parent = Resolve(p.parent_path().string());
    if (!parent.ok()) return Wrap("resolving payload symlinks", parent.error());
    // Only the parent is resolved and the link's own name is put back, which gives the real place
    // of the link without following it.
    located = CleanPath(*parent + "/" + p.filename().string());
  } else {
    auto resolved = Resolve(*safe);
    if (!resolved.ok()) return Wrap("resolving payload symlinks", resolved.error());
    located = *resolved;
  }
  // Refuses a folder that is, or contains, the app data directory: with data in "/home/u/app",
  // deleting a payload "/home/u" would take the application's own state with it.
  if (auto data = Resolve(deps_.AppDataDir); !deps_.AppDataDir.empty() && data.ok() && PathWithin(located, *data)) {
    return Error(fmt::format("refusing transfer payload path holding the app data directory {}", Quote(*safe)));
  }
  for (const auto& root : {deps_.AppDataDir, deps_.DownloadDir}) {
    if (root.empty()) continue;
    auto resolvedRoot = Resolve(root);
    if (!resolvedRoot.ok()) {
      if (IsNotExist(resolvedRoot.error())) continue;
      return Wrap("resolving transfer root symlinks", resolvedRoot.error());
    }
    // The unresolved path is returned on purpose. Handing back `located` would be the same file,
    // but the check and the removal must both treat a link as the link, never as its target.
    if (StrictlyWithin(*resolvedRoot, located)) return std::optional<std::string>(*safe);
  }
  // Data of a download made into another folder (the download folder has
  // changed since): it is the user's now, and the share can still go.
  deps_.Log.WithField("path", *safe).Warnf("Keeping transfer data outside the download folder: {}", *safe);
  return std::optional<std::string>();
}

// Decides by origin. Data inside the app data directory is removed for every share. Outside it, an
// uploader's source files and a finished download are kept, and only an unfinished download goes,
// if guardedDeletionPath allows it. The ".part" file of a single-file download is handled
// separately at the end, even when the payload is missing or kept.
Status TransferCleaner::removeTransferPayload(const ShareInfo& share, bool downloadComplete) {
  ShareMeta m = share.Meta();
  std::string path = m.FilePath;
  if (path.empty()) return Ok();
  if (!m.IsUploader() && !m.CreatedPath.empty() && CleanPath(m.CreatedPath) != CleanPath(path)) {
    // The download's place is not the one this client made for it.
    deps_.Log.WithField("path", path).Warnf("Keeping transfer data this share did not create: {}", path);
    return Ok();
  }
  auto inData = existingPathRelativeToRoot(deps_.AppDataDir, path);
  if (!inData.ok()) {
    // A link whose target is gone cannot be resolved; it is judged below
    // by where the link itself lies.
    struct stat st {};
    if (StatPath(path, false, &st) != 0 || !S_ISLNK(st.st_mode)) return inData.error();
    inData = RelativeToRoot{};
  }
  bool remove = inData->inside;
  if (!inData->inside && !m.IsUploader() && !downloadComplete) {
    // The caller's flag may say incomplete although the file on disk is whole, so the disk is
    // checked before anything is deleted. If that check fails, the cleanup stops with the payload
    // untouched.
    auto looksDone = payloadLooksLikeCompletedDownload(share, path);
    if (!looksDone.ok()) return looksDone.error();
    if (!*looksDone) {
      auto guarded = guardedDeletionPath(path);
      if (!guarded.ok()) return guarded.error();
      if (*guarded) {
        path = **guarded;
        remove = true;
      } else {
        path = *safePayloadDeletionPath(path);  // checked just above
      }
    }
  }
  if (remove) {
    if (m.IsDirectory) {
      std::error_code ec;
      // On a link this removes just the link, and a folder that has vanished meanwhile is no
      // error.
      fs::remove_all(path, ec);
      if (ec) return Wrap("removing transfer directory", Error::FromCode(ec.message(), ec));
    } else {
      BR_TRY(RemoveFile(path, "removing transfer file"));
    }
  }
  // Uploaders are left out because a ".part" file beside their source would be the user's own.
  // Directory shares have no single ".part" path next to the payload to look for.
  if (!m.IsDirectory && !m.IsUploader()) {
    std::string part = path + ".part";
    bool inside = false;
    for (const auto& root : {deps_.AppDataDir, deps_.DownloadDir}) {
      auto r = existingPathRelativeToRoot(root, part);
      if (!r.ok()) return r.error();
      if (r->inside) {
        inside = true;
        break;
      }
    }
    if (!inside) {
      struct stat st {};
      int err = StatPath(part, false, &st);
      if (err == ENOENT) return Ok();
      if (err != 0) return Wrap("checking partial download", Error::Errno(err));
      // The part file resolves to a place outside both roots, or could not be placed in them. A
      // link lying in a root but pointing elsewhere is still accepted here, since
      // guardedDeletionPath goes by the link's own location.
      auto guarded = guardedDeletionPath(part);
      if (!guarded.ok()) return guarded.error();
      if (!*guarded) return Ok();
      part = **guarded;
    }
    BR_TRY(RemoveFile(part, "removing partial download"));
  }
  return Ok();
}

Status TransferCleaner::removePieceCompletion(const std::string& infoHash) {
  // Both records are cleared: the legacy table may still hold rows from an
  // older version, and the engine's store is what a new download of the
  // same torrent would trust.
  Status legacyStatus = Ok();
  auto legacy = appDataPath(deps_.AppDataDir, {kLegacyPieceCompletionFile});
  if (!legacy.ok()) return legacy.error();
  struct stat st {};
  int err = StatPath(*legacy, true, &st);
  if (err == 0) {
    legacyStatus = removeSqlitePieceCompletion(*legacy, infoHash);
  } else if (err != ENOENT) {
    legacyStatus = Wrap("checking piece completion database", Error::Errno(err));
  }
  Status storeStatus = removeStorePieceCompletion(infoHash);
  // A failure in the legacy table does not stop the store from being cleared; if both fail, the
  // legacy error is the one reported.
  return legacyStatus.ok() ? storeStatus : legacyStatus;
}

Status TransferCleaner::removeStorePieceCompletion(const std::string& infoHash) {
  const std::string dir = deps_.PieceCompletionDir.empty() ? deps_.AppDataDir : deps_.PieceCompletionDir;
  if (dir.empty()) return Error("app data directory is empty");
  const std::string store = dir + "/" + torrentclient::kPieceCompletionFileName;
  struct stat st {};
  int err = StatPath(store, true, &st);
  if (err == ENOENT) return Ok();
  if (err != 0) return Wrap("checking piece completion database", Error::Errno(err));

  // The store is cleared piece by piece, which needs the piece count from the metainfo. Without
  // metainfo the count is unknown, so the store is left as it is and the call still succeeds.
  if (!deps_.GetTorrentMetaInfo) return Ok();
  auto meta = deps_.GetTorrentMetaInfo(infoHash);
  if (!meta.ok()) return Ok();
  auto count = pieceCountOfMetaInfo(*meta);
  if (!count.ok()) return Wrap("parsing torrent metadata", count.error());
  if (!deps_.PieceCompletion) return Wrap("opening piece completion store", Error("no piece completion store"));
  auto opened = deps_.PieceCompletion();
  if (!opened.ok()) return Wrap("opening piece completion store", opened.error());
  auto ih = torrentclient::InfoHash::FromHex(infoHash);
  if (!ih.ok()) return Wrap("clearing piece completion", ih.error());
  // Marks each piece as not complete: a count of 3 writes indexes 0, 1 and 2.
  for (int i = 0; i < *count; ++i) {
    if (auto st2 = (*opened)->Set(*ih, i, false); !st2.ok()) return Wrap("clearing piece completion", st2.error());
  }
  return Ok();
}

// `referenced` means another share uses the same files; the payload then stays, but the torrent's
// own records still go. A payload error returns before any record is touched, whereas a piece
// completion error is only logged and does not keep the metainfo file from being removed.
Status TransferCleaner::CleanupTransferData(const ShareInfo* share, bool referenced, bool downloadComplete) {
  if (!share) return Error("transfer is required");
  std::string infoHash = share->GetInfoHash();
  BR_TRY(validateInfoHash(infoHash));
  if (!referenced) BR_TRY(removeTransferPayload(*share, downloadComplete));
  {
    std::lock_guard lock(persistedProgressMu);
    // The cache is keyed by the hash as the share spells it, so both that spelling and the
    // lower-case one are erased.
    persistedProgress.erase(Lower(infoHash));
    persistedProgress.erase(infoHash);
  }
  // Before the metainfo file goes: the store's piece count is read from it.
  if (auto st = removePieceCompletion(infoHash); !st.ok()) {
    deps_.Log.WithError(st.error()).Warn("Could not remove persisted piece completion");
  }
  auto metaPath = appDataPath(deps_.AppDataDir, {"torrents", infoHash + ".torrent"});
  if (!metaPath.ok()) return metaPath.error();
  BR_TRY(RemoveFile(*metaPath, "removing torrent metadata"));
  return Ok();
}

// Reads a torrent's earlier progress from the legacy completion table and caches the first result.
// Failures return nothing and are not cached, so a later call tries again.
std::optional<double> TransferCleaner::persistedProgressPercentage(const ShareInfo& share) {
  std::string infoHash = share.GetInfoHash();
  std::string meta = share.GetMetaInfoBencoded();
  if (infoHash.empty() || meta.empty() || deps_.AppDataDir.empty()) return std::nullopt;
  // The lock is held through the database query as well, so concurrent callers for one torrent do
  // not repeat it: the second finds the cached value.
  std::lock_guard lock(persistedProgressMu);
  if (auto it = persistedProgress.find(infoHash); it != persistedProgress.end()) return it->second;
  auto count = pieceCountOfMetaInfo(meta);
  if (!count.ok() || *count <= 0) return std::nullopt;
  std::string path = deps_.AppDataDir + "/" + kLegacyPieceCompletionFile;
  struct stat st {};
  if (StatPath(path, true, &st) != 0) return std::nullopt;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_stmt* stmt = nullptr;
  std::optional<int64_t> rows;
  if (sqlite3_prepare_v2(db,
                         "SELECT COUNT(*) FROM piece_completion WHERE infohash = ? AND complete != 0 "
                         "AND \"index\" >= 0 AND \"index\" < ?",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    std::string lower = Lower(infoHash);
    sqlite3_bind_text(stmt, 1, lower.c_str(), static_cast<int>(lower.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, *count);
    if (sqlite3_step(stmt) == SQLITE_ROW) rows = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (!rows) return std::nullopt;
  // With 3 complete rows out of 8 pieces this gives 37.5. The cap keeps the result at 100 or less
  // even if the table holds several rows for one piece.
  int64_t n = std::min<int64_t>(*rows, *count);
  double pct = utils::RoundTo(2, static_cast<double>(n) / static_cast<double>(*count) * 100);
  persistedProgress[infoHash] = pct;
  return pct;
}

// ---- Cancelling ----

bool otherTransferReferencesPayload(const ShareInfo& share, const CancelShareDeps& deps) {
  ShareMeta m = share.Meta();
  if (m.FilePath.empty()) return false;
  std::string mine = CleanPath(m.FilePath);
  // The share's own record, known by its URL, is skipped because it appears in the registry and
  // the database too. For a directory, a payload inside it counts as well: with "/dl/set" being
  // cancelled, another share of "/dl/set/a" keeps the folder from being deleted.
  auto refers = [&](const ShareInfo& other) {
    ShareMeta o = other.Meta();
    if (o.ShareUrl == m.ShareUrl || o.FilePath.empty()) return false;
    std::string theirs = CleanPath(o.FilePath);
    return theirs == mine || (m.IsDirectory && PathWithin(mine, theirs));
  };
  if (deps.GetAllSharedFiles) {
    for (const auto& s : deps.GetAllSharedFiles()) {
      if (s && refers(*s)) return true;
    }
  }
  // The database is checked after the registry because a recorded share need not be registered at
  // the moment, yet still relies on its files.
  for (const auto& s : RecordedShares(deps)) {
    if (refers(*s)) return true;
  }
  return false;
}

Status cleanupTransferDataIfUnreferenced(const ShareInfo& share, bool downloadComplete, const CancelShareDeps& deps,
                                         TransferCleaner& cleaner) {
  std::string infoHash = share.GetInfoHash();
  // Without an info hash there are no torrent records to find, and CleanupTransferData would
  // reject the share. Returning success lets CancelShare go on and remove the row.
  if (infoHash.empty()) return Ok();
  std::string url = share.GetShareUrl();
  // Completion records and the metainfo file are stored per info hash, not per share. Another
  // share with the same hash therefore keeps everything, not just the payload.
  auto sameTorrent = [&](const ShareInfo& other) {
    return other.GetShareUrl() != url && SameInfoHashText(other.GetInfoHash(), infoHash);
  };
  if (deps.GetAllSharedFiles) {
    for (const auto& s : deps.GetAllSharedFiles()) {
      if (s && sameTorrent(*s)) return Ok();
    }
  }
  if (deps.DB) {
    auto rows = deps.DB->GetAllShares();
    if (rows.ok()) {
      for (const auto& row : *rows) {
        if (row.ShareUrl == url) continue;
        // The column, or the record's own text when the column is empty.
        std::string ih = row.InfoHash;
        if (ih.empty()) {
          if (auto s = DBModelToShareInfo(deps.RowEnv, row)) ih = s->GetInfoHash();
        }
        if (SameInfoHashText(ih, infoHash)) return Ok();
      }
    }
  }
  return cleaner.CleanupTransferData(&share, otherTransferReferencesPayload(share, deps), downloadComplete);
}

// Cancels a share found in the registry or, failing that, in the database. An unknown share is no
// error; its row removal is still attempted.
Status CancelShare(const std::string& shareUrl, const CancelShareDeps& deps, TransferCleaner& cleaner) {
  std::shared_ptr<ShareInfo> share = deps.GetSharedFile ? deps.GetSharedFile(shareUrl) : nullptr;
  if (!share && deps.DB) {
    auto row = deps.DB->GetShare(shareUrl);
    if (!row.ok()) return row.error();
    if (*row) share = DBModelToShareInfo(deps.RowEnv, **row);
  }
  if (share) {
    // Completion and the torrent handle are read before Stop, so neither depends on what stopping
    // leaves in the record, and the handle is at hand for the wait below.
    bool complete = share->DownloadIsComplete();
    auto torrent = share->GetTorrent();
    share->Stop();
    if (deps.DropSharedFile) deps.DropSharedFile(shareUrl);
    // Nothing is deleted while the engine may still write the torrent's
    // pieces or completion records.
    if (torrent && !torrent->Removed().WaitFor(deps.RemovalTimeout)) {
      return Error(fmt::format("the engine has not let go of share {} yet; its data is kept", Quote(shareUrl)));
    }
    BR_TRY(cleanupTransferDataIfUnreferenced(*share, complete, deps, cleaner));
  }
  // The row is removed last. When the wait times out or the cleanup fails, the function has
  // already returned and the row remains, so a later cancel can load the share from it and try
  // again.
  if (deps.DB) BR_TRY(deps.DB->RemoveShare(shareUrl));
  return Ok();
}

}  // namespace brindlemo::client
