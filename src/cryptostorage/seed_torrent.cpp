/*
 * Builds the metadata of an encrypted torrent without storing its ciphertext: each chunk is read,
 * sealed in memory and hashed, and only its hash, tag and plaintext length are kept. buildSeed
 * prepares key, nonce and header slot, runs the workers of Build, and joins their results into the
 * bencoded info, whose SHA-1 is the info hash. The two public builders differ in where the
 * plaintext comes from and which header slot they make.
 */
#include "cryptostorage/seed_torrent.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cryptostorage/file_store.h"
#include "e2ee/bre2.h"
#include "utils/ordered_work.h"

namespace brindlemo::cryptostorage {
namespace {

Result<Bytes> RandomBytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Error("cryptostorage: secure random source failed");
  return out;
}

void AppendBytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void AppendBencodeString(Bytes& out, ByteView s) {
  // The length counts bytes, not characters: "abc" becomes "3:abc", and a two-byte UTF-8 letter
  // counts as 2.
  AppendBytes(out, fmt::format("{}:", s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// What the workers of one build share. Each worker reads, seals and hashes
// whole chunks into buffers of its own and writes only its chunks' slots.
struct Build {
  // The reader, the cipher and the two views are borrowed: their owners must stay alive and
  // unchanged until the last worker is done.
  PlaintextStore& reader;
  const e2ee::Gcm& gcm;
  ByteView nonce;
  ByteView slot;
  std::int64_t size;
  std::int64_t chunk;
  std::int64_t count;

  // These vectors get their full size before the workers start and are not resized during the run,
  // so workers can fill different slots without a lock.
  std::vector<std::array<std::uint8_t, 20>> hashes;
  Bytes tags;                          // kTagSize per chunk
  std::vector<std::int64_t> read_len;  // plaintext bytes of each chunk

  // The returned closure keeps its two buffers from chunk to chunk, so they are allocated once per
  // worker. It captures this, so the Build must not move while workers run.
  utils::ItemWork MakeWorker() {
    // The piece as the engine sees it: prefix, then the sealed chunk.
    return [this, plain = Bytes(static_cast<std::size_t>(chunk)),
            piece = Bytes(e2ee::kSlotSize + static_cast<std::size_t>(chunk) + e2ee::kTagSize, 0),
            prefix_is_slot = false](std::int64_t i) mutable -> Status {
      const std::int64_t off = i * chunk;
      // With size 10 and chunk 4, chunks 0, 1 and 2 want 4, 4 and 2 bytes. With size 0 nothing is
      // wanted and the read is skipped.
      const std::int64_t want = std::max<std::int64_t>(0, std::min(chunk, size - off));
      std::size_t got = 0;
      if (want > 0) {
        auto r = reader.ReadAt(std::span(plain.data(), static_cast<std::size_t>(want)), off);
        if (!r.ok()) return Wrap(fmt::format("cryptostorage: reading chunk {}", i), r.error());
        got = *r;
        // A short chunk inside the plaintext means the source changed under us.
        if (got < static_cast<std::size_t>(want) && i != count - 1) {
          return Wrap(fmt::format("cryptostorage: reading chunk {}", i),
                      Error(fmt::format("unexpected EOF: read {} of {} bytes", got, want)));
        }
      }
      // Only piece 0 carries the header slot; the others have zeros there. The flag remembers what
      // the buffer holds now, so the prefix is rewritten only when a worker moves to or from chunk
      // 0.
      const bool want_slot = (i == 0);
      if (want_slot != prefix_is_slot) {
        if (want_slot) {
          std::copy(slot.begin(), slot.end(), piece.begin());
        } else {
          std::fill_n(piece.begin(), e2ee::kSlotSize, 0);
        }
        prefix_is_slot = want_slot;
      }
      // Sealing writes behind the prefix, the ciphertext first and the tag right after it; the
      // hash and the tag copy below depend on that layout.
      auto sealed = e2ee::EncryptBRE2ChunkInto(gcm, nonce, static_cast<std::uint32_t>(i),
                                               ByteView(plain.data(), got), piece.data() + e2ee::kSlotSize);
      if (!sealed.ok()) return sealed.error();
      // The length follows the bytes read, not the buffer size, so what a longer chunk left behind
      // in the buffer stays out of the hash of a short last piece.
      SHA1(piece.data(), e2ee::kSlotSize + got + e2ee::kTagSize, hashes[static_cast<std::size_t>(i)].data());
      const std::uint8_t* tag = piece.data() + e2ee::kSlotSize + got;
      std::copy(tag, tag + e2ee::kTagSize, tags.begin() + static_cast<std::ptrdiff_t>(i * e2ee::kTagSize));
      read_len[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(got);
      return Ok();
    };
  }
};

// More workers than chunks would find nothing to do: 8 workers for 5 chunks become 5. A count of
// zero or below selects the default.
int WorkerCount(const SeedBuildOptions& options, std::int64_t chunks) {
  int n = options.workers > 0 ? options.workers : DefaultSeedBuildWorkers();
  return static_cast<int>(std::min<std::int64_t>(n, chunks));
}

}  // namespace

int DefaultSeedBuildWorkers() {
  // The upper bound also limits memory, because each worker holds two buffers of about a chunk; 32
  // usable processors still give 8 workers.
  return std::clamp(utils::UsableCpus(), 1, 8);
}

Result<Bytes> NewDEK() { return RandomBytes(e2ee::kKeySize); }

// Bencoding wants dictionary keys in sorted order, and the info hash covers these exact bytes, so
// any change here yields a different torrent. Name "a", piece length 4, length 9 and one hash give
// "d6:lengthi9e4:name1:a12:piece lengthi4e6:pieces20:", then the 20 hash bytes and "e".
Bytes BencodeInfo(const std::string& name, std::int64_t piece_length, std::int64_t length, ByteView piece_hashes) {
  Bytes out;
  out.reserve(100 + name.size() + piece_hashes.size());
  AppendBytes(out, fmt::format("d6:lengthi{}e4:name", length));
  AppendBencodeString(out, e2ee::AsBytes(name));
  AppendBytes(out, fmt::format("12:piece lengthi{}e6:pieces", piece_length));
  AppendBencodeString(out, piece_hashes);
  out.push_back('e');
  return out;
}

namespace detail {

Result<SeedTorrent> buildSeed(PlaintextStore& reader, const std::string& name, std::int64_t size,
                              std::int64_t piece_length, const std::optional<Bytes>& key,
                              const SeedProgressFunc& progress, const HeaderSlotMaker& make_slot,
                              SeedBuildOptions options, ByteView fixed_base_nonce) {
  // Worked out first, so a piece length that is refused fails before a key is made or a byte is
  // read.
  auto chunk = e2ee::BRE2ChunkSize(piece_length);
  if (!chunk.ok()) return chunk.error();
  Bytes dek;
  if (key) {
    dek = *key;
  } else {
    auto fresh = NewDEK();
    if (!fresh.ok()) return fresh.error();
    dek = std::move(*fresh);
  }
  // Matters for a key handed in by the caller; a fresh one has this size already.
  if (dek.size() != e2ee::kKeySize) return Error(fmt::format("cryptostorage: DEK must be 32 bytes, got {}", dek.size()));
  Bytes nonce;
  // GCM must not see the same nonce twice under one key with different data. A caller that fixes
  // the base nonce has to keep to that; otherwise a random one is drawn.
  if (!fixed_base_nonce.empty()) {
    nonce.assign(fixed_base_nonce.begin(), fixed_base_nonce.end());
  } else {
    auto fresh = RandomBytes(e2ee::kNonceSize);
    if (!fresh.ok()) return fresh.error();
    nonce = std::move(*fresh);
  }
  auto gcm = e2ee::newGCM(dek);
  if (!gcm.ok()) return gcm.error();
  auto slot = make_slot(dek, nonce, size);
  if (!slot.ok()) return slot.error();

  const std::int64_t count = e2ee::BRE2ChunkCount(size, *chunk);
  Build b{reader, **gcm, nonce, *slot, size, *chunk, count, {}, {}, {}};
  b.hashes.resize(static_cast<std::size_t>(count));
  b.tags.resize(static_cast<std::size_t>(count) * e2ee::kTagSize);
  b.read_len.resize(static_cast<std::size_t>(count));

  // Progress is reported here, in chunk order, as the finished prefix grows.
  auto built = utils::RunOrdered(count, WorkerCount(options, count), [&b] { return b.MakeWorker(); },
                                 [&](std::int64_t i) {
                                   if (progress) {
                                     // With size 10 and chunk 4 the reports are 4, 8 and 10 of 10.
                                     // Using the length really read keeps the last one from
                                     // overshooting.
                                     progress(std::min(i * *chunk + b.read_len[static_cast<std::size_t>(i)], size), size);
                                   }
                                 });
  if (!built.ok()) return built.error();

  Bytes hashes;
  hashes.reserve(static_cast<std::size_t>(count) * 20);
  std::int64_t cipher_len = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    hashes.insert(hashes.end(), b.hashes[static_cast<std::size_t>(i)].begin(), b.hashes[static_cast<std::size_t>(i)].end());
    // Each piece costs a slot and a tag on top of its plaintext, so 10 bytes in 3 chunks give 10
    // plus three times that overhead.
    cipher_len += static_cast<std::int64_t>(e2ee::kSlotSize + e2ee::kTagSize) + b.read_len[static_cast<std::size_t>(i)];
  }
  SeedTorrent st;
  st.Name = name;
  // The info carries the ciphertext length, since that is what peers exchange; the plaintext size
  // is returned separately in PlainSize.
  st.InfoBytes = BencodeInfo(name, piece_length, cipher_len, hashes);
  SHA1(st.InfoBytes.data(), st.InfoBytes.size(), st.InfoHash.data());
  // The nonce and the slot are moved out only now, because the workers read them through views
  // during the run.
  st.Key = std::move(dek);
  st.BaseNonce = std::move(nonce);
  st.Piece0Slot = std::move(*slot);
  st.PieceTags = std::move(b.tags);
  st.CipherLen = cipher_len;
  st.PlainSize = size;
  st.NumPieces = count;
  return st;
}

}  // namespace detail

Result<SeedTorrent> BuildSeedTorrentWithKey(const std::string& path, const std::string& name,
                                            const std::string& mime_type, std::int64_t piece_length,
                                            const SeedProgressFunc& progress, const std::optional<Bytes>& key,
                                            SeedBuildOptions options) {
  // stat follows links, so a link to a file is accepted here, unlike in the folder scan.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) {
    return Error(fmt::format("cryptostorage: BuildSeedTorrent expects a single file, got a directory: {}", path));
  }
  auto file = OpenFileStoreReadOnly(path);
  if (!file.ok()) return file.error();
  if (piece_length <= 0) piece_length = e2ee::kDefaultPieceLength;
  const std::int64_t size = st.st_size;
  // The MIME type goes into the header slot only, so it does not show in the torrent's info.
  auto maker = [&](ByteView k, ByteView nonce, std::int64_t s) {
    return e2ee::BuildBRE2HeaderSlot(k, nonce, name, s, mime_type, piece_length);
  };
  auto result = detail::buildSeed(**file, name, size, piece_length, key, progress, maker, options);
  (void)(*file)->Close();  // read-only: nothing to lose on close
  return result;
}

// The reader must present the packed stream, manifest first, and packed_size must cover the
// manifest and the files. The manifest length and file count go only into the header slot. The
// reader stays open and belongs to the caller.
Result<SeedTorrent> BuildSeedTorrentDirWithKey(PlaintextStore& reader, std::int64_t packed_size,
                                               const std::string& name, std::int64_t manifest_len,
                                               std::int64_t file_count, std::int64_t piece_length,
                                               const SeedProgressFunc& progress, const std::optional<Bytes>& key,
                                               SeedBuildOptions options) {
  if (piece_length <= 0) piece_length = e2ee::kDefaultPieceLength;
  auto maker = [&](ByteView k, ByteView nonce, std::int64_t s) {
    return e2ee::BuildBRE2DirHeaderSlot(k, nonce, name, s, piece_length, manifest_len, file_count);
  };
  return detail::buildSeed(reader, name, packed_size, piece_length, key, progress, maker, options);
}

}  // namespace brindlemo::cryptostorage
