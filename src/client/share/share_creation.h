#pragma once
// Share creation in two halves. StartShare measures the path, makes the data
// key of an encrypted share, publishes the new share to the service and puts
// the record into the registry; Finish of the PendingShare it gives builds
// the torrent (encrypted BRE2 pieces or plain 4 MiB pieces), adds it to the
// engine, writes the metainfo file, publishes the magnet link, starts and
// records the share. ShareFile runs both halves in one call. Progress phases
// (prepare_phases.h) go to the share's own note and the callers' callbacks.
//
// Both halves run on the caller's task (command line, a local API request,
// the local API's asynchronous finisher); progress callbacks may also run on
// the seed builder's tasks. No registry lock is held across the build.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/share/prepare_phases.h"
#include "client/share/share_info.h"
#include "client/share/torrent_loading.h"
#include "cryptostorage/scan_directory.h"
#include "cryptostorage/seed_torrent.h"
#include "utils/result.h"

namespace brindlemo::client {

// A share already published to the service whose torrent is not built yet.
class PendingShare {
 public:
  PendingShare(ShareHost& app, std::shared_ptr<ShareInfo> share, bool encrypt, PrepareReporter report);

  // Builds and seeds the torrent, publishes the magnet link and registers
  // the share. On failure the share leaves the registry, the service is
  // told it is unretrievable, and a torrent this creation added leaves the
  // engine unless another registered share holds it. "Done" is reported on
  // every way out.
  Status Finish();

  const std::shared_ptr<ShareInfo>& Share() const { return ShareInfo_; }

 private:
  friend Result<std::unique_ptr<PendingShare>> StartShareWithCloudPreference(
      ShareHost&, const std::string&, const std::string&, bool, std::optional<bool>, std::vector<ProgressFunc>);

  Status finish();
  void rollback();
  Result<std::shared_ptr<torrentclient::Torrent>> seedEncryptedFile();
  Result<std::shared_ptr<torrentclient::Torrent>> seedEncryptedDir();
  Result<std::shared_ptr<torrentclient::Torrent>> startEncryptedSeed(
      const cryptostorage::SeedTorrent& seed, std::shared_ptr<cryptostorage::PlaintextStore> plaintext);

  std::shared_ptr<ShareInfo> ShareInfo_;
  ShareHost& app;
  cryptostorage::Bytes key;
  std::optional<cryptostorage::DirScan> scan;
  bool encrypt = false;
  PrepareReporter report;
  // The torrent this creation added to the engine, if any.
  std::shared_ptr<torrentclient::Torrent> added_;
};

// The first half. The callbacks receive every phase after the share's own
// note has.
Result<std::unique_ptr<PendingShare>> StartShare(ShareHost& app, const std::string& path,
                                                 const std::string& cloudUploadToken, bool encrypt,
                                                 std::vector<ProgressFunc> callbacks);
// StartShare with the cloud-upload preference sent to the service.
Result<std::unique_ptr<PendingShare>> StartShareWithCloudPreference(ShareHost& app, const std::string& path,
                                                                    const std::string& cloudUploadToken, bool encrypt,
                                                                    std::optional<bool> cloudUpload,
                                                                    std::vector<ProgressFunc> callbacks);

// Both halves. When the first half fails, each caller callback receives
// "Done" before the error is returned.
Result<std::shared_ptr<ShareInfo>> ShareFile(ShareHost& app, const std::string& path,
                                             const std::string& cloudUploadToken, bool encrypt,
                                             std::vector<ProgressFunc> callbacks);
Result<std::shared_ptr<ShareInfo>> ShareFileWithCloudPreference(ShareHost& app, const std::string& path,
                                                                const std::string& cloudUploadToken, bool encrypt,
                                                                bool cloudUpload, std::vector<ProgressFunc> callbacks);

// What an in-process share creation gives the command line.
struct SharedPath {
  std::string ShareUrl;
  std::string KeyFragment;  // empty for a share without encryption
};

// The command line's in-process share: both halves, phases to the progress
// bar's reporter; the share id and (for an encrypted share) the key
// fragment for the printed link.
Result<SharedPath> ShareFileForCommandLine(ShareHost& app, const std::string& path, const std::string& cloudUploadToken,
                                           bool encrypt,
                                           std::function<void(const std::string&, int64_t, int64_t)> progress);

}  // namespace brindlemo::client
