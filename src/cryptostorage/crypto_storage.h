#pragma once
// CryptoStorage: the engine storage of an encrypted share. The engine only
// ever sees the BRE2 torrent (prefix plus sealed chunk per piece, hashed as
// such); the disk only ever holds the plaintext.
//
// - Seeding stores no ciphertext: a piece the engine reads is regenerated
//   from the plaintext (read, seal, prefix), checked against the torrent's
//   piece hash, and kept in a small first-in first-out cache
//   (BRINDLEMO_GEN_CACHE_BYTES, default 48 MiB, 0 = off). Concurrent reads
//   of one piece share one generation. A piece that no longer matches its
//   hash (the file changed) is reported missing and nothing is sent, so no
//   two plaintexts are ever sealed under one nonce.
// - Downloading collects each piece's ciphertext in memory; once the engine
//   has verified a piece (MarkComplete) it is decrypted into the plaintext
//   store and recorded complete. Pieces verified before piece 0 wait in the
//   spill file until piece 0 gives the base nonce.
//
// Owned by the share (held through the engine's StorageClient seam); the
// engine calls the torrent storage from its disk threads, for many pieces at
// once. Sealing, hashing, and opening and writing a verified piece run
// outside the torrent's lock, so pieces move in parallel; only flushing the
// pieces held for piece 0 writes under it. Lock order: a torrent's lock,
// then the folder store's lock. The callbacks (OnSecretsLearned, under the
// torrent's lock; the folder store's manifest callback, under its own) must
// not call back into this storage.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "cryptostorage/piece_buffers.h"
#include "cryptostorage/plaintext_store.h"
#include "cryptostorage/spill_file.h"
#include "e2ee/gcm.h"
#include "torrentclient/storage.h"
#include "utils/log.h"
#include "utils/result.h"

namespace brindlemo::cryptostorage {

using torrentclient::InfoHash;
using torrentclient::PieceCompletionStore;

// Called with copies of the base nonce (12 bytes) and the header slot (512 bytes).
using SecretsCallback = std::function<void(const Bytes& base_nonce, const Bytes& piece0_slot)>;

struct Config {
  Bytes Key;                                  // the 32-byte data key
  std::string PlaintextPath;                  // used when Plaintext is not given
  std::shared_ptr<PlaintextStore> Plaintext;  // folder shares
  std::shared_ptr<PieceCompletionStore> PieceCompletion;  // owned by the application, never closed here
  std::optional<utils::Entry> Log;
  std::optional<Bytes> BaseNonce;   // when already known: 12 bytes
  std::optional<Bytes> Piece0Slot;  // when already known: 512 bytes
  SecretsCallback OnSecretsLearned;
  // The plaintext at PlaintextPath is the uploader's own file: open it for
  // reading only and never create it (a missing file is its not-exist error).
  bool ReadOnlyPlaintext = false;
  // The torrent's piece hashes (20 bytes each, in piece order) when the
  // owner knows them already (PieceHashesFromMetainfo). Regenerated pieces
  // are checked against them; a download that has no list yet checks them
  // against the pieces it verified itself (by their GCM tags).
  Bytes PieceHashes;
  // The GCM tag of each piece (16 bytes each, in piece order) when the
  // owner knows them (the share was just sealed: SeedTorrent::PieceTags).
  // A regenerated piece whose tag is known is checked by its tag alone,
  // without hashing it.
  Bytes PieceTags;
};

// The error detail of a regenerated piece that does not match its hash.
struct PieceChanged : ErrorDetail {
  explicit PieceChanged(int p) : piece(p) {}
  int piece;
};

// "cryptostorage: BRINDLEMO_GEN_CACHE_BYTES" or 48 MiB.
std::int64_t genCacheCapBytes();

class CryptoTorrent;

class CryptoStorage : public torrentclient::StorageClient {
 public:
  explicit CryptoStorage(Config cfg) : cfg_(std::move(cfg)) {}

  Result<std::shared_ptr<torrentclient::TorrentStorage>> OpenTorrent(
      const torrentclient::TorrentGeometry& geometry) override;
  // The same, with the concrete type (tests and tools).
  Result<std::shared_ptr<CryptoTorrent>> OpenCryptoTorrent(const torrentclient::TorrentGeometry& geometry);
  // Closes the torrent storage opened last, if any.
  Status Close() override;
  // Copies from the torrent opened last; empty when none or not yet learned.
  Bytes BaseNonce();
  Bytes Piece0Slot();

 private:
  const Config cfg_;
  std::mutex mu_;
  std::shared_ptr<CryptoTorrent> t_;  // guarded by mu_
};

// Validates the config: the first rule it breaks is the error.
Result<std::shared_ptr<CryptoStorage>> New(Config cfg);

// The storage of one opened torrent. Safe from any thread.
class CryptoTorrent : public torrentclient::TorrentStorage {
 public:
  struct Params {
    std::shared_ptr<const e2ee::Gcm> gcm;
    torrentclient::TorrentGeometry geometry;
    std::int64_t chunkSize;
    std::shared_ptr<PieceCompletionStore> pieceComp;
    utils::Entry log;
    std::shared_ptr<PlaintextStore> pt;
    std::optional<Bytes> baseNonce;
    std::optional<Bytes> piece0Slot;
    SecretsCallback onSecrets;
    Bytes pieceHashes;
    Bytes pieceTags;
    std::int64_t genCacheCap;
  };
  explicit CryptoTorrent(Params p);
  ~CryptoTorrent() override;

