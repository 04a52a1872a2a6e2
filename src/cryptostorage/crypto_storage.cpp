/*
 * Presents an encrypted torrent to the engine while the disk holds only its plaintext. Received
 * pieces gather in recvBuf_, and MarkComplete decrypts them into the plaintext store, or parks
 * them sealed in a spill file until piece 0 brings the base nonce. Reads go the other way: a piece
 * not held in either place is sealed again from the plaintext, checked against its known tag or
 * hash, and kept in a bounded cache. CryptoStorage validates the configuration and forwards to the
 * torrent it opened last. The mutex mu_ guards the mutable state, methods ending in "Locked"
 * expect it held, and a null pt_ means closed.
 */
#include "cryptostorage/crypto_storage.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "cryptostorage/file_store.h"
#include "e2ee/bre2.h"

namespace brindlemo::cryptostorage {
namespace {

constexpr std::int64_t kDefaultGenCacheBytes = 48 << 20;
// Enough for the pieces in flight at once (received, being opened, generated).
constexpr std::size_t kIdlePieceBuffers = 4;

Error ClosedError() { return Error("cryptostorage: torrent storage closed"); }

std::array<std::uint8_t, 20> Sha1(ByteView data) {
  std::array<std::uint8_t, 20> md;
  SHA1(data.data(), data.size(), md.data());
  return md;
}

}  // namespace

// The whole value must be a non-negative decimal number; "64M", an empty string or a number too
// large for 64 bits falls back to the default. "0" is valid and turns the cache off, because
// cacheGeneratedLocked stores nothing under a cap of zero.
std::int64_t genCacheCapBytes() {
  const char* v = std::getenv("BRINDLEMO_GEN_CACHE_BYTES");
  if (v == nullptr) return kDefaultGenCacheBytes;
  std::int64_t n = 0;
  const char* end = v + std::strlen(v);
  auto [ptr, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || ptr != end || ptr == v || n < 0) return kDefaultGenCacheBytes;
  return n;
}

// Checks what can be judged without a torrent, such as lengths and multiples. Whether the hashes
// and tags match the number of pieces is known only in OpenCryptoTorrent, which checks it there.
Result<std::shared_ptr<CryptoStorage>> New(Config cfg) {
  if (cfg.Key.size() != e2ee::kKeySize) {
    return Error(fmt::format("cryptostorage: key must be 32 bytes, got {}", cfg.Key.size()));
  }
  if (cfg.PlaintextPath.empty() && !cfg.Plaintext) return Error("cryptostorage: PlaintextPath or Plaintext required");
  if (!cfg.PieceCompletion) return Error("cryptostorage: PieceCompletion required");
  if (!cfg.Log) cfg.Log = utils::Log();
  if (cfg.BaseNonce && cfg.BaseNonce->size() != e2ee::kNonceSize) {
    return Error(fmt::format("cryptostorage: BaseNonce must be 12 bytes, got {}", cfg.BaseNonce->size()));
  }
  if (cfg.Piece0Slot && cfg.Piece0Slot->size() != e2ee::kSlotSize) {
    return Error(fmt::format("cryptostorage: Piece0Slot must be 512 bytes, got {}", cfg.Piece0Slot->size()));
  }
  if (cfg.PieceHashes.size() % 20 != 0) {
    return Error(fmt::format("cryptostorage: PieceHashes must be a multiple of 20 bytes, got {}", cfg.PieceHashes.size()));
  }
  if (cfg.PieceTags.size() % e2ee::kTagSize != 0) {
    return Error(fmt::format("cryptostorage: PieceTags must be a multiple of 16 bytes, got {}", cfg.PieceTags.size()));
  }
  return std::make_shared<CryptoStorage>(std::move(cfg));
}

Result<std::shared_ptr<torrentclient::TorrentStorage>> CryptoStorage::OpenTorrent(
    const torrentclient::TorrentGeometry& geometry) {
  auto t = OpenCryptoTorrent(geometry);
  if (!t.ok()) return t.error();
  return std::shared_ptr<torrentclient::TorrentStorage>(*t);
}

Result<std::shared_ptr<CryptoTorrent>> CryptoStorage::OpenCryptoTorrent(const torrentclient::TorrentGeometry& geometry) {
  if (!geometry.files.empty()) {
    return Error(fmt::format(
        "cryptostorage: only single-file (contents-only E2EE) torrents are supported, got {} files",
        geometry.files.size()));
  }
  // The chunk is the plaintext share of one piece, so file offsets in the plaintext count in
  // chunks while offsets in the torrent count in piece lengths.
  auto chunk = e2ee::BRE2ChunkSize(geometry.piece_length);
  if (!chunk.ok()) return chunk.error();
  // Every BRE2 piece carries its prefix and tag; a torrent whose last piece
  // is shorter was not made by BRE2 seeding and could never decrypt.
  if (geometry.num_pieces > 0 && geometry.PieceSize(geometry.num_pieces - 1) < e2ee::kOverhead) {
    return Error(fmt::format("cryptostorage: last piece {} is {} bytes, shorter than the {} every BRE2 piece carries",
                             geometry.num_pieces - 1, geometry.PieceSize(geometry.num_pieces - 1), e2ee::kOverhead));
  }
  auto gcm = e2ee::newGCM(cfg_.Key);
  if (!gcm.ok()) return gcm.error();
  if (!cfg_.PieceHashes.empty() &&
      cfg_.PieceHashes.size() != static_cast<std::size_t>(geometry.num_pieces) * 20) {
    return Error(fmt::format("cryptostorage: {} piece hashes given for {} pieces", cfg_.PieceHashes.size() / 20,
                             geometry.num_pieces));
  }
  if (!cfg_.PieceTags.empty() &&
      cfg_.PieceTags.size() != static_cast<std::size_t>(geometry.num_pieces) * e2ee::kTagSize) {
    return Error(fmt::format("cryptostorage: {} piece tags given for {} pieces", cfg_.PieceTags.size() / e2ee::kTagSize,
                             geometry.num_pieces));
  }
  // A store given in the configuration wins over the path. In both cases the torrent's Close
  // closes it.
  std::shared_ptr<PlaintextStore> pt = cfg_.Plaintext;
  if (!pt) {
    Result<std::shared_ptr<FileStore>> opened =
        cfg_.ReadOnlyPlaintext ? OpenFileStoreReadOnly(cfg_.PlaintextPath) : openFileStore(cfg_.PlaintextPath);
    if (!opened.ok()) return Wrap("cryptostorage: opening plaintext file", opened.error());
    pt = *opened;
  }
  CryptoTorrent::Params p{
      .gcm = *gcm,
      .geometry = geometry,
      .chunkSize = *chunk,
      .pieceComp = cfg_.PieceCompletion,
      .log = cfg_.Log->WithField("infohash", geometry.info_hash.Hex()),
      .pt = std::move(pt),
      .baseNonce = cfg_.BaseNonce,
      .piece0Slot = cfg_.Piece0Slot,
      .onSecrets = cfg_.OnSecretsLearned,
      .pieceHashes = cfg_.PieceHashes,
      .pieceTags = cfg_.PieceTags,
      .genCacheCap = genCacheCapBytes(),
  };
  auto t = std::make_shared<CryptoTorrent>(std::move(p));
  std::lock_guard lock(mu_);
  // Close, BaseNonce and Piece0Slot of the storage act on this latest torrent only.
  t_ = t;
  return t;
}

Status CryptoStorage::Close() {
  std::shared_ptr<CryptoTorrent> t;
  {
    std::lock_guard lock(mu_);
    // The pointer is taken out under the lock and closed outside it, so a second Close finds
    // nothing and succeeds, and other callers are not held up by the file work.
    t = std::move(t_);
    t_.reset();
  }
  if (!t) return Ok();
  return t->Close();
}

Bytes CryptoStorage::BaseNonce() {
  std::shared_ptr<CryptoTorrent> t;
  {
    std::lock_guard lock(mu_);
    t = t_;
  }
  return t ? t->BaseNonce() : Bytes();
}

Bytes CryptoStorage::Piece0Slot() {
  std::shared_ptr<CryptoTorrent> t;
  {
    std::lock_guard lock(mu_);
    t = t_;
  }
  return t ? t->Piece0Slot() : Bytes();
}

// Several members are computed from geometry_, which has been moved into place by then. Members
// are initialised in the order the class declares them, so geometry_ must stay declared ahead of
// those that read it.
CryptoTorrent::CryptoTorrent(Params p)
    : gcm_(std::move(p.gcm)),
      geometry_(std::move(p.geometry)),
      infoHash_(geometry_.info_hash),
      chunkSize_(p.chunkSize),
      overhead_(geometry_.piece_length - p.chunkSize),
      pieceLen_(geometry_.piece_length),
      log_(std::move(p.log)),
      pieceHashes_(std::move(p.pieceHashes)),
      genCacheCap_(p.genCacheCap),
      buffers_(PieceBuffers::Make(kIdlePieceBuffers)),
      pieceComp_(std::move(p.pieceComp)),
      pt_(std::move(p.pt)),
      baseNonce_(std::move(p.baseNonce)),
      piece0Slot_(std::move(p.piece0Slot)),
      onSecrets_(std::move(p.onSecrets)),
      knownTags_(static_cast<std::size_t>(std::max(geometry_.num_pieces, 0))) {
  // Tag i sits at bytes i*16 to i*16+15 of the joined string. With no tags given the condition
  // fails at once and each entry stays unset, to be filled by sealPiece or MarkComplete.
  for (std::size_t i = 0; i < knownTags_.size() && (i + 1) * e2ee::kTagSize <= p.pieceTags.size(); ++i) {
    auto& tag = knownTags_[i].emplace();
    std::copy_n(p.pieceTags.begin() + static_cast<std::ptrdiff_t>(i * e2ee::kTagSize), e2ee::kTagSize, tag.begin());
  }
}

CryptoTorrent::~CryptoTorrent() = default;  // the spill file deletes itself

Bytes CryptoTorrent::BaseNonce() {
  std::lock_guard lock(mu_);
  return baseNonce_.value_or(Bytes());
}

Bytes CryptoTorrent::Piece0Slot() {
  std::lock_guard lock(mu_);
  return piece0Slot_.value_or(Bytes());
}

bool CryptoTorrent::HasSpillFile() {
  std::lock_guard lock(mu_);
  return spill_ != nullptr;
}

std::string CryptoTorrent::SpillPath() {
  std::lock_guard lock(mu_);
  return spill_ ? spill_->Path() : std::string();
}

std::size_t CryptoTorrent::PendingCount() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::size_t CryptoTorrent::CachedPieces() {
  std::lock_guard lock(mu_);
  return genCache_.size();
}

std::int64_t CryptoTorrent::CachedBytes() {
  std::lock_guard lock(mu_);
  return genCacheBytes_;
}

// Chooses the proof a regenerated piece must meet. The tag is preferred because comparing 16 bytes
// is cheaper than hashing the piece. Piece 0 uses its SHA-1 whenever hashes exist: its header slot
// is copied in and is not an input to the sealing, so only the hash covers it. If neither is known
// both fields stay empty, and sealPiece refuses. The caller must pass a piece within range, as the
// index is not checked.
CryptoTorrent::Expected CryptoTorrent::expectedLocked(int piece) const {
  Expected e;
  const auto& tag = knownTags_[static_cast<std::size_t>(piece)];
  if (tag && (piece != 0 || pieceHashes_.empty())) {
    e.tag = *tag;
  } else if (!pieceHashes_.empty()) {
    std::array<std::uint8_t, 20> h;
    std::memcpy(h.data(), pieceHashes_.data() + static_cast<std::size_t>(piece) * 20, 20);
    e.sha1 = h;
  }
  return e;
}

Result<CryptoTorrent::PieceRef> CryptoTorrent::pieceBytes(int piece) {
  std::int64_t len = pieceSize(piece);
  {
    // A piece being received is served from its buffer, shared rather than
    // copied: the engine hashes it (and smart-ban re-reads it) only once its
    // writes have landed, so nothing writes it while it is read.
    std::lock_guard lock(mu_);
    if (!pt_) return ClosedError();
    // recvBuf_ has to be asked before pending_: a piece whose spill write failed is listed in
    // both, and only the buffer has its bytes.
    if (auto it = recvBuf_.find(piece); it != recvBuf_.end()) return PieceRef(it->second);
    if (auto it = pending_.find(piece); it != pending_.end()) {
      auto data = spillReadLocked(piece, it->second);
      if (!data.ok()) return data.error();
      return std::make_shared<const Bytes>(std::move(*data));
    }
  }
  return generatePiece(piece, len);
}

// Lets concurrent readers of one piece share a single sealing. The first caller registers a future
// in inflight_ and does the work outside the lock; the others find that future and wait for the
// same result, error included.
Result<CryptoTorrent::PieceRef> CryptoTorrent::generatePiece(int piece, std::int64_t cipher_len) {
  std::promise<PieceResult> promise;
  std::shared_future<PieceResult> waiting;
  Bytes nonce, slot;
  {
    std::lock_guard lock(mu_);
    if (!pt_) return ClosedError();
    if (auto it = genCache_.find(piece);
        it != genCache_.end() && static_cast<std::int64_t>(it->second->size()) == cipher_len) {
      return it->second;
    }
    if (auto it = inflight_.find(piece); it != inflight_.end()) {
      waiting = it->second;
    } else {
      // These refusals come before the entry in inflight_ is made, so an early return never leaves
      // a future behind that nobody will fulfil.
      if (!baseNonce_) return Error(fmt::format("cryptostorage: cannot regenerate piece {}, base nonce unknown", piece));
      if (piece == 0 && !piece0Slot_) return Error("cryptostorage: cannot regenerate piece 0, header slot unknown");
      nonce = *baseNonce_;
      if (piece == 0) slot = *piece0Slot_;
      inflight_.emplace(piece, promise.get_future().share());
    }
  }
  if (waiting.valid()) {
    // Waiting happens without mu_, since the thread doing the work needs the lock to finish.
    ++waiters_;
    Result<PieceRef> shared = *waiting.get();
    --waiters_;
    return shared;
  }

  Result<PieceRef> result = Error("cryptostorage: piece generation failed");
  // An exception must not escape here: the inflight_ entry would stay, and later readers of the
  // piece would wait on a promise that was abandoned.
  try {
    result = sealPiece(piece, cipher_len, nonce, slot);
  } catch (const std::exception& e) {
    result = Error(fmt::format("cryptostorage: generating piece {}: {}", piece, e.what()));
  }
  {
    std::lock_guard lock(mu_);
    // Leaving inflight_ and entering the cache happen under one lock, so a reader arriving now
    // finds the cached piece instead of starting over. After a Close pt_ is null and nothing is
    // cached.
    inflight_.erase(piece);
    if (result.ok() && pt_) cacheGeneratedLocked(piece, *result);
  }
  promise.set_value(std::make_shared<const Result<PieceRef>>(result));
  return result;
}

// Rebuilds a piece as header slot, ciphertext and tag. The slot takes 512 bytes and the tag 16, so
// a last piece of 1000 bytes holds 472 bytes of plaintext. The result is returned only if it
// equals what was sealed before. The lock is held for short copies only, never during the file
// read or the encryption.
Result<CryptoTorrent::PieceRef> CryptoTorrent::sealPiece(int piece, std::int64_t cipher_len, const Bytes& nonce,
                                                        const Bytes& slot) {
  const std::int64_t plain_len = cipher_len - overhead_;
  if (plain_len < 0) {
    return Error(fmt::format("cryptostorage: piece {} cipherLen {} < overhead {}", piece, cipher_len, overhead_));
  }
  std::shared_ptr<PlaintextStore> pt;
  Expected want;
  {
    std::lock_guard lock(mu_);
    pt = pt_;
    want = expectedLocked(piece);
  }
  if (!pt) return ClosedError();
  // Without the piece's hash nothing proves the plaintext is still the one
  // that was sealed under this nonce: refuse rather than risk a second one.
  if (!want.sha1 && !want.tag) return Error(fmt::format("cryptostorage: cannot regenerate piece {}, its hash is unknown", piece));
  std::shared_ptr<Bytes> out = buffers_->Get(static_cast<std::size_t>(cipher_len));
  std::uint8_t* chunk = out->data() + e2ee::kSlotSize;
  if (plain_len > 0) {
    // Plaintext is stored without gaps, so the offset counts in chunks. With pieces of 1048576
    // bytes and 528 of overhead a chunk is 1048048 bytes, and piece 2 starts at 2096096.
    auto r = pt->ReadAt(std::span(chunk, static_cast<std::size_t>(plain_len)), piece * chunkSize_);
    if (!r.ok()) return Wrap(fmt::format("cryptostorage: reading plaintext for piece {}", piece), r.error());
    if (*r < static_cast<std::size_t>(plain_len)) {
      return Wrap(fmt::format("cryptostorage: reading plaintext for piece {}", piece), Error("EOF"));
    }
  }
  if (piece == 0) {
    std::copy(slot.begin(), slot.end(), out->begin());
  } else {
    // The buffer may hold old bytes, and the slot of later pieces must be zero or the SHA-1 over
    // the whole piece would differ.
    std::fill_n(out->begin(), e2ee::kSlotSize, 0);
  }
  // Sealing in place: GCM reads each block before writing it.
  BR_TRY(e2ee::EncryptBRE2ChunkInto(*gcm_, nonce, static_cast<std::uint32_t>(piece),
                                    ByteView(chunk, static_cast<std::size_t>(plain_len)), chunk));
  // The comparison comes before anything leaves this method. If the plaintext had changed, handing
  // out the new ciphertext would expose two messages under one GCM key and nonce, which reveals
  // their XOR.
  const bool matches = want.tag ? std::equal(want.tag->begin(), want.tag->end(), out->end() - e2ee::kTagSize)
                                : Sha1(*out) == *want.sha1;
  if (matches && !want.tag) {
    // Known good from now on: the next generation compares its tag only.
    std::lock_guard lock(mu_);
    std::copy(out->end() - e2ee::kTagSize, out->end(), knownTags_[static_cast<std::size_t>(piece)].emplace().begin());
  }
  if (!matches) {
    log_.Warnf("cryptostorage: piece {} no longer matches its hash; the plaintext changed, reporting it missing", piece);
    std::shared_ptr<PieceCompletionStore> store;
    {
      std::lock_guard lock(mu_);
      invalidateGenCacheLocked(piece);
      // The pointer is copied so that the completion record is written after the lock is released.
      store = pieceComp_;
    }
    if (store) {
      auto st = store->Set(infoHash_, piece, false);
      if (!st.ok()) log_.WithError(st.error()).Warnf("cryptostorage: recording piece {} missing failed", piece);
    }
    return Error::WithDetail(
        fmt::format("cryptostorage: regenerated piece {} does not match its hash (the plaintext changed)", piece),
        std::make_shared<const PieceChanged>(piece));
  }
  return PieceRef(std::move(out));
}

// Refuses a piece larger than the whole cap and one that is already present; a duplicate would be
// counted twice in genCacheBytes_. The map, the order queue and the byte count must change
// together, as trimming relies on them agreeing.
void CryptoTorrent::cacheGeneratedLocked(int piece, PieceRef data) {
  const auto size = static_cast<std::int64_t>(data->size());
  if (genCacheCap_ <= 0 || size > genCacheCap_ || genCache_.count(piece) != 0) return;
  genCache_.emplace(piece, std::move(data));
  genCacheOrder_.push_back(piece);
  genCacheBytes_ += size;
  trimGenCacheLocked();
}

void CryptoTorrent::trimGenCacheLocked() {
  // One budget for the pieces being received and the pieces made for
  // peers: a download that also serves (a swarm) holds both at once. The
  // pieces being received come first; the cache keeps a quarter of its
  // size whatever they hold, as peers read a piece block by block.
  const std::int64_t receiving = static_cast<std::int64_t>(recvBuf_.size()) * pieceLen_;
  // With a cap of 48 MiB, 4 MiB pieces and ten of them being received, 40 MiB are taken. The rest
  // would be 8 MiB, but the quarter is 12 MiB, so three cached pieces stay.
  const std::int64_t room = std::max(genCacheCap_ / 4, genCacheCap_ - receiving);
  // Evicts in order of insertion, not of last use, and stops at one entry so that the newest piece
  // survives even when it exceeds the room. Readers that hold a reference keep the bytes alive
  // after the eviction.
  while (genCacheBytes_ > room && genCacheOrder_.size() >= 2) {
    int oldest = genCacheOrder_.front();
    genCacheOrder_.pop_front();
    auto it = genCache_.find(oldest);
    genCacheBytes_ -= static_cast<std::int64_t>(it->second->size());
    genCache_.erase(it);
  }
}

void CryptoTorrent::invalidateGenCacheLocked(int piece) {
  auto it = genCache_.find(piece);
  if (it == genCache_.end()) return;
  genCacheBytes_ -= static_cast<std::int64_t>(it->second->size());
  genCache_.erase(it);
  genCacheOrder_.erase(std::find(genCacheOrder_.begin(), genCacheOrder_.end(), piece));
}

Result<size_t> CryptoTorrent::ReadAt(int piece, int64_t offset, std::span<char> out) {
  {
    // A held piece is read from the spill file, only the bytes asked for:
    // peers fetch it block by block, and every received block waits for
    // this lock, so a read must not copy the whole piece under it.
    std::lock_guard lock(mu_);
    auto it = pending_.find(piece);
    if (pt_ && it != pending_.end() && !recvBuf_.contains(piece)) {
      // An offset at or past the end reads zero bytes and is not an error. A read across the end
      // is cut: 16 bytes asked at offset 90 of a 100-byte piece give 10.
      if (offset < 0 || offset >= it->second) return size_t{0};
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), it->second - offset));
      BR_TRY(spillReadLocked(piece, offset, std::span(reinterpret_cast<std::uint8_t*>(out.data()), n)));
      return n;
    }
  }
  auto data = ReadPiece(piece);
  if (!data.ok()) return data.error();
  const Bytes& b = **data;
  if (offset < 0 || offset >= static_cast<std::int64_t>(b.size())) return size_t{0};
  const size_t n = std::min(out.size(), b.size() - static_cast<size_t>(offset));
  std::memcpy(out.data(), b.data() + offset, n);
  return n;
}

