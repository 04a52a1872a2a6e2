#pragma once
// The context of one cloud transfer of a share (an HTTP push or pull): it is
// cancelled as soon as the share stops, the share's torrent closes or the
// transfer's owner stops. Owns the task that watches for these; destroying
// it cancels the context and joins that task, on every way out of the
// transfer. Owned by the transfer's task; Get() is safe from any thread.

#include <memory>
#include <thread>

#include "utils/context.h"
#include "utils/sync.h"

namespace brindlemo::torrentclient {
class Torrent;
}

namespace brindlemo::client {

class ShareInfo;

class TransferContext {
 public:
  // `torrent` and `owner_stop` outlive this object.
  TransferContext(ShareInfo& share, torrentclient::Torrent& torrent, Waitable& owner_stop);
  ~TransferContext();
  TransferContext(const TransferContext&) = delete;
  TransferContext& operator=(const TransferContext&) = delete;

  const std::shared_ptr<Context>& Get() const { return ctx_; }

 private:
  std::shared_ptr<Context> ctx_;
  std::thread watcher_;
};

}  // namespace brindlemo::client
