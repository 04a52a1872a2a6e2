#pragma once
// Records of the pieces that passed or failed their check: a caller's
// storage keeps its own (and may hold pieces back until another one
// arrives); a plain torrent's go to the completion store once its files
// are flushed. The engine's network thread reports each piece; the work
// runs on the storage registry's worker pool, where the torrent learns
// which pieces are written.

#include <memory>

#include "torrentclient/dispatching_disk_io.h"
#include "torrentclient/removal_latch.h"
#include "torrentclient/torrent_context.h"

namespace brindlemo::torrentclient {

// Runs a job recording a piece's completion on the worker pool; the torrent
// is not gone (Removed) while one runs.
template <class F>
void PostRecordJob(const std::shared_ptr<TorrentContext>& ctx, F job) {
  ctx->removal->JobStarted();
  bool posted = ctx->client->registry->Pool().PostFirst([ctx, job = std::move(job)] {
    struct Ended {
      RemovalLatch& latch;
      ~Ended() { latch.JobEnded(); }
    } ended{*ctx->removal};
    job();
  });
  if (!posted) ctx->removal->JobEnded();
}

// Network thread: `piece` passed its check.
void OnPiecePassed(const std::shared_ptr<TorrentContext>& ctx, int piece);
// Network thread: `piece` failed its check; a record that it is complete
// is taken back.
void OnPieceFailed(const std::shared_ptr<TorrentContext>& ctx, int piece);

}  // namespace brindlemo::torrentclient
