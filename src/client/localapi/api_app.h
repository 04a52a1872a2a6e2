#pragma once
// ApiApp: the application as the local API reaches it: the switches and
// names the routes answer with, the share registry the routes read, and the
// process's exit code. The application implements it.
//
// Owned by the application, which outlives the API's serving. Safe from any
// thread.

#include <memory>
#include <string>
#include <vector>

#include "utils/log.h"

namespace brindlemo::client {
class ShareInfo;
}

namespace brindlemo::client::localapi {

class ApiApp {
 public:
  virtual ~ApiApp() = default;
  // NO_AUTH: callers of any user are served.
  virtual bool NoAuth() const = 0;
  // The selected environment's name; "" when none is selected.
  virtual std::string EnvName() const = 0;
  virtual std::string PeerId() const = 0;
  virtual utils::Entry Logger() const = 0;
  virtual std::vector<std::shared_ptr<ShareInfo>> GetAllSharedFiles() const = 0;
  virtual std::shared_ptr<ShareInfo> GetShareByInfoHash(const std::string& infoHash) const = 0;
  // Ends the process with `code` (the first code sent wins).
  virtual void Exit(int code) = 0;
};

}  // namespace brindlemo::client::localapi
