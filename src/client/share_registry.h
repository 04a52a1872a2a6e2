#pragma once
// The share registry: the manager's live shares keyed by share id, under one
// reader-writer lock, and what the registry needs of a share record.
//
// Owned by BaseApp (field SharedFiles); its operations are BaseApp's
// (share_registry.cpp). Safe from any thread: writers hold the write side for
// one map change, readers the read side for one look-up or one copy. Lock
// order: the registry lock before a record's own locks; records never take
// the registry lock.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "utils/log.h"
#include "utils/result.h"

namespace brindlemo::client {

// What the registry and its callbacks use of a live share record.
class RegistryShare {
 public:
  virtual ~RegistryShare() = default;
  // The share id (`share_url`).
  virtual std::string ShareUrl() const = 0;
  // 40 hexadecimal digits once known, else "".
  virtual std::string InfoHash() const = 0;
  // This client shared it (it holds the uploader token).
  virtual bool IsUploader() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual Status SaveToDb() = 0;
  // The upload is done with cloud peers.
  virtual bool DoneWithCloudPeers() const = 0;
  // Marks that a cloud peer holds every piece; true when this call set it.
  virtual bool MarkCloudPeerComplete() = 0;
  virtual utils::Entry Logger() const = 0;
};

// A closed engine peer connection as the close callback sees it.
struct ClosedPeerConnection {
  std::string RemotePeerId;  // raw bytes
  bool HasTorrent = false;
  bool TorrentHasInfo = false;
  int TorrentNumPieces = 0;
  int PeerPieceCount = 0;        // pieces the peer announced
  std::string TorrentInfoHashHex;  // lower-case
};

// A peer whose id is at least 5 bytes long and begins with "cloud".
bool IsCloudPeer(const std::string& peerId);

struct ShareRegistry {
  mutable std::shared_mutex sharedFilesMu;
  // Guarded by sharedFilesMu.
  std::map<std::string, std::shared_ptr<RegistryShare>> files;
  // Serialises registry-driven saves against the removal of a share's row,
  // so a removed share is never written back.
  std::mutex saveGateMu;
};

}  // namespace brindlemo::client