  Result<size_t> ReadAt(int piece, int64_t offset, std::span<char> out) override;
  Status WriteAt(int piece, int64_t offset, std::span<const char> data) override;
  Status WriteTo(int piece, const torrentclient::ByteSink& sink) override;
  Status MarkComplete(int piece) override;
  Status MarkNotComplete(int piece) override;
  Result<PieceCompletionStore::Completion> Completion(int piece) override;
  bool Held(int piece) override;
  Status Sync() override;
  Status Close() override;

  // The whole piece as the engine sees it.
  Result<std::shared_ptr<const Bytes>> ReadPiece(int piece);
  Bytes BaseNonce();
  Bytes Piece0Slot();
  // Observers for tests and status pages.
  bool HasSpillFile();
  std::string SpillPath();
  std::size_t PendingCount();
  std::size_t CachedPieces();
  std::int64_t CachedBytes();
  // Readers currently waiting for another reader's generation of the same piece.
  int GenerationWaiters() const { return waiters_.load(); }

 private:
  using PieceRef = std::shared_ptr<const Bytes>;
  using PieceResult = std::shared_ptr<const Result<PieceRef>>;

  Result<PieceRef> pieceBytes(int piece);
  Result<PieceRef> generatePiece(int piece, std::int64_t cipher_len);
  Result<PieceRef> sealPiece(int piece, std::int64_t cipher_len, const Bytes& nonce, const Bytes& slot);
  void cacheGeneratedLocked(int piece, PieceRef data);
  // Drops the oldest generated pieces past what the pieces being received
  // leave of the cache's size.
  void trimGenCacheLocked();
  void invalidateGenCacheLocked(int piece);
  // Opens a verified piece and writes its plaintext; no lock needed.
  Status decryptToDisk(PlaintextStore& pt, const Bytes& nonce, int piece, ByteView data);
  // Records `piece` complete in `store` once its plaintext, written
  // through `pt`, is on the disk.
  void recordWhenFlushed(PlaintextStore& pt, std::shared_ptr<PieceCompletionStore> store, int piece);
  Status spillWriteLocked(int piece, ByteView data);
  Result<Bytes> spillReadLocked(int piece, std::int64_t length);
  // Part of a held piece: `out` from `offset` within it.
  Status spillReadLocked(int piece, std::int64_t offset, std::span<std::uint8_t> out);
  void dropSpillLocked();
  // What a regenerated piece must match: the GCM tag of a copy known good
  // when there is one (under one key and nonce, an equal tag means an equal
  // ciphertext, and comparing it costs nothing, where hashing the piece
  // costs more than sealing it), else its SHA-1 from the torrent's list.
  // Piece 0 is checked by its hash when the list is known: its tag does not
  // cover the header slot in front of it.
  struct Expected {
    std::optional<std::array<std::uint8_t, 20>> sha1;
    std::optional<std::array<std::uint8_t, e2ee::kTagSize>> tag;
  };
  Expected expectedLocked(int piece) const;
  std::int64_t pieceSize(int piece) const { return geometry_.PieceSize(piece); }

  const std::shared_ptr<const e2ee::Gcm> gcm_;
  const torrentclient::TorrentGeometry geometry_;
  const InfoHash infoHash_;
  const std::int64_t chunkSize_;
  const std::int64_t overhead_;
  const std::int64_t pieceLen_;
  const utils::Entry log_;
  const Bytes pieceHashes_;  // empty when the owner gave none
  const std::int64_t genCacheCap_;
  std::atomic<int> waiters_{0};
  const std::shared_ptr<PieceBuffers> buffers_;

  std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<PieceCompletionStore> pieceComp_;  // null once closed
  std::shared_ptr<PlaintextStore> pt_;               // null once closed
  std::optional<Bytes> baseNonce_;
  std::optional<Bytes> piece0Slot_;
  std::unordered_map<int, std::shared_ptr<Bytes>> recvBuf_;
  std::map<int, std::int64_t> pending_;  // piece -> length, held until the base nonce is known
  std::unique_ptr<SpillFile> spill_;
  SecretsCallback onSecrets_;
  std::unordered_map<int, PieceRef> genCache_;
  std::deque<int> genCacheOrder_;  // oldest first
  std::int64_t genCacheBytes_ = 0;
  // One generation per piece at a time; later readers wait for its result.
  std::unordered_map<int, std::shared_future<PieceResult>> inflight_;
  // Tags of pieces known good, per piece: given by the owner, verified by
  // this download, or regenerated here and matched against their hash.
  std::vector<std::optional<std::array<std::uint8_t, e2ee::kTagSize>>> knownTags_;
};

// The "pieces" string of a bencoded metainfo file or bare info dictionary.
Result<Bytes> PieceHashesFromMetainfo(ByteView bencoded);

}  // namespace brindlemo::cryptostorage
