/*
 * One watcher thread turns the first stop signal into a cancelled context.
 */
#include "client/cloud/transfer_context.h"

#include "client/share/share_info.h"
#include "torrentclient/engine.h"

namespace brindlemo::client {

TransferContext::TransferContext(ShareInfo& share, torrentclient::Torrent& torrent, Waitable& owner_stop)
    : ctx_(Context::WithCancel(Context::Background())) {
  watcher_ = std::thread([ctx = ctx_, share_stop = share.OnStop(), &torrent, &owner_stop] {
    WaitAny({share_stop.get(), &torrent.Closed(), &ctx->Done(), &owner_stop});
    ctx->Cancel();
  });
}

TransferContext::~TransferContext() {
  // Cancelling first wakes the watcher through Done(); joining alone could wait until the share,
  // torrent or owner stops.
  ctx_->Cancel();
  watcher_.join();
}

}  // namespace brindlemo::client
