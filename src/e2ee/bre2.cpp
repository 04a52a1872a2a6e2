/*
 * Seals a share's header and plaintext chunks and opens the pieces again. The header builders fill
 * a record, BuildSlot derives its chunk numbers, and buildBRE2HeaderSlot seals its JSON into the
 * slot. A reader must first take the base nonce from piece 0, since no chunk opens without it.
 * Header and chunks share one key and one base nonce; the index mixed into nonce and associated
 * data keeps them apart.
 */
#include "e2ee/bre2.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "e2ee/json_string.h"

namespace brindlemo::e2ee {
namespace {

void PutBigEndian32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::int64_t DefaultPieceLength(std::int64_t p) { return p <= 0 ? kDefaultPieceLength : p; }

// Overwrites chunkSize and totalChunks, so the record cannot disagree with its piece length. With
// the default 1048576 a chunk holds 1048048 bytes, and a size of 3000000 gives 3 chunks.
Result<Bytes> BuildSlot(ByteView key, ByteView base_nonce, bre2Header h) {
  h.pieceLength = DefaultPieceLength(h.pieceLength);
  auto c = BRE2ChunkSize(h.pieceLength);
  if (!c.ok()) return c.error();
  auto gcm = newGCM(key);
  if (!gcm.ok()) return gcm.error();
  h.chunkSize = *c;
  h.totalChunks = BRE2ChunkCount(h.size, *c);
  return buildBRE2HeaderSlot(**gcm, base_nonce, h);
}

}  // namespace

// GCM must not use a nonce twice under one key, and XOR with distinct indexes gives distinct
// nonces from one base. Index 0 leaves the base as it is, index 1 flips the lowest bit of byte 11,
// and the header's 0xFFFFFFFF inverts bytes 8 to 11.
Bytes NonceFor(ByteView base_nonce, std::uint32_t index) {
  Bytes n(base_nonce.begin(), base_nonce.end());
  n.resize(kNonceSize);
  n[8] ^= static_cast<std::uint8_t>(index >> 24);
  n[9] ^= static_cast<std::uint8_t>(index >> 16);
  n[10] ^= static_cast<std::uint8_t>(index >> 8);
  n[11] ^= static_cast<std::uint8_t>(index);
  return n;
}

// Index 1 gives 02 00 00 00 01. The tag covers these bytes, so a chunk opened under another index
// fails.
std::array<std::uint8_t, 5> AssociatedData(std::uint32_t index) {
  std::array<std::uint8_t, 5> ad{kBRE2Version};
  PutBigEndian32(ad.data() + 1, index);
  return ad;
}

Result<std::int64_t> BRE2ChunkSize(std::int64_t piece_length) {
  // Exactly 528 is refused too: it would leave a chunk size of 0, by which BRE2ChunkCount divides.
  // A length of 0 is an error here, though BuildSlot replaces it beforehand.
  if (piece_length <= kOverhead) {
    return Error(fmt::format("e2ee: pieceLength {} too small for BRE2 (need > {})", piece_length, kOverhead));
  }
  return piece_length - kOverhead;
}

std::int64_t BRE2ChunkCount(std::int64_t plain_size, std::int64_t chunk_size) {
  if (plain_size <= 0) return 1;
  // Rounded up without adding first, which could overflow for huge sizes.
  return plain_size / chunk_size + (plain_size % chunk_size != 0 ? 1 : 0);
}

std::string EncodeBRE2Header(const bre2Header& h) {
  std::string out = "{";
  if (!h.kind.empty()) {
    out += "\"kind\":";
    AppendJsonString(out, h.kind, true);
    out += ',';
  }
  out += "\"name\":";
  AppendJsonString(out, h.name, true);
  out += ",\"type\":";
  AppendJsonString(out, h.type, true);
  out += fmt::format(",\"size\":{},\"chunkSize\":{},\"totalChunks\":{},\"pieceLength\":{}", h.size, h.chunkSize,
                     h.totalChunks, h.pieceLength);
  if (h.manifestLen != 0) out += fmt::format(",\"manifestLen\":{}", h.manifestLen);
  if (h.fileCount != 0) out += fmt::format(",\"fileCount\":{}", h.fileCount);
  out += '}';
  return out;
}

Result<Bytes> BuildBRE2HeaderSlot(ByteView key, ByteView base_nonce, const std::string& name,
                                  std::int64_t plain_size, const std::string& mime_type,
                                  std::int64_t piece_length) {
  bre2Header h;
  h.kind = "file";
  h.name = name;
  h.type = mime_type.empty() ? "application/octet-stream" : mime_type;
  h.size = plain_size;
  h.pieceLength = piece_length;
  return BuildSlot(key, base_nonce, std::move(h));
}

Result<Bytes> BuildBRE2DirHeaderSlot(ByteView key, ByteView base_nonce, const std::string& name,
                                     std::int64_t packed_size, std::int64_t piece_length,
                                     std::int64_t manifest_len, std::int64_t file_count) {
  bre2Header h;
  h.kind = "dir";
  h.name = name;
  h.size = packed_size;
  h.pieceLength = piece_length;
  h.manifestLen = manifest_len;
  h.fileCount = file_count;
  return BuildSlot(key, base_nonce, std::move(h));
}

Result<Bytes> buildBRE2HeaderSlot(const Gcm& gcm, ByteView base_nonce, const bre2Header& h) {
  if (base_nonce.size() != kNonceSize) {
    return Error(fmt::format("e2ee: base nonce must be {} bytes, got {}", kNonceSize, base_nonce.size()));
  }
  const std::string json = EncodeBRE2Header(h);
  const std::size_t sealed_len = json.size() + kTagSize;
  // The limit applies to the escaped JSON, not to the name alone: 475 bytes plus the 16-byte tag
  // just fit. A longer header fails the build instead of being cut.
  if (kSealedHeaderOffset + sealed_len > kSlotSize) {
    return Error(fmt::format("e2ee: encrypted header ({}B) overflows BRE2 slot ({}B available)", sealed_len,
                             kMaxSealedHeader));
  }
  // Magic at 0, version at 4, base nonce at 5 to 16, sealed length at 17 to 20, sealed header from
  // 21. JSON of 200 bytes seals to 216 and ends at 237, leaving 275 zero bytes.
  Bytes slot(kSlotSize, 0);
  std::memcpy(slot.data(), kBRE2Magic, 4);
  slot[4] = kBRE2Version;
  std::copy(base_nonce.begin(), base_nonce.end(), slot.begin() + 5);
  PutBigEndian32(slot.data() + 17, static_cast<std::uint32_t>(sealed_len));
  const Bytes nonce = NonceFor(base_nonce, kHeaderIndex);
  const auto ad = AssociatedData(kHeaderIndex);
  BR_TRY(gcm.SealInto(nonce, ad, AsBytes(json), slot.data() + kSealedHeaderOffset));
  return slot;
}

// These fields lie in the clear, so no key is needed. Nothing is authenticated yet; a wrong nonce
// makes the chunks fail to open later.
Result<Bytes> ReadBRE2BaseNonce(ByteView piece0) {
  if (piece0.size() < 17) return Error("e2ee: truncated BRE2 header slot");
  for (int k = 0; k < 4; ++k) {
    if (piece0[k] != static_cast<std::uint8_t>(kBRE2Magic[k])) return Error("e2ee: bad magic (not a BRE2 piece 0)");
  }
  if (piece0[4] != kBRE2Version) return Error(fmt::format("e2ee: unsupported BRE2 version {}", piece0[4]));
  return Bytes(piece0.begin() + 5, piece0.begin() + 17);
}

Status EncryptBRE2ChunkInto(const Gcm& gcm, ByteView base_nonce, std::uint32_t index, ByteView chunk,
                            std::uint8_t* out) {
  // NonceFor would pad or cut a wrong length without notice, so it is refused first.
  if (base_nonce.size() != kNonceSize) {
    return Error(fmt::format("e2ee: base nonce must be {} bytes, got {}", kNonceSize, base_nonce.size()));
  }
  const Bytes nonce = NonceFor(base_nonce, index);
  const auto ad = AssociatedData(index);
  return gcm.SealInto(nonce, ad, chunk, out);
}

Result<Bytes> EncryptBRE2Chunk(const Gcm& gcm, ByteView base_nonce, std::uint32_t index, ByteView chunk) {
  Bytes out(chunk.size() + kTagSize);
  BR_TRY(EncryptBRE2ChunkInto(gcm, base_nonce, index, chunk, out.data()));
  return out;
}

Status DecryptBRE2PieceInto(const Gcm& gcm, ByteView base_nonce, std::uint32_t index, ByteView piece,
                            std::uint8_t* out) {
  if (piece.size() < static_cast<std::size_t>(kOverhead)) {
    return Error(fmt::format("e2ee: BRE2 piece {} too short: {}B", index, piece.size()));
  }
  if (base_nonce.size() != kNonceSize) {
    return Error(fmt::format("e2ee: base nonce must be {} bytes, got {}", kNonceSize, base_nonce.size()));
  }
  const Bytes nonce = NonceFor(base_nonce, index);
  const auto ad = AssociatedData(index);
  auto st = gcm.OpenInto(nonce, ad, piece.subspan(kSlotSize), out);
  // Matched by text: the wording in Gcm::OpenInto must stay the same, or this message loses the
  // piece index. Other errors pass through unchanged.
  if (!st.ok() && st.error().Message() == "authentication failed") {
    return Error(fmt::format("e2ee: BRE2 chunk {} authentication failed (wrong key or corrupt)", index));
  }
  return st;
}

Result<Bytes> DecryptBRE2Piece(const Gcm& gcm, ByteView base_nonce, std::uint32_t index, ByteView piece) {
  // The subtraction is unsigned and would wrap for a short piece; an empty buffer lets the call
  // below report the error.
  Bytes plain(piece.size() >= static_cast<std::size_t>(kOverhead) ? piece.size() - kOverhead : 0);
  BR_TRY(DecryptBRE2PieceInto(gcm, base_nonce, index, piece, plain.data()));
  return plain;
}

// Longer pieces hold the piece count down: just below 1 GiB there are 1025, exactly 1 GiB moves to
// 4 MiB pieces and needs 257, and just below 8 GiB there are 2049.
std::int64_t SeedPieceLengthForSize(std::int64_t size) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  if (size < kGiB) return 1048576;
  if (size < 8 * kGiB) return 4194304;
  return 8388608;
}

}  // namespace brindlemo::e2ee
