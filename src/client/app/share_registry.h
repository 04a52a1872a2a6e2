#pragma once
// The share registry: the manager's live shares keyed by share id, under one
// reader-writer lock, and the gate that keeps a cancelled share's row from
// being written back.
//
// Owned by BaseApp (field SharedFiles); its operations are BaseApp's
// (share_registry.cpp). Safe from any thread: writers hold the write side for
// one map change, readers the read side for one look-up or one copy. Lock
// order: saveGateMu, then the registry lock, then a record's own locks;
// records never take the registry lock.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "client/share/share_lifecycle.h"

namespace brindlemo::client {

class ShareInfo;
class BaseApp;

// A peer whose id is at least 5 bytes long and begins with "cloud".
bool IsCloudPeer(const std::string& peerId);

struct ShareRegistry {
  mutable std::shared_mutex sharedFilesMu;
  // Guarded by sharedFilesMu.
  std::map<std::string, std::shared_ptr<ShareInfo>> files;
  // Held by every write of a share's row (through RegistryShareStore) and by
  // the removal of a cancelled share, so that a save that began before the
  // cancel ends before the row is removed, and none starts after it.
  std::mutex saveGateMu;
};

// The database as the application's shares write to it: a row is written
// only while its share id is in the registry.
class RegistryShareStore : public ShareStore {
 public:
  explicit RegistryShareStore(BaseApp& app) : app_(app) {}
  Result<uint64_t> SaveShare(const DBShare& row) override;

 private:
  BaseApp& app_;  // owns this store
};

}  // namespace brindlemo::client
