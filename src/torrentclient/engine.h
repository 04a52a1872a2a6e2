#pragma once
// The engine facade: what the rest of the program sees of the BitTorrent
// engine. `Client` holds every torrent of the process; `Torrent` is one of
// them. The libtorrent implementation is made by CreateTorrentClient
// (torrent_client.h); tests of the share use a fake implementation.
//
// Every operation is safe from any application thread. None of them may be
// called from inside an engine hook or storage callback (they may wait on
// the engine's network thread). Events are one-shot Notifications, so a
// task selects over them together with its own stop notification.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torrentclient/storage.h"
#include "utils/result.h"
#include "utils/sync.h"

namespace brindlemo::torrentclient {

// Plain file storage: the torrent's files live below `base_dir` (a
// single-file torrent directly as base_dir/name). With `part_files` the
// files of an incomplete download are named "<name>.part" and renamed to
// their names before the download is reported complete; seeds use false.
// With `read_only` (an uploader's own files) the engine never writes or
// deletes them: pieces that no longer match are not served and never
// fetched back.
// With `root_name` the torrent's file (or top folder) is named so on disk
// instead of by the torrent's name (a download given a free name).
struct FileStorage {
  std::string base_dir;
  bool part_files = false;
  bool read_only = false;
  std::string root_name;
};

// A torrent's storage: plain files, or a storage object of the caller's.
using StorageChoice = std::variant<FileStorage, std::shared_ptr<StorageClient>>;

// Peer sources as the program tags them ("Tr" tracker list, "M" cloud peer
// dialled directly, "" relay connect requests).
struct PeerAddress {
  std::string ip;
  uint16_t port = 0;
  std::string source;
  std::string peer_id;  // 20 bytes when known (cloud peers), else empty
  bool tcp_only = false;
};

// One live connection of a torrent (past the BitTorrent handshake).
struct PeerInfo {
  std::string peer_id;    // 20 raw bytes
  std::string transport;  // "tcp" or "utp"
  std::string ip;
  uint16_t port = 0;
  bool incoming = false;
  std::string source;     // the program's tag when it added the peer
  std::vector<bool> pieces;  // pieces the peer announced
  std::string cloud_token;   // the peer's br_token, when it sent one
  int64_t payload_downloaded = 0;  // bytes of piece data received from it
  int64_t payload_uploaded = 0;    // bytes of piece data sent to it
  int download_rate = 0;           // bytes per second
  int upload_rate = 0;
};

// Counters that never go down while the torrent lives.
struct PayloadStats {
  int64_t bytes_read_data = 0;     // piece data received
  int64_t bytes_written_data = 0;  // piece data sent
  int connected_peers = 0;
};

enum class PiecePriority { kNone, kNormal, kHigh, kNow };

// A subscription to piece-state changes (a piece completed, or failed its
// check). The engine closes the channel when the torrent closes; dropping
// the subscription ends it.
class PieceStateSubscription {
 public:
  virtual ~PieceStateSubscription() = default;
  virtual Channel<int>& Changes() = 0;
};

// WebRTC statistics per tracker URL, then per connection key; each report
// is JSON text. The current engine has no WebRTC transport: always empty.
using WebRtcPeerConnStats = std::map<std::string, std::map<std::string, std::string>>;

class Torrent {
 public:
  virtual ~Torrent() = default;

  virtual InfoHash GetInfoHash() const = 0;
  // The torrent's name once its info is known, else the magnet's name or "".
  virtual std::string Name() const = 0;

  // Fires once the torrent's info (metadata) is known.
  virtual Notification& GotInfo() = 0;
  // Fires when every piece is had AND written by the storage and flushed
  // to the disk (a plain download's ".part" files flushed, renamed, and
  // their folders flushed). A torrent added complete fires at once.
  virtual Notification& Complete() = 0;
  // Fires when the torrent leaves the engine (Drop or the client's Close).
  virtual Notification& Closed() = 0;
  // Fires after Closed, once the engine has let go of the torrent: its
  // storage is closed and nothing more is written to its files or its
  // piece-completion records.
  virtual Notification& Removed() = 0;
  // Set when a storage failure after a piece passed its check, or a fatal
  // engine error, makes the torrent unusable; empty otherwise.
  virtual std::optional<Error> Failure() const = 0;
  // Fires once Failure is set.
  virtual Notification& Failed() = 0;

