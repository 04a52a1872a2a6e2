#pragma once
// The BRE2 encrypted piece format: how a plaintext (one file, or the packed
// stream of a folder) is cut into chunks, sealed with AES-256-GCM and laid
// out as the pieces of a single-file torrent behind a 512-byte prefix whose
// piece-0 form is the header slot. Every constant here is part of what peers
// and other clients of the service exchange.
//
// Stateless functions; safe from any thread. Returned buffers are new.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "e2ee/bytes.h"
#include "e2ee/gcm.h"
#include "utils/result.h"

namespace brindlemo::e2ee {

inline constexpr char kBRE2Magic[4] = {'B', 'R', 'E', '2'};
inline constexpr std::uint8_t kBRE2Version = 2;
inline constexpr std::size_t kSlotSize = 512;
// Bytes a piece carries beyond its chunk: the prefix and the GCM tag.
inline constexpr std::int64_t kOverhead = 528;
// Magic, version, base nonce and the sealed length come before the sealed header.
inline constexpr std::size_t kSealedHeaderOffset = 21;
inline constexpr std::size_t kMaxSealedHeader = kSlotSize - kSealedHeaderOffset;  // 491
inline constexpr std::uint32_t kHeaderIndex = 0xFFFFFFFF;
inline constexpr std::int64_t kDefaultPieceLength = 1048576;

// nonce(i): the base nonce with bytes 8..11 XORed with i big-endian.
Bytes NonceFor(ByteView base_nonce, std::uint32_t index);
// AD(i): the version byte 0x02 followed by i big-endian.
std::array<std::uint8_t, 5> AssociatedData(std::uint32_t index);

// C = P - 528, or "e2ee: pieceLength %d too small for BRE2 (need > 528)".
Result<std::int64_t> BRE2ChunkSize(std::int64_t piece_length);

// N = ceil(S / C), at least 1.
std::int64_t BRE2ChunkCount(std::int64_t plain_size, std::int64_t chunk_size);

// The header record sealed into the slot; keys are written in this order.
struct bre2Header {
  std::string kind;  // "file" or "dir"; left out when empty
  std::string name;
  std::string type;
  std::int64_t size = 0;
  std::int64_t chunkSize = 0;
  std::int64_t totalChunks = 0;
  std::int64_t pieceLength = 0;
  std::int64_t manifestLen = 0;  // left out when 0
  std::int64_t fileCount = 0;    // left out when 0
};

// Compact JSON of the header, with HTML characters escaped.
std::string EncodeBRE2Header(const bre2Header& h);

Result<Bytes> BuildBRE2HeaderSlot(ByteView key, ByteView base_nonce, const std::string& name,
                                  std::int64_t plain_size, const std::string& mime_type,
                                  std::int64_t piece_length);
Result<Bytes> BuildBRE2DirHeaderSlot(ByteView key, ByteView base_nonce, const std::string& name,
                                     std::int64_t packed_size, std::int64_t piece_length,
                                     std::int64_t manifest_len, std::int64_t file_count);
// The shared last step of both builders: seal and lay out the slot.
Result<Bytes> buildBRE2HeaderSlot(const Gcm& gcm, ByteView base_nonce, const bre2Header& h);

// A new copy of the base nonce from the first 17 bytes of piece 0.
Result<Bytes> ReadBRE2BaseNonce(ByteView piece0);

// Ciphertext followed by the 16-byte tag.
Result<Bytes> EncryptBRE2Chunk(const Gcm& gcm, ByteView base_nonce, std::uint32_t index, ByteView chunk);
// Seals into `out`, which has room for chunk.size() + 16 bytes.
Status EncryptBRE2ChunkInto(const Gcm& gcm, ByteView base_nonce, std::uint32_t index, ByteView chunk,
                            std::uint8_t* out);
// The plaintext chunk of a whole piece (prefix included).
Result<Bytes> DecryptBRE2Piece(const Gcm& gcm, ByteView base_nonce, std::uint32_t index, ByteView piece);
// Opens into `out`, which has room for piece.size() - 528 bytes.
Status DecryptBRE2PieceInto(const Gcm& gcm, ByteView base_nonce, std::uint32_t index, ByteView piece,
                            std::uint8_t* out);

// Piece length for a new share of `size` plaintext bytes.
std::int64_t SeedPieceLengthForSize(std::int64_t size);

}  // namespace brindlemo::e2ee
