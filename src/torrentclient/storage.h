#pragma once
// The storage seam between the BitTorrent engine and the program's own
// storages (the encrypted storage of an encrypted share implements it), and
// the piece-completion store every storage records finished pieces in.
//
// Owned by the engine package. The engine calls a StorageClient's and a
// TorrentStorage's operations from its disk worker threads, never from its
// network thread, and may call them for different pieces at the same time;
// implementations guard their own state. No libtorrent types appear here.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "utils/result.h"

namespace brindlemo::torrentclient {

// A torrent's 20-byte (version 1) info hash.
struct InfoHash {
  std::array<uint8_t, 20> bytes{};

  // 40 lower-case hexadecimal digits.
  std::string Hex() const;
  // Parses 40 hexadecimal digits (either case).
  static Result<InfoHash> FromHex(std::string_view hex);
  static InfoHash FromBytes(std::string_view raw20);
  bool IsZero() const;
  auto operator<=>(const InfoHash&) const = default;
};

// One file of a torrent as its metainfo lists it.
struct TorrentFileEntry {
  std::vector<std::string> path;  // path components below the torrent's name
  int64_t length = 0;
};

// What a storage learns about the torrent it serves.
struct TorrentGeometry {
  InfoHash info_hash;
  std::string name;
  int piece_length = 0;
  int num_pieces = 0;
  int64_t total_length = 0;
  // Empty for a single-file torrent.
  std::vector<TorrentFileEntry> files;

  // Length of piece i (the last piece may be shorter).
  int PieceSize(int piece) const;
};

// Which pieces are complete, per (info hash, piece index). One store per
// process, shared by every storage; safe from any thread.
class PieceCompletionStore {
 public:
  virtual ~PieceCompletionStore() = default;

  struct Completion {
    bool complete = false;
    bool known = false;  // false: the store has no record of this piece
  };
  virtual Result<Completion> Get(const InfoHash& ih, int piece) = 0;
  // Storages record a piece complete only once its data is on the disk
  // (after the flush that covers it).
  virtual Status Set(const InfoHash& ih, int piece, bool complete) = 0;
  // The complete pieces of one torrent (indexes below num_pieces).
  virtual Result<std::vector<bool>> CompletePieces(const InfoHash& ih, int num_pieces) = 0;
  // Forgets every record of one torrent.
  virtual Status Forget(const InfoHash& ih) = 0;
  virtual Status Close() = 0;
};

// Receives bytes, for hashing a whole piece.
using ByteSink = std::function<Status(std::span<const char>)>;

// The storage of one opened torrent. All offsets are within one piece, in
// the bytes as they travel on the wire (for an encrypted share: ciphertext).
class TorrentStorage {
 public:
  virtual ~TorrentStorage() = default;

  // Copies up to out.size() bytes of piece `piece` from `offset`; returns the
  // count (short only at the piece's end) or an error.
  virtual Result<size_t> ReadAt(int piece, int64_t offset, std::span<char> out) = 0;
  // Takes a block of a piece being downloaded.
  virtual Status WriteAt(int piece, int64_t offset, std::span<const char> data) = 0;
  // Writes the whole piece, in order, to `sink` (the engine hashes it).
  virtual Status WriteTo(int piece, const ByteSink& sink) = 0;
  // The piece passed its hash check: write it, and record it complete once
  // it is on the disk.
  virtual Status MarkComplete(int piece) = 0;
  // The piece failed its hash check (or is to be fetched again).
  virtual Status MarkNotComplete(int piece) = 0;
  virtual Result<PieceCompletionStore::Completion> Completion(int piece) = 0;
  // True while a piece that passed is held back rather than written (an
  // encrypted download keeps pieces that arrive before piece 0 aside): the
  // engine counts it as written only once this turns false.
  virtual bool Held(int piece) {
    (void)piece;
    return false;
  }
  // Makes every piece written so far durable; the engine calls it before
  // it reports the torrent complete. An error means the data is not whole.
  virtual Status Sync() { return Ok(); }
  virtual Status Close() = 0;
};

// A storage a caller hands to the engine for one torrent (an encrypted
// share's storage). The engine opens it once the torrent's info is known.
class StorageClient {
 public:
  virtual ~StorageClient() = default;
  virtual Result<std::shared_ptr<TorrentStorage>> OpenTorrent(const TorrentGeometry& geometry) = 0;
  virtual Status Close() = 0;
};

}  // namespace brindlemo::torrentclient