  // Bytes still missing; the largest int64 before the info is known.
  virtual int64_t BytesMissing() const = 0;
  virtual int64_t TotalLength() const = 0;
  virtual int NumPieces() const = 0;
  virtual int PieceLength() const = 0;
  virtual int NumCompletedPieces() const = 0;
  virtual bool PieceComplete(int piece) const = 0;
  virtual std::unique_ptr<PieceStateSubscription> SubscribePieceStateChanges() = 0;

  virtual PayloadStats Stats() const = 0;
  virtual std::vector<PeerInfo> Peers() const = 0;
  virtual void AddPeers(const std::vector<PeerAddress>& peers) = 0;

  virtual void SetPiecePriority(int piece, PiecePriority priority) = 0;
  // Every piece wanted at normal priority.
  virtual void DownloadAll() = 0;
  // Holds back (true) or resumes (false) piece requests; peers stay connected.
  virtual void SetRequestsPaused(bool paused) = 0;
  // Writes a whole piece's bytes through the storage; the engine checks it.
  virtual Status WritePiece(int piece, std::string_view data) = 0;
  // Checks the data on disk again, piece by piece. The notification fires
  // when the engine reports the check done (the pieces' states are then the
  // check's) or the torrent closes.
  virtual std::shared_ptr<Notification> VerifyData() = 0;

  // Tiers of announce URLs, added to what the torrent has.
  virtual Status AddTrackers(const std::vector<std::vector<std::string>>& tiers) = 0;
  // The bencoded metainfo (info, announce list); error before the info is known.
  virtual Result<std::string> MetaInfo() const = 0;
  // A magnet link with the info hash, name and trackers.
  virtual std::string MagnetLink() const = 0;

  // A relayed tunnel to this peer id opened: its direct connections are
  // closed and new direct ones refused while the relayed one is wanted.
  virtual void PreferRelayedPeer(const std::string& peer_id) = 0;

  // The cloud token carried in later extended handshakes ("" clears it).
  virtual void SetCloudToken(const std::string& token) = 0;
  virtual WebRtcPeerConnStats GetWebRtcPeerConnStats() const = 0;

  // Removes the torrent from the engine (files stay); fires Closed.
  virtual void Drop() = 0;
};

// The length of one piece: the piece length, except for the last piece,
// which holds what is left; 0 outside the torrent. The torrent's info must
// be known.
inline int64_t PieceSize(const Torrent& t, int piece) {
  const TorrentGeometry geometry{
      .piece_length = t.PieceLength(), .num_pieces = t.NumPieces(), .total_length = t.TotalLength()};
  return geometry.PieceSize(piece);
}

class Client {
 public:
  virtual ~Client() = default;

  // Adds a torrent from a bencoded metainfo file or a bare bencoded info
  // dictionary, or hands back the torrent with that info hash when the
  // engine already has it. Pieces the piece-completion store knows as
  // complete are taken as had, without hashing.
  virtual Result<std::shared_ptr<Torrent>> AddTorrent(std::string_view metainfo,
                                                      const StorageChoice& storage) = 0;
  // Adds (or gets) a torrent from a magnet link; its trackers, web seeds and
  // peer addresses are merged in.
  virtual Result<std::shared_ptr<Torrent>> AddMagnet(std::string_view magnet,
                                                     const StorageChoice& storage) = 0;
  virtual std::shared_ptr<Torrent> FindTorrent(const InfoHash& ih) const = 0;
  virtual std::vector<std::shared_ptr<Torrent>> Torrents() const = 0;

  // Marks (or unmarks) a local address as a relayed tunnel's own: the
  // engine's connections from or to it are relayed, and win over direct
  // connections to the same peer. Other loopback addresses (bridges of
  // other transports) are not relayed.
  virtual void SetRelayAddress(const std::string& ip, bool relayed) = 0;

  // The 20-byte peer id used on every connection.
  virtual std::string PeerId() const = 0;
  // The listening port (TCP and uTP share it); 0 when not listening.
  virtual int ListenPort() const = 0;

  // Stops the engine; every torrent's Closed fires. Safe to call twice.
  virtual Status Close() = 0;
};

}  // namespace brindlemo::torrentclient
