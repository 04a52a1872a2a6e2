/*
 * Carries a path from a fresh share record to a seeded torrent, with PendingShare holding what the
 * second half needs: the data key, the directory scan, the reporter and the torrent added so far.
 * Errors before the share is published simply return, since neither the service nor the registry
 * knows the share yet. After that, cleanup belongs to PendingShare::Finish, which undoes the
 * registry entry, the service record and the engine's torrent. Steps that cleanup does not undo
 * therefore come last, after everything that can fail.
 */
#include "client/share/share_creation.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "client/share/share_host_app.h"
#include "client/store/storage_layout.h"
#include "cryptostorage/crypto_storage.h"
#include "cryptostorage/dir_store.h"
#include "e2ee/bre2.h"
#include "utils/files.h"
#include "utils/misc.h"
#include "utils/text.h"

namespace brindlemo::client {

namespace fs = std::filesystem;
using torrentclient::Torrent;

namespace {

// A trailing slash leaves the filename empty, so the parent's name is used: "/data/photos/" gives
// "photos". The root directory gives an empty name.
std::string LastElement(const std::string& path) {
  fs::path p(path);
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  return name;
}

// A variable that is set but empty counts as not set.
bool NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

// The host is kept by reference and must outlive this object.
PendingShare::PendingShare(ShareHost& host, std::shared_ptr<ShareInfo> share, bool encrypt_, PrepareReporter report_)
    : ShareInfo_(std::move(share)), app(host), encrypt(encrypt_), report(std::move(report_)) {}

Result<std::unique_ptr<PendingShare>> StartShare(ShareHost& app, const std::string& path,
                                                 const std::string& cloudUploadToken, bool encrypt,
                                                 std::vector<ProgressFunc> callbacks) {
  // nullopt means that no preference was stated, which differs from an explicit false.
  return StartShareWithCloudPreference(app, path, cloudUploadToken, encrypt, std::nullopt, std::move(callbacks));
}

Result<std::unique_ptr<PendingShare>> StartShareWithCloudPreference(ShareHost& app, const std::string& path,
                                                                    const std::string& cloudUploadToken, bool encrypt,
                                                                    std::optional<bool> cloudUpload,
                                                                    std::vector<ProgressFunc> callbacks) {
  auto log = app.Logger();
  log.Infof("Sharing file {} (encrypt={})", path, BoolText(encrypt));
  // Checked before anything is published, so that a stopped engine does not leave a share on the
  // service.
  if (!app.Engine()) return Error("the torrent client is not running");

  auto share = app.NewShare();
  const int64_t created = utils::CurrentTimeSeconds();
  share->EditFields([&](ShareFields& f) {
    f.FilePath = path;
    f.FileName = LastElement(path);
    f.Created = created;
  });
  share->SetCloudUploadToken(cloudUploadToken);

  std::vector<ProgressFunc> all;
  // The reporter is copied into builder callbacks. A weak reference keeps those copies from
  // holding the share alive, and the note is skipped once the share is gone.
  std::weak_ptr<ShareInfo> weak = share;
  all.push_back([weak](const messages::PrepareProgress& p) {
    if (auto s = weak.lock()) s->notePrepareProgress(p.Phase, p.Done, p.Total);
  });
  for (auto& cb : callbacks) all.push_back(std::move(cb));
  PrepareReporter report = NewPrepareReporter(std::move(all));
  report(kPhasePreparing, 0, 0);

  struct stat st {};
  // stat follows symbolic links, so a link to a directory is shared as a directory.
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  const bool isDir = S_ISDIR(st.st_mode);
  auto mtime = utils::GetLastModificationTime(path);
  share->EditFields([&](ShareFields& f) {
    f.IsDirectory = isDir;
    // An unreadable modification time is tolerated; the field keeps its earlier value.
    if (mtime.ok()) f.LastModified = *mtime;
  });

  auto pending = std::make_unique<PendingShare>(app, share, encrypt, report);
  if (isDir) {
    report(kPhaseScanning, 0, 0);
    auto scan = cryptostorage::ScanDirectory(path);
    if (!scan.ok()) return Wrap("scanning directory", scan.error());
    share->EditFields([&](ShareFields& f) {
      f.FileSize = scan->FilesSize;
      f.NumOfFiles = scan->FileCount;
    });
    // Kept for the second half, which builds an encrypted directory from these entries instead of
    // scanning again.
    pending->scan = std::move(*scan);
  } else {
    share->EditFields([&](ShareFields& f) {
      f.FileSize = static_cast<int64_t>(st.st_size);
      f.NumOfFiles = 1;
    });
  }

  // The key is made in this half so that the share has its key fragment before the torrent exists.
  // The builders later receive this same key; a new one would no longer match the fragment.
  if (encrypt) {
    auto key = cryptostorage::NewDEK();
    if (!key.ok()) return key.error();
    pending->key = std::move(*key);
    const std::string fragment = EncodeKeyFragment(e2ee::AsText(pending->key));
    share->EditFields([&](ShareFields& f) {
      f.IsEncrypted = true;
      f.KeyFragment = fragment;
    });
  }

  auto* server = app.Deps().Server;
  if (!server) return Error("no service client");
  PublishableShareInfo publish(share);
  // The share is not in the registry yet, so a refusal needs no rollback.
  if (auto st2 = server->PublishNewShare(publish, cloudUpload); !st2.ok()) {
    log.Errorf("Could not create new share: {}", st2.error().Text());
    return st2.error();
  }
  log.Infof("Created new share: {}/{}", app.Deps().ServerUrl, share->GetShareUrl());
  // From here on a failure has to be undone, so the caller must go on to Finish.
  app.AddSharedFile(share);
  return pending;
}

Status PendingShare::Finish() {
  Status result = finish();
  // Runs before "Done" is reported, so listeners hear it only after the cleanup. The error
  // returned is still the one from finish, not one met during rollback.
  if (!result.ok()) rollback();
  report(kPhaseDone, 0, 0);
  return result;
}

// Returns at the first failure without cleaning up; Finish does that, so call this only through
// it.
Status PendingShare::finish() {
  auto& share = *ShareInfo_;
  auto log = app.Logger();
  Result<std::shared_ptr<Torrent>> torrent = Error("no torrent");
  // The scan exists only for directories, so it tells the two encrypted cases apart. An
  // unencrypted file or directory takes the last branch.
  if (encrypt && scan) {
    torrent = seedEncryptedDir();
  } else if (encrypt) {
    torrent = seedEncryptedFile();
  } else {
    // The raw pointer is good for the duration of the call because ShareInfo_ holds the record.
    // The sizes reported here replace those measured in the first half.
    auto* sharePtr = &share;
    auto reportCopy = report;
    torrent = torrentclient::SeedFileWithProgress(
        app, share.GetFilePath(),
        [sharePtr](int64_t totalSize, int64_t fileCount) -> Status {
          sharePtr->EditFields([&](ShareFields& f) {
            f.FileSize = totalSize;
            f.NumOfFiles = fileCount;
          });
          return Ok();
        },
        [reportCopy](int64_t done, int64_t total) { reportCopy(kPhaseHashing, done, total); });
    // Remembered for rollback. The encrypted branches set added_ themselves, since they can still
    // fail after the engine has taken the torrent.
    if (torrent.ok()) added_ = *torrent;
  }
  if (!torrent.ok()) return torrent.error();

  report(kPhaseRegistering, 0, 0);
  // Building can take long, and the share may leave the registry meanwhile. Checking here keeps a
  // stopped share from having its metainfo written and its magnet link published.
  if (!app.IsRegistered(ShareInfo_)) return Error("share was stopped while it was being prepared");

  share.SetTorrent(*torrent);
  if (auto st = app.StoreTorrentInfo(share); !st.ok()) {
    log.Debugf("writing torrent file: {}", st.error().Text());
    return st.error();
  }
  // Must precede the computation of skipCloudPull: clearing the endpoint makes that flag false.
  if (NonEmptyEnv("BRINDLEMO_DISABLE_HTTP_UPLOAD")) share.SetHTTPUploadEndpoint("");

  ShareMeta m = share.Meta();
  const bool skipCloudPull = !share.GetHTTPUploadEndpoint().empty();
  auto* server = app.Deps().Server;
  if (!server) return Error("no service client");
  if (auto st = server->PublishMagnetLink(m.ShareUrl, m.MagnetLink, m.UploaderToken, skipCloudPull); !st.ok()) {
    log.Errorf("Could not set magnet link for new share: {}", st.error().Text());
    return st.error();
  }

  // Rollback neither stops the share nor removes its saved record, so a step that can fail belongs
  // above this line.
  share.Start();
  share.SaveToDb();
  app.RegisterFile(ShareInfo_);
  return Ok();
}

// Best effort: a service error is only logged, so that the remaining cleanup still runs.
void PendingShare::rollback() {
  ShareMeta m = ShareInfo_->Meta();
  // Only this record's entry leaves the registry: a record that replaced it
  // under the same id is not this creation's to remove.
  if (app.IsRegistered(ShareInfo_)) app.DropSharedFile(m.ShareUrl);
  // The service is told even if the share has already left the registry, because it was published
  // in the first half.
  if (auto* server = app.Deps().Server) {
    if (auto st = server->MarkShareUnretrievable(m.ShareUrl, m.UploaderToken); !st.ok()) {
      app.Logger().Errorf("could not mark failed share {} unretrievable: {}", m.ShareUrl, st.error().Text());
    }
  }
  // A share that failed or was cancelled must not keep seeding what this
  // creation added, unless another share serves the same torrent.
  if (added_ && !added_->Closed().HasFired() && !app.OtherShareHolds(added_->GetInfoHash().Hex(), ShareInfo_.get())) {
    added_->Drop();
  }
}

Result<std::shared_ptr<Torrent>> PendingShare::seedEncryptedFile() {
  const std::string path = ShareInfo_->GetFilePath();
  struct stat st {};
  // Measured again, because the file may have changed since the first half and the piece length
  // must suit its present size.
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  const int64_t pieceLength = e2ee::SeedPieceLengthForSize(static_cast<int64_t>(st.st_size));
  auto reportCopy = report;
  auto seed = cryptostorage::BuildSeedTorrentWithKey(
      path, ShareInfo_->GetFileName(), "", pieceLength,
      [reportCopy](int64_t done, int64_t total) { reportCopy(kPhaseEncrypting, done, total); }, key);
  if (!seed.ok()) return Wrap("building encrypted torrent", seed.error());
  // Without a plaintext store, the seed reads from the share's file path.
  return startEncryptedSeed(*seed, nullptr);
}

// Requires scan to be set, which finish checks before calling. The piece length follows the packed
// size, which is the size handed to the builder, not the sum of the file sizes.
Result<std::shared_ptr<Torrent>> PendingShare::seedEncryptedDir() {
  auto store = cryptostorage::NewDirStoreForSeed(ShareInfo_->GetFilePath(), scan->ManifestBytes, scan->Entries);
  if (!store.ok()) return Wrap("building encrypted directory torrent", store.error());
  const int64_t pieceLength = e2ee::SeedPieceLengthForSize(scan->PackedSize);
  auto reportCopy = report;
  auto seed = cryptostorage::BuildSeedTorrentDirWithKey(
      **store, scan->PackedSize, ShareInfo_->GetFileName(), scan->ManifestLen, scan->FileCount, pieceLength,
      [reportCopy](int64_t done, int64_t total) { reportCopy(kPhaseEncrypting, done, total); }, key);
  // On failure nobody else will use the store, so it is closed here; on success it goes on to
  // serve the seed's plaintext.
  if (!seed.ok()) {
    (void)(*store)->Close();
    return Wrap("building encrypted directory torrent", seed.error());
  }
  return startEncryptedSeed(*seed, *store);
}

// Puts a built seed into the engine: records its parameters in the share, opens a storage over the
// plaintext, marks the pieces complete, and adds the torrent with its trackers.
Result<std::shared_ptr<Torrent>> PendingShare::startEncryptedSeed(
    const cryptostorage::SeedTorrent& seed, std::shared_ptr<cryptostorage::PlaintextStore> plaintext) {
  auto& share = *ShareInfo_;
  const std::string nonce64 = Base64Std(e2ee::AsText(seed.BaseNonce));
  const std::string slot64 = Base64Std(e2ee::AsText(seed.Piece0Slot));
  const std::string fragment = EncodeKeyFragment(e2ee::AsText(seed.Key));
  share.EditFields([&](ShareFields& f) {
    f.IsEncrypted = true;
    f.KeyFragment = fragment;
    f.BaseNonce = nonce64;
    f.Piece0Slot = slot64;
  });

  auto* layout = app.Deps().Layout;
  if (!layout) return Error("no storage layout");
  auto pc = layout->PieceCompletion();
  if (!pc.ok()) return pc.error();

  cryptostorage::Config cfg;
  // The storage gets the key, nonce and slot the builder used. With other values the pieces it
  // generates would not match the hashes in the metainfo.
  cfg.Key = seed.Key;
  // Exactly one plaintext source is set: the store for a directory, with an empty path, or the
  // file path for a single file.
  cfg.PlaintextPath = plaintext ? "" : share.GetFilePath();
  cfg.Plaintext = plaintext;
  cfg.PieceCompletion = *pc;
  cfg.Log = app.Logger().WithField("share", share.GetShareUrl());
  cfg.BaseNonce = seed.BaseNonce;
  cfg.Piece0Slot = seed.Piece0Slot;
  // The seeder's own data is only ever read.
  cfg.ReadOnlyPlaintext = !plaintext;
  // Hashes that cannot be extracted are left out of the configuration rather than ending the
  // creation.
  if (auto hashes = cryptostorage::PieceHashesFromMetainfo(seed.InfoBytes); hashes.ok()) cfg.PieceHashes = *hashes;
  cfg.PieceTags = seed.PieceTags;
  auto storage = cryptostorage::New(std::move(cfg));
  if (!storage.ok()) return storage.error();

  torrentclient::InfoHash ih;
  ih.bytes = seed.InfoHash;
  // The encrypted pieces exist only as generated data: the engine takes
  // them as complete from the store instead of hashing them.
  for (int64_t i = 0; i < seed.NumPieces; ++i) {
    // Done before AddTorrent, so that the marks are in place when the engine first meets the
    // torrent.
    if (auto st = (*pc)->Set(ih, static_cast<int>(i), true); !st.ok()) return st.error();
  }

  auto* engine = app.Engine();
  if (!engine) return Error("the torrent client is not running");
  auto torrent = engine->AddTorrent(e2ee::AsText(seed.InfoBytes),
                                    std::shared_ptr<torrentclient::StorageClient>(*storage));
  if (!torrent.ok()) return torrent.error();
  // Recorded at once, because setting the trackers below can still fail and rollback must then
  // find the torrent.
  added_ = *torrent;

  std::vector<std::string> tier;
  // All trackers share a single tier. The announce path is appended before signing, so the signer
  // sees the complete URL; without an App the URLs are used unsigned.
  for (const auto& url : app.GetTrackerUrls()) tier.push_back(url + "/announce");
  if (auto* base = app.Deps().App) tier = base->SignAnnounceURLs(std::move(tier));
  if (!tier.empty()) {
    if (auto st = (*torrent)->AddTrackers({tier}); !st.ok()) {
      app.Logger().Errorf("setting trackers on encrypted share: {}", st.error().Text());
      return st.error();
    }
  }
  (*torrent)->DownloadAll();
  return torrent;
}

namespace {

// Finishes a started share. When starting failed, the callers still hear the
// "done" phase, so that no progress display is left waiting.
Result<std::shared_ptr<ShareInfo>> FinishStarted(Result<std::unique_ptr<PendingShare>> pending,
                                                 const std::vector<ProgressFunc>& callers) {
  if (!pending.ok()) {
    // The callers are told directly, because the reporter that StartShare built is not available
    // from a failed result.
    for (const auto& cb : callers) {
      if (cb) cb(messages::PrepareProgress{kPhaseDone, 0, 0});
    }
    return pending.error();
  }
  // No "Done" is sent here, since Finish reports it on success and failure alike.
  BR_TRY((*pending)->Finish());
  return (*pending)->Share();
}

}  // namespace

Result<std::shared_ptr<ShareInfo>> ShareFile(ShareHost& app, const std::string& path,
                                             const std::string& cloudUploadToken, bool encrypt,
                                             std::vector<ProgressFunc> callbacks) {
  // Copied first, because the originals are moved into StartShare and are needed again if that
  // fails.
  auto callers = callbacks;
  return FinishStarted(StartShare(app, path, cloudUploadToken, encrypt, std::move(callbacks)), callers);
}

Result<std::shared_ptr<ShareInfo>> ShareFileWithCloudPreference(ShareHost& app, const std::string& path,
                                                                const std::string& cloudUploadToken, bool encrypt,
                                                                bool cloudUpload, std::vector<ProgressFunc> callbacks) {
  auto callers = callbacks;
  // The plain bool fills the optional, so false reaches the service as a stated preference.
  return FinishStarted(
      StartShareWithCloudPreference(app, path, cloudUploadToken, encrypt, cloudUpload, std::move(callbacks)), callers);
}

Result<SharedPath> ShareFileForCommandLine(ShareHost& app, const std::string& path, const std::string& cloudUploadToken,
                                           bool encrypt,
                                           std::function<void(const std::string&, int64_t, int64_t)> progress) {
  // An empty progress function becomes an empty callback, which both the reporter and
  // FinishStarted skip.
  auto share = ShareFile(app, path, cloudUploadToken, encrypt, {ProgressFuncOf(std::move(progress))});
  if (!share.ok()) return share.error();
  SharedPath out;
  out.ShareUrl = (*share)->GetShareUrl();
  out.KeyFragment = (*share)->GetKeyFragment();
  return out;
}

}  // namespace brindlemo::client