// The range check here protects the unchecked indexing of tags and hashes further down, so reads
// from outside must enter through this method.
Result<std::shared_ptr<const Bytes>> CryptoTorrent::ReadPiece(int piece) {
  if (piece < 0 || piece >= geometry_.num_pieces) {
    return Error(fmt::format("cryptostorage: piece {} out of range", piece));
  }
  return pieceBytes(piece);
}

Status CryptoTorrent::WriteAt(int piece, int64_t offset, std::span<const char> data) {
  if (piece < 0 || piece >= geometry_.num_pieces) {
    return Error(fmt::format("cryptostorage: piece {} out of range", piece));
  }
  std::lock_guard lock(mu_);
  if (!pt_) return ClosedError();
  const std::int64_t len = pieceSize(piece);
  if (offset < 0 || offset >= len) {
    return Error(fmt::format("cryptostorage: WriteAt piece {} offset {} out of range (len {})", piece, offset, len));
  }
  // The first block of a piece allocates its full buffer. It is cleared because a reused one could
  // hold bytes of another piece, and the cache is trimmed at once because received pieces count
  // against the same budget.
  auto [it, fresh] = recvBuf_.try_emplace(piece);
  if (fresh) {
    it->second = buffers_->Get(static_cast<std::size_t>(len));
    std::fill(it->second->begin(), it->second->end(), 0);
    trimGenCacheLocked();
  }
  // Bytes beyond the end of the piece are cut off, which matters for the shorter last piece.
  const std::size_t n = std::min(data.size(), static_cast<std::size_t>(len - offset));
  std::memcpy(it->second->data() + offset, data.data(), n);
  return Ok();
}

