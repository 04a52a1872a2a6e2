#pragma once
// The engine client's torrent: the Torrent facade over a libtorrent torrent
// handle. It keeps which pieces are written and durable (a caller's
// storage may hold passed pieces back), fires Complete once the data is on
// the disk (a plain download's ".part" files renamed and their folders
// flushed), catches up on the alerts it waits for, and puts the WebSocket
// trackers kept from libtorrent back into its metainfo and magnet link.
//
// Made and owned by the client (LtClient), shared with its callers. The
// facade is safe from any thread; the engine side is called by the alert
// thread and the worker pool as marked. Includes libtorrent; keep it out of
// headers that the rest of the program includes.

#include <libtorrent/socket.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torrentclient/engine.h"
#include "torrentclient/torrent_context.h"
#include "utils/sync.h"

namespace brindlemo::torrentclient {

class LtClient;
class LtSubscription;

// The info hash's bytes, as the WebRTC side names torrents.
std::string RawInfoHash(const InfoHash& ih);

class LtTorrent final : public Torrent, public std::enable_shared_from_this<LtTorrent> {
 public:
  // `ti` is null for a magnet torrent until its metadata arrives.
  LtTorrent(lt::torrent_handle h, std::shared_ptr<TorrentContext> ctx, std::shared_ptr<lt::torrent_info const> ti,
            bool part_files, bool read_only, std::vector<bool> initially_written, std::vector<bool> final_named,
            std::string magnet_name);

  // Called once the object is owned by a shared_ptr.
  void Start();

  InfoHash GetInfoHash() const override { return ctx_->ih; }

  bool TcpOnlyPeer(const std::string& endpoint) const { return ctx_->TcpOnly(endpoint); }

  std::string Name() const override;

  Notification& GotInfo() override { return got_info_; }
  Notification& Complete() override { return complete_; }
  Notification& Closed() override { return closed_; }
  Notification& Removed() override { return ctx_->removal->Done(); }
  Notification& Failed() override { return failed_; }

  std::optional<Error> Failure() const override;
  int64_t BytesMissing() const override;
  int64_t TotalLength() const override;
  int NumPieces() const override;
  int PieceLength() const override;
  int NumCompletedPieces() const override;
  bool PieceComplete(int piece) const override;
  std::unique_ptr<PieceStateSubscription> SubscribePieceStateChanges() override;
  PayloadStats Stats() const override;
  std::vector<PeerInfo> Peers() const override;
  void AddPeers(const std::vector<PeerAddress>& peers) override;
  void SetPiecePriority(int piece, PiecePriority priority) override;
  void DownloadAll() override;
  void SetRequestsPaused(bool paused) override;
  Status WritePiece(int piece, std::string_view data) override;
  std::shared_ptr<Notification> VerifyData() override;
  Status AddTrackers(const std::vector<std::vector<std::string>>& tiers) override;
  Result<std::string> MetaInfo() const override;
  std::string MagnetLink() const override;
  void PreferRelayedPeer(const std::string& peer_id) override;
  void SetCloudToken(const std::string& token) override;
  WebRtcPeerConnStats GetWebRtcPeerConnStats() const override;
  void Drop() override;

  // --- engine side ---

  const lt::torrent_handle& handle() const { return h_; }
  const std::shared_ptr<TorrentContext>& ctx() const { return ctx_; }
  void set_client(std::weak_ptr<LtClient> c) { client_ = std::move(c); }
  // Dials `ep` over uTP, whatever the engine's choice of transport.
  void DialOverUtp(const lt::tcp::endpoint& ep);

  // Alert thread: the metadata of a magnet torrent arrived.
  void OnMetadata();

  // Worker pool: a piece passed and its storage made it durable.
  void OnPieceWritten(int piece, bool complete);

  // Alert thread: a ".part" file got its final name.
  void OnFileRenamed(int index, bool ok, const std::string& why);

  // Alert thread: a recheck finished; the engine's view becomes ours.
  void OnChecked(lt::time_point posted);

  void SetFailure(Error e);

  // Catches up on the alerts this torrent waits for (metadata, file
  // renames): on the alert thread after the engine dropped alerts, and once
  // a magnet torrent is registered.
  void Resync();

  // Fires Closed and ends every subscription (once).
  void MarkClosed();

  // Asks the engine for the recheck VerifyData deferred, once; true when it
  // did.
  bool StartDeferredRecheck();

  // Tells every caller of VerifyData waiting so far that its check is over.
  void FirePendingChecks();

  void NotifyPieceChange(int piece);

 private:
  // `final_named`: per file, whether it keeps its final name (it came whole
  // before the download was interrupted).
  void SetInfoLocked(std::shared_ptr<lt::torrent_info const> ti, std::vector<bool> written,
                     const std::vector<bool>& final_named);

  // Caller holds mu_: counts `piece` passed (or lost) for the files holding
  // it; returns those that now have every piece and still wait for their
  // final name.
  std::vector<int> CountFilePiecesLocked(int piece, bool complete);
  // Renames each of `whole` to its final name once its data is on the disk.
  void RenameOnceFlushed(const std::vector<int>& whole);
  void RenameWhole(int index);

  // Caller holds mu_. Returns work to run after the lock is released.
  // Complete means durable on disk: a caller's storage flushes first; a
  // plain download flushes its files under their ".part" names, renames
  // those not renamed yet (a file whole and flushed before the end took its
  // name then), then flushes the folders that hold them.
  std::vector<std::function<void()>> MaybeCompleteLocked();

  void SyncThenComplete();
  void FlushFilesThenRename();
  void FlushFoldersThenComplete();

  // Runs a flush, logging how long it took.
  template <class F>
  Status Timed(F&& flush);

  void FailCompletion(Error err);

  const lt::torrent_handle h_;
  const std::shared_ptr<TorrentContext> ctx_;
  const bool part_files_;
  const bool read_only_;
  std::weak_ptr<LtClient> client_;
  std::atomic<bool> recheck_requested_{false};
  // Guarded by mu_: when the engine was last asked for a recheck, and
  // whether one waits for the check of the torrent as added.
  lt::time_point recheck_since_{};
  bool recheck_deferred_ = false;
  Notification got_info_;
  Notification complete_;
  Notification closed_;
  Notification failed_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string magnet_name_;
  std::shared_ptr<lt::torrent_info const> ti_;
  std::vector<bool> written_;  // pieces passed and durable in the storage
  std::map<int, bool> early_written_;  // the same, reported before the metadata
  int written_count_ = 0;
  std::map<int, std::string> part_renames_;  // file index -> final path, still named ".part"
  // Per file waiting for its final name, the pieces it still misses; -1 for
  // the others.
  std::vector<int> pieces_left_;
  std::set<int> pending_renames_;
  bool renaming_ = false;
  bool syncing_ = false;  // the data is being flushed before Complete fires
  bool flush_files_ = false;  // a plain download not yet flushed
  std::optional<Error> failure_;
  std::vector<std::weak_ptr<LtSubscription>> subs_;
  std::vector<std::shared_ptr<Notification>> pending_checks_;  // VerifyData callers
  bool closed_flag_ = false;
  mutable PayloadStats last_stats_;
  friend class LtSubscription;
};

}  // namespace brindlemo::torrentclient
