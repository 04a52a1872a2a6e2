#pragma once
// A fake of the engine facade for tests: torrents whose state the test sets
// by hand (info known, pieces had, pieces written by the storage, payload
// counters, peers) and that record what the program asked of them (cloud
// tokens, priorities, download-all, drops). No network, no disk.
//
// Owned by the test. Every operation is safe from any thread; the events
// are real Notifications, so the code under test waits on them as it would
// on the engine.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torrentclient/engine.h"

namespace brindlemo::testing {

class FakeTorrent : public torrentclient::Torrent {
 public:
  // A torrent whose info is not known yet.
  FakeTorrent(torrentclient::InfoHash ih, std::string name);
  static std::shared_ptr<FakeTorrent> Make(int seed, std::string name = "file.bin");

  // ---- What the test drives ----

  // The info becomes known: `pieces` pieces of `pieceLength` bytes, the last
  // one `totalLength` - the rest. Fires GotInfo.
  void SetInfo(int pieces, int pieceLength, int64_t totalLength);
  // The engine has the piece (it passed its check). Publishes a piece-state
  // change. Completion needs the storage's write as well (SetPieceWritten).
  void SetPieceHad(int piece);
  // The storage has written the piece.
  void SetPieceWritten(int piece);
  // Both, for every piece.
  void CompleteAll();
  // A piece-state change without a change of state (a failed check).
  void PublishPieceChange(int piece);
  void SetPayload(int64_t read, int64_t written);
  void SetPeers(std::vector<torrentclient::PeerInfo> peers);
  void SetMetaInfo(std::string bencoded);
  void SetFailure(Error e);
  // The engine lets go of a dropped torrent only when the test says so
  // (ReleaseRemoval); by default at once.
  void HoldRemoval();
  void ReleaseRemoval();

  // ---- What the program asked ----

  std::vector<std::string> CloudTokens() const;
  int Drops() const;
  int DownloadAllCalls() const;
  int VerifyCalls() const;
  std::map<int, torrentclient::PiecePriority> Priorities() const;
  std::vector<std::vector<std::string>> Trackers() const;
  bool RequestsPaused() const;
  std::vector<std::string> PreferredRelayedPeers() const;
  std::vector<torrentclient::PeerAddress> AddedPeers() const;
  // Subscriptions made and not yet dropped.
  int LiveSubscriptions() const;

  // ---- The facade ----

  torrentclient::InfoHash GetInfoHash() const override { return ih_; }
  std::string Name() const override;
  Notification& GotInfo() override { return gotInfo_; }
  Notification& Complete() override { return complete_; }
  Notification& Closed() override { return closed_; }
  Notification& Removed() override { return removed_; }
  std::optional<Error> Failure() const override;
  Notification& Failed() override { return failed_; }
  int64_t BytesMissing() const override;
  int64_t TotalLength() const override;
  int NumPieces() const override;
  int PieceLength() const override;
  int NumCompletedPieces() const override;
  bool PieceComplete(int piece) const override;
  std::unique_ptr<torrentclient::PieceStateSubscription> SubscribePieceStateChanges() override;
  torrentclient::PayloadStats Stats() const override;
  std::vector<torrentclient::PeerInfo> Peers() const override;
  void AddPeers(const std::vector<torrentclient::PeerAddress>& peers) override;
  void SetPiecePriority(int piece, torrentclient::PiecePriority priority) override;
  void DownloadAll() override;
  void SetRequestsPaused(bool paused) override;
  Status WritePiece(int piece, std::string_view data) override;
  std::shared_ptr<Notification> VerifyData() override;
  Status AddTrackers(const std::vector<std::vector<std::string>>& tiers) override;
  Result<std::string> MetaInfo() const override;
  std::string MagnetLink() const override;
  void SetCloudToken(const std::string& token) override;
  torrentclient::WebRtcPeerConnStats GetWebRtcPeerConnStats() const override { return {}; }
  void PreferRelayedPeer(const std::string& peer_id) override;
  void Drop() override;

  // Closes the torrent the way the engine's Close does (no drop recorded).
  void CloseFromEngine();

 private:
  class Subscription;
  int64_t pieceSizeLocked(int piece) const;
  void publishLocked(int piece);
  void maybeCompleteLocked();

  const torrentclient::InfoHash ih_;
  Notification gotInfo_;
  Notification complete_;
  Notification closed_;
  Notification removed_;
  std::atomic<bool> holdRemoval_{false};
  Notification failed_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string name_;
  int pieces_ = 0;
  int pieceLength_ = 0;
  int64_t totalLength_ = 0;
  std::vector<bool> had_;
  std::vector<bool> written_;
  torrentclient::PayloadStats stats_;
  std::vector<torrentclient::PeerInfo> peers_;
  std::vector<torrentclient::PeerAddress> addedPeers_;
  std::optional<std::string> metaInfo_;
  std::optional<Error> failure_;
  std::vector<std::string> cloudTokens_;
  int drops_ = 0;
  int downloadAll_ = 0;
  int verify_ = 0;
  bool paused_ = false;
  std::map<int, torrentclient::PiecePriority> priorities_;
  std::vector<std::vector<std::string>> trackers_;
  std::vector<std::string> relayed_;
  std::vector<std::weak_ptr<Channel<int>>> subs_;
};

// A client that hands out torrents the test offered, keyed by the metainfo
// or magnet text the program will add.
class FakeClient : public torrentclient::Client {
 public:
  void Offer(const std::string& metainfoOrMagnet, std::shared_ptr<FakeTorrent> torrent);
  // The next add fails with this error.
  void FailNextAdd(Error e);
  std::vector<std::string> Added() const;
  std::vector<torrentclient::StorageChoice> Storages() const;

  Result<std::shared_ptr<torrentclient::Torrent>> AddTorrent(std::string_view metainfo,
                                                             const torrentclient::StorageChoice& storage) override;
  Result<std::shared_ptr<torrentclient::Torrent>> AddMagnet(std::string_view magnet,
                                                            const torrentclient::StorageChoice& storage) override;
  std::shared_ptr<torrentclient::Torrent> FindTorrent(const torrentclient::InfoHash& ih) const override;
  std::vector<std::shared_ptr<torrentclient::Torrent>> Torrents() const override;
  std::string PeerId() const override { return "brndAAAAAAAAAAAAAAAA"; }
  int ListenPort() const override { return 0; }
  void SetRelayAddress(const std::string&, bool) override {}
  Status Close() override;

 private:
  Result<std::shared_ptr<torrentclient::Torrent>> add(std::string_view key, const torrentclient::StorageChoice& storage);

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::shared_ptr<FakeTorrent>> offered_;
  std::map<torrentclient::InfoHash, std::shared_ptr<FakeTorrent>> torrents_;
  std::vector<std::string> added_;
  std::vector<torrentclient::StorageChoice> storages_;
  std::optional<Error> nextError_;
  bool closed_ = false;
};

}  // namespace brindlemo::testing