Status CryptoTorrent::WriteTo(int piece, const torrentclient::ByteSink& sink) {
  auto data = ReadPiece(piece);
  if (!data.ok()) return data.error();
  const Bytes& b = **data;
  return sink(std::span<const char>(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Decrypts into a separate buffer and writes only when that succeeded, so a piece that fails to
// open never reaches the plaintext file. It takes no lock itself: MarkComplete calls it without
// mu_ for the current piece and with mu_ for the held ones.
Status CryptoTorrent::decryptToDisk(PlaintextStore& pt, const Bytes& nonce, int piece, ByteView data) {
  const auto overhead = static_cast<std::size_t>(e2ee::kOverhead);
  std::shared_ptr<Bytes> plain = buffers_->Get(data.size() > overhead ? data.size() - overhead : 0);
  BR_TRY(e2ee::DecryptBRE2PieceInto(*gcm_, nonce, static_cast<std::uint32_t>(piece), data, plain->data()));
  auto w = pt.WriteAt(*plain, piece * chunkSize_);
  if (!w.ok()) return w.error();
  return Ok();
}

Status CryptoTorrent::spillWriteLocked(int piece, ByteView data) {
  if (!spill_) {
    auto created = SpillFile::Create();
    if (!created.ok()) return created.error();
    spill_ = std::move(*created);
  }
  // The spill file holds pieces still sealed, at their torrent offset. The step is therefore the
  // piece length, not the chunk size used for plaintext.
  return spill_->WriteAt(data, piece * pieceLen_);
}

Result<Bytes> CryptoTorrent::spillReadLocked(int piece, std::int64_t length) {
  Bytes out(static_cast<std::size_t>(length));
  BR_TRY(spillReadLocked(piece, 0, out));
  return out;
}

Status CryptoTorrent::spillReadLocked(int piece, std::int64_t offset, std::span<std::uint8_t> out) {
  if (!spill_) return Error(fmt::format("cryptostorage: piece {} pending but no spill file", piece));
  return spill_->ReadInto(out, piece * pieceLen_ + offset);
}

void CryptoTorrent::dropSpillLocked() {
  if (!spill_) return;
  auto st = spill_->Remove();
  // A failed removal is logged and not passed on, because the pieces have been written or given up
  // by then.
  if (!st.ok()) log_.Warnf("cryptostorage: removing spill file {}: {}", spill_->Path(), st.error().Text());
  spill_.reset();
}

// Turns a verified piece into plaintext on disk and then has it recorded. Three cases exist:
// nothing was received, so only the record is made; the base nonce is unknown, so the piece is
// parked; or it is decrypted now. Piece 0 supplies the nonce and then also flushes the parked
// pieces.
Status CryptoTorrent::MarkComplete(int piece) {
  if (piece < 0 || piece >= geometry_.num_pieces) {
    return Error(fmt::format("cryptostorage: piece {} out of range", piece));
  }
  std::unique_lock lock(mu_);
  if (!pt_) return ClosedError();
  std::shared_ptr<PieceCompletionStore> store = pieceComp_;
  auto it = recvBuf_.find(piece);
  if (it == recvBuf_.end()) {
    // Held in the spill file: it is recorded once, when piece 0 flushes it.
    if (pending_.count(piece) != 0) return Ok();
    // The plaintext is already in the store, so there is nothing to decrypt. The local copy of pt_
    // keeps the store alive once the lock is gone.
    const std::shared_ptr<PlaintextStore> pt = pt_;
    lock.unlock();
    recordWhenFlushed(*pt, std::move(store), piece);
    return Ok();
  }
  const std::shared_ptr<const Bytes> data = it->second;
  // The lengths below come from the peer's torrent: piece 0 must hold the
  // whole header slot and every piece its tag before either is read.
  if (data->size() < static_cast<std::size_t>(e2ee::kOverhead)) {
    return Error(fmt::format("cryptostorage: piece {} is {} bytes, shorter than the {} every BRE2 piece carries", piece,
                             data->size(), e2ee::kOverhead));
  }
  if (piece == 0) {
    auto nonce = e2ee::ReadBRE2BaseNonce(*data);
    if (!nonce.ok()) return nonce.error();
    baseNonce_ = std::move(*nonce);
    piece0Slot_ = Bytes(data->begin(), data->begin() + e2ee::kSlotSize);
    // The callback runs with mu_ held and receives copies. It should work from those and not call
    // back into this torrent, whose accessors take the same lock.
    if (onSecrets_) onSecrets_(Bytes(*baseNonce_), Bytes(*piece0Slot_));
  }
  // The engine verified the whole piece, its tag included.
  std::copy(data->end() - e2ee::kTagSize, data->end(), knownTags_[static_cast<std::size_t>(piece)].emplace().begin());

  if (!baseNonce_) {
    // Before piece 0: hold the verified piece until the nonce is known.
    pending_[piece] = static_cast<std::int64_t>(data->size());
    auto st = spillWriteLocked(piece, *data);
    if (st.ok()) {
      recvBuf_.erase(it);
    } else {
      log_.Warnf("cryptostorage: spilling pending piece {}, keeping it in RAM: {}", piece, st.error().Text());
    }
    return Ok();
  }

  // Opening and writing run outside the lock, so other pieces keep flowing;
  // until the plaintext is written, reads of this piece use its buffer.
  const Bytes nonce = *baseNonce_;
  const std::shared_ptr<PlaintextStore> pt = pt_;
  lock.unlock();
  Status written = decryptToDisk(*pt, nonce, piece, *data);
  lock.lock();
  if (!written.ok()) {
    lock.unlock();
    log_.Errorf("cryptostorage: decrypting piece {} failed: {}", piece, written.error().Text());
    return written;
  }
  // Closed meanwhile: the plaintext is written all the same, so the piece is
  // still recorded complete (Close has dropped the buffers and held pieces).
  if (auto cur = recvBuf_.find(piece); cur != recvBuf_.end() && cur->second == data) recvBuf_.erase(cur);
  invalidateGenCacheLocked(piece);
  if (piece == 0 && !pending_.empty()) {
    // The flush keeps the lock throughout and erases each entry once its plaintext is written.
    // After an error the pieces not yet written are therefore still listed in pending_ and served
    // as sealed bytes. The copy is needed because the loop erases from the map it would otherwise
    // walk.
    const auto held = pending_;  // keys and lengths; entries go as they are written
    for (const auto& [j, len] : held) {
      std::shared_ptr<const Bytes> bytes;
      if (auto rb = recvBuf_.find(j); rb != recvBuf_.end()) {
        bytes = rb->second;
      } else {
        auto read = spillReadLocked(j, len);
        if (!read.ok()) {
          lock.unlock();
          log_.Errorf("cryptostorage: reading spilled pending piece {} failed: {}", j, read.error().Text());
          return read.error();
        }
        bytes = std::make_shared<const Bytes>(std::move(*read));
      }
      if (auto st = decryptToDisk(*pt, nonce, j, *bytes); !st.ok()) {
        lock.unlock();
        log_.Errorf("cryptostorage: flushing pending piece {} failed: {}", j, st.error().Text());
        return st;
      }
      invalidateGenCacheLocked(j);
      recordWhenFlushed(*pt, store, j);
      recvBuf_.erase(j);
      pending_.erase(j);
    }
    dropSpillLocked();
  }
  lock.unlock();
  recordWhenFlushed(*pt, std::move(store), piece);
  return Ok();
}

// Ties the completion record to the store's flush, so that a crash cannot leave a record for
// plaintext that never reached the disk. The callback owns copies of all it uses and does not
// capture this, so it may run after the torrent is gone.
void CryptoTorrent::recordWhenFlushed(PlaintextStore& pt, std::shared_ptr<PieceCompletionStore> store, int piece) {
  // A record that fails costs a fetch after a restart, not the data: the
  // download goes on.
  pt.AfterFlush([store = std::move(store), ih = infoHash_, piece, log = log_] {
    if (auto st = store->Set(ih, piece, true); !st.ok()) {
      log.Warnf("cryptostorage: recording piece {} complete: {}", piece, st.error().Text());
    }
  });
}

Status CryptoTorrent::MarkNotComplete(int piece) {
  std::shared_ptr<PieceCompletionStore> store;
  {
    std::lock_guard lock(mu_);
    if (!pieceComp_) return ClosedError();
    // Forgetting the held entry matters because Completion would otherwise go on reporting the
    // piece as complete. Its bytes in the spill file are simply overwritten if the piece is held
    // again.
    pending_.erase(piece);
    invalidateGenCacheLocked(piece);
    store = pieceComp_;
  }
  return store->Set(infoHash_, piece, false);
}

Result<PieceCompletionStore::Completion> CryptoTorrent::Completion(int piece) {
  std::shared_ptr<PieceCompletionStore> store;
  {
    std::lock_guard lock(mu_);
    // Held pieces count as complete although the store has no record of them yet; otherwise the
    // engine would fetch them again while they wait for piece 0.
    if (pending_.count(piece) != 0) return PieceCompletionStore::Completion{true, true};
    if (!pieceComp_) return ClosedError();
    // Without the base nonce nothing recorded for this torrent can be
    // trusted or served (a record whose nonce was lost): fetch it all again,
    // piece 0 first, which brings the nonce back.
    if (!baseNonce_) return PieceCompletionStore::Completion{false, true};
    store = pieceComp_;
  }
  return store->Get(infoHash_, piece);
}

bool CryptoTorrent::Held(int piece) {
  std::lock_guard lock(mu_);
  return pending_.count(piece) != 0;
}

Status CryptoTorrent::Sync() {
  std::shared_ptr<PlaintextStore> pt;
  {
    std::lock_guard lock(mu_);
    if (!pt_) return ClosedError();
    // While pieces wait for piece 0 the plaintext has gaps, so reporting a successful sync would
    // be misleading.
    if (!pending_.empty()) {
      return Error(fmt::format("cryptostorage: {} verified pieces still wait for piece 0", pending_.size()));
    }
    pt = pt_;
  }
  return pt->Sync();
}

// Can be called again: the second time there is no spill file and no store left. Held pieces are
// dropped unwritten, and as they were never recorded they are fetched again later. The nonce, the
// header slot and the known tags stay readable.
Status CryptoTorrent::Close() {
  std::lock_guard lock(mu_);
  dropSpillLocked();
  Status result;
  if (pt_) result = pt_->Close();
  pt_.reset();
  pieceComp_.reset();
  recvBuf_.clear();
  pending_.clear();
  genCache_.clear();
  genCacheOrder_.clear();
  genCacheBytes_ = 0;
  return result;
}

namespace {

// Minimal bencode walking: enough to find the "pieces" string.
struct Bdecoder {
  ByteView b;
  std::size_t pos = 0;
  bool Fail() const { return pos > b.size(); }

  // Skips one value; false on malformed input.
  bool Skip(int depth = 0) {
    // The depth limit bounds the recursion, so input made of thousands of nested lists cannot
    // exhaust the stack.
    if (depth > 64 || pos >= b.size()) return false;
    const std::uint8_t c = b[pos];
    if (c == 'i') {
      while (pos < b.size() && b[pos] != 'e') ++pos;
      if (pos >= b.size()) return false;
      ++pos;
      return true;
    }
    if (c == 'l' || c == 'd') {
      ++pos;
      // Dictionaries are walked like lists: keys and values are both just values to skip.
      while (pos < b.size() && b[pos] != 'e') {
        if (!Skip(depth + 1)) return false;
      }
      if (pos >= b.size()) return false;
      ++pos;
      return true;
    }
    ByteView s;
    return String(s);
  }

  // Reads "4:spam" as length 4 and the view "spam", leaving pos at 6. The view points into the
  // input, which must outlive it.
  bool String(ByteView& out) {
    std::size_t len = 0;
    std::size_t start = pos;
    while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9') {
      len = len * 10 + (b[pos] - '0');
      // Checked after each digit, so a long run of digits stops before len can wrap around.
      if (len > b.size()) return false;
      ++pos;
    }
    if (pos == start || pos >= b.size() || b[pos] != ':') return false;
    ++pos;
    // Written as a subtraction, because pos + len is the form that could overflow; pos is at most
    // b.size() here.
    if (b.size() - pos < len) return false;
    out = b.subspan(pos, len);
    pos += len;
    return true;
  }

  // With pos at a dictionary: moves pos to the value of `key`.
  bool FindKey(std::string_view key) {
    if (pos >= b.size() || b[pos] != 'd') return false;
    ++pos;
    while (pos < b.size() && b[pos] != 'e') {
      ByteView k;
      if (!String(k)) return false;
      if (e2ee::AsText(k) == key) return true;
      if (!Skip()) return false;
    }
    return false;
  }
};

}  // namespace

// Accepts a full metainfo file or a bare info dictionary. Without an "info" key the search
// restarts at the top from the untouched copy. An empty "pieces" string passes the check and gives
// an empty result, which Config treats as no hashes given.
Result<Bytes> PieceHashesFromMetainfo(ByteView bencoded) {
  Bdecoder top{bencoded};
  Bdecoder d = top;
  if (d.FindKey("info")) {
    // A metainfo file: descend into its info dictionary.
  } else {
    d = top;
  }
  if (!d.FindKey("pieces")) return Error("cryptostorage: metainfo has no pieces");
  ByteView pieces;
  if (!d.String(pieces) || pieces.size() % 20 != 0) return Error("cryptostorage: metainfo pieces malformed");
  return Bytes(pieces.begin(), pieces.end());
}

}  // namespace brindlemo::cryptostorage
