#pragma once
// Encrypted seed building: makes a share's secrets (a data key when none is
// given, always a fresh base nonce), builds the header slot, reads the
// plaintext once, seals every chunk as BRE2 lays it out, hashes each piece
// and drops the ciphertext. The result carries the info dictionary for the
// engine, the key for the share link, and the nonce and slot with which the
// encrypted storage regenerates the very same pieces.
//
// Runs on the caller's thread, which also receives every progress call;
// chunks are sealed and hashed by worker threads that end before the call
// returns.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cryptostorage/plaintext_store.h"
#include "utils/result.h"

namespace brindlemo::cryptostorage {

struct SeedTorrent {
  std::string Name;
  Bytes InfoBytes;                        // the bencoded info dictionary
  std::array<std::uint8_t, 20> InfoHash{};  // SHA-1 of InfoBytes
  Bytes Key;                              // 32-byte data key
  Bytes BaseNonce;                        // 12 bytes, new for every build
  Bytes Piece0Slot;                       // 512-byte header slot
  Bytes PieceTags;                        // each sealed chunk's GCM tag (16 bytes), in piece order
  std::int64_t CipherLen = 0;
  std::int64_t PlainSize = 0;
  std::int64_t NumPieces = 0;
};

// (plaintext bytes processed so far, plaintext size), once after every chunk, in order.
using SeedProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

struct SeedBuildOptions {
  // Threads that seal and hash chunks; 0 picks DefaultSeedBuildWorkers().
  int workers = 0;
};

// The CPUs this process may run on (its affinity mask), at most 8.
int DefaultSeedBuildWorkers();

// 32 bytes from the secure random source.
Result<Bytes> NewDEK();

Result<SeedTorrent> BuildSeedTorrentWithKey(const std::string& path, const std::string& name,
                                            const std::string& mime_type, std::int64_t piece_length,
                                            const SeedProgressFunc& progress, const std::optional<Bytes>& key,
                                            SeedBuildOptions options = {});

// `reader` is the packed stream of a folder (usually a folder store for
// seeding); it is not closed here.
Result<SeedTorrent> BuildSeedTorrentDirWithKey(PlaintextStore& reader, std::int64_t packed_size,
                                               const std::string& name, std::int64_t manifest_len,
                                               std::int64_t file_count, std::int64_t piece_length,
                                               const SeedProgressFunc& progress, const std::optional<Bytes>& key,
                                               SeedBuildOptions options = {});

// The bencoded single-file info dictionary: length, name, piece length, pieces.
Bytes BencodeInfo(const std::string& name, std::int64_t piece_length, std::int64_t length, ByteView piece_hashes);

namespace detail {
// (data key, base nonce, plaintext size) -> the 512-byte header slot.
using HeaderSlotMaker = std::function<Result<Bytes>(ByteView key, ByteView base_nonce, std::int64_t size)>;
// The common work of both builders. `fixed_base_nonce` exists for tests
// that compare with recorded vectors; real builds leave it empty.
Result<SeedTorrent> buildSeed(PlaintextStore& reader, const std::string& name, std::int64_t size,
                              std::int64_t piece_length, const std::optional<Bytes>& key,
                              const SeedProgressFunc& progress, const HeaderSlotMaker& make_slot,
                              SeedBuildOptions options, ByteView fixed_base_nonce = {});
}  // namespace detail

}  // namespace brindlemo::cryptostorage
