#pragma once
// ShareHostApp: the application as the share host reaches it: the share
// registry, what the application's shares are bound to, the graceful-shutdown
// wait group and the process's exit code. The application implements it; a
// host without one keeps its shares to itself.
//
// Owned by the application, which outlives the host. Safe from any thread.

#include <memory>
#include <string>
#include <vector>

#include "client/share/share_lifecycle.h"
#include "utils/sync.h"

namespace brindlemo::client {

class ShareInfo;

class ShareHostApp {
 public:
  virtual ~ShareHostApp() = default;
  // What every share of the application is bound to (its row store writes a
  // row only while the share is registered).
  virtual ShareEnv NewShareEnv() = 0;
  // Held by each share while its bytes-left count still has to be saved.
  virtual WaitGroup& GracefulShutdownWG() = 0;

  // ---- The share registry ----
  // Adds the share without starting it.
  virtual void AddSharedFile(const std::shared_ptr<ShareInfo>& share) = 0;
  // Adds, starts and saves the share.
  virtual void RegisterFile(const std::shared_ptr<ShareInfo>& share) = 0;
  virtual void DropSharedFile(const std::string& shareId) = 0;
  virtual std::shared_ptr<ShareInfo> GetSharedFile(const std::string& shareId) const = 0;
  virtual std::vector<std::shared_ptr<ShareInfo>> GetAllSharedFiles() const = 0;

  // The announce URLs a new share's torrent is given.
  virtual std::vector<std::string> SignAnnounceURLs(std::vector<std::string> urls) const = 0;
  // Ends the process with `code` (the first code sent wins).
  virtual void Exit(int code) = 0;
};

}  // namespace brindlemo::client
