#include "torrentclient/piece_records.h"

#include <string>
#include <vector>

#include "torrentclient/lt_torrent.h"

namespace brindlemo::torrentclient {

namespace {

// Records a plain piece complete once its data is on the disk: after the
// next flush of the files its writes went to. A record that fails costs a
// fetch after a restart, not the data.
void RecordWhenFlushed(const std::shared_ptr<TorrentContext>& ctx, const std::shared_ptr<PlainFiles>& files,
                       int piece) {
  auto record = [store = ctx->client->store, ih = ctx->ih, log = ctx->client->log, piece] {
    if (auto s = store->Set(ih, piece, true); !s.ok()) {
      log.WithField("info_hash", ih.Hex()).WithError(s.error()).Warn("recording piece completion");
    }
  };
  // Without files of its own the torrent writes nothing (an uploader's
  // files): the data is there already.
  if (files) {
    files->AfterFlush(std::move(record));
  } else {
    record();
  }
}

}  // namespace

void OnPiecePassed(const std::shared_ptr<TorrentContext>& ctx, int piece) {
  // Network thread: the durable part runs on the worker pool.
  auto registry = ctx->client->registry;
  PostRecordJob(ctx, [ctx, piece, registry] {
    auto t = ctx->torrent.lock();
    if (ctx->custom_storage) {
      auto st = registry->Opened(ctx->ih);
      Status s = st ? st->MarkComplete(piece) : Status(Error("storage is not open"));
      if (!s.ok()) {
        auto err = Wrap("storing piece " + std::to_string(piece), s.error());
        ctx->client->log.WithField("info_hash", ctx->ih.Hex()).WithError(err).Error("piece passed but was not stored");
        if (t) {
          t->SetFailure(err);
          // Nothing more is fetched into a storage that fails.
          t->SetRequestsPaused(true);
        }
        return;
      }
      // A held piece counts once the storage lets it go (piece 0 frees
      // the pieces held for it).
      std::vector<int> released;
      {
        std::lock_guard lock(ctx->mu);
        if (st->Held(piece)) {
          ctx->held.insert(piece);
          return;
        }
        for (auto it = ctx->held.begin(); it != ctx->held.end();) {
          if (st->Held(*it)) {
            ++it;
          } else {
            released.push_back(*it);
            it = ctx->held.erase(it);
          }
        }
      }
      if (t) {
        for (int j : released) t->OnPieceWritten(j, true);
      }
    } else if (ctx->client->store) {
      RecordWhenFlushed(ctx, registry->PlainFilesOf(ctx->ih), piece);
    }
    if (t) t->OnPieceWritten(piece, true);
  });
}

void OnPieceFailed(const std::shared_ptr<TorrentContext>& ctx, int piece) {
  PostRecordJob(ctx, [ctx, piece] {
    if (!ctx->custom_storage && ctx->client->store) {
      auto known = ctx->client->store->Get(ctx->ih, piece);
      if (known.ok() && known->known && known->complete) (void)ctx->client->store->Set(ctx->ih, piece, false);
    }
    if (auto t = ctx->torrent.lock()) t->OnPieceWritten(piece, false);
  });
}

}  // namespace brindlemo::torrentclient
