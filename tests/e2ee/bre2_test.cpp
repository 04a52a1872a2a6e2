/*
 * Checks the BRE2 encoding, in which a piece is a 512-byte prefix followed by one AES-GCM sealed
 * chunk with its 16-byte tag. Piece 0 carries the header slot in that prefix, and later pieces
 * carry zeros. The first three tests rebuild slots, chunks and whole pieces from stored vectors
 * and compare them byte for byte, which works because key, nonce and index fully determine the
 * result. The others fix the size arithmetic, the nonce derivation, the header JSON, and the exact
 * error texts for bad arguments and damaged data.
 */
#include "e2ee/bre2.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "e2ee/vectors.h"
#include "utils/text.h"

namespace brindlemo::e2ee {
namespace {

using testing::Unhex;
using testing::UnhexText;
using testing::Vectors;

const Bytes kKey(32, 7);
// Twelve different values, so a byte that lands in the wrong place shows up in a comparison.
const Bytes kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The chunk functions take this ready cipher, while the header builders take the raw key and check
// its length themselves.
std::shared_ptr<const Gcm> MustGcm(ByteView key) {
  auto g = newGCM(key);
  EXPECT_TRUE(g.ok());
  return *g;
}

TEST(BRE2Vectors, HeaderSlotsMatchIndependentEncoder) {
  for (const auto& v : Vectors()["headers"]) {
    SCOPED_TRACE(v["label"].get<std::string>());
    Bytes key = Unhex(v["key"]), nonce = Unhex(v["base_nonce"]);
    std::string name = UnhexText(v["name"]);
    // A folder header has no type but adds the manifest length and the file count, hence the two
    // builders.
    Result<Bytes> slot = v["kind"] == "file"
                             ? BuildBRE2HeaderSlot(key, nonce, name, v["size"], v["type"], v["piece_length"])
                             : BuildBRE2DirHeaderSlot(key, nonce, name, v["size"], v["piece_length"],
                                                      v["manifest_len"], v["file_count"]);
    ASSERT_TRUE(slot.ok()) << slot.error().Text();
    EXPECT_EQ(HexString(AsText(*slot)), v["slot"].get<std::string>());
    // The base nonce lies unencrypted in the slot, so it is read back without the key.
    auto base = ReadBRE2BaseNonce(*slot);
    ASSERT_TRUE(base.ok());
    EXPECT_EQ(*base, nonce);
  }
}

TEST(BRE2Vectors, ChunksMatchIndependentEncoder) {
  for (const auto& v : Vectors()["chunks"]) {
    SCOPED_TRACE(v["label"].get<std::string>());
    auto gcm = MustGcm(Unhex(v["key"]));
    Bytes nonce = Unhex(v["base_nonce"]);
    std::uint32_t index = v["index"];
    // The nonce and the associated data are compared on their own first, so that a mismatch in the
    // sealed bytes can be traced to its cause.
    EXPECT_EQ(NonceFor(nonce, index), Unhex(v["nonce"]));
    auto ad = AssociatedData(index);
    EXPECT_EQ(Bytes(ad.begin(), ad.end()), Unhex(v["ad"]));
    auto sealed = EncryptBRE2Chunk(*gcm, nonce, index, Unhex(v["plain"]));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*sealed, Unhex(v["sealed"]));
    // Decryption takes a whole piece and skips its prefix, so zeros can stand in for the header
    // slot here.
    Bytes piece(kSlotSize, 0);
    piece.insert(piece.end(), sealed->begin(), sealed->end());
    auto plain = DecryptBRE2Piece(*gcm, nonce, index, piece);
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_EQ(*plain, Unhex(v["plain"]));
  }
}

TEST(BRE2Vectors, TorrentPiecesMatchIndependentEncoder) {
  for (const auto& v : Vectors()["torrents"]) {
    SCOPED_TRACE(v["label"].get<std::string>());
    auto gcm = MustGcm(Unhex(v["key"]));
    Bytes nonce = Unhex(v["base_nonce"]), slot = Unhex(v["slot"]);
    std::int64_t p = v["piece_length"];
    // The chunk size is the piece length less 528, so prefix, full chunk and tag add up to exactly
    // p.
    std::int64_t c = *BRE2ChunkSize(p);
    Bytes plain = testing::Pattern(v["plain_size"], v["plain_seed"]);
    auto want_slot = BuildBRE2HeaderSlot(Unhex(v["key"]), nonce, UnhexText(v["name"]), plain.size(), "", p);
    ASSERT_TRUE(want_slot.ok());
    EXPECT_EQ(*want_slot, slot);
    const auto& hashes = v["piece_sha1"];
    ASSERT_EQ(static_cast<std::int64_t>(hashes.size()), BRE2ChunkCount(plain.size(), c));
    Bytes decrypted;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      // The last chunk may be short: 25 bytes with c = 10 give offsets 0, 10 and 20 and lengths
      // 10, 10 and 5. An empty file still runs the loop once, with n = 0.
      std::size_t off = i * c, n = std::min<std::size_t>(c, plain.size() - off);
      auto sealed = EncryptBRE2Chunk(*gcm, nonce, i, ByteView(plain).subspan(off, n));
      ASSERT_TRUE(sealed.ok());
      // The hash below covers the prefix too, so later pieces need exactly these zeros to match.
      Bytes piece = i == 0 ? slot : Bytes(kSlotSize, 0);
      piece.insert(piece.end(), sealed->begin(), sealed->end());
      unsigned char md[SHA_DIGEST_LENGTH];
      SHA1(piece.data(), piece.size(), md);
      EXPECT_EQ(HexString(std::string_view(reinterpret_cast<char*>(md), sizeof md)), hashes[i].get<std::string>());
      // Some vectors also hold the full pieces. Opening them in order and joining the chunks must
      // give back the whole plain text, which tests decryption apart from our own encryption.
      if (v.contains("pieces")) {
        Bytes theirs = Unhex(v["pieces"][i]);
        auto opened = DecryptBRE2Piece(*gcm, nonce, i, theirs);
        ASSERT_TRUE(opened.ok()) << opened.error().Text();
        decrypted.insert(decrypted.end(), opened->begin(), opened->end());
      }
    }
    if (v.contains("pieces")) {
      EXPECT_EQ(decrypted, plain);
    }
  }
}

TEST(BRE2, ChunkSizeAndCount) {
  // The overhead is 512 + 16 = 528 bytes, so 529 is the smallest piece length that leaves room for
  // data.
  EXPECT_EQ(*BRE2ChunkSize(529), 1);
  auto bad = BRE2ChunkSize(528);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "e2ee: pieceLength 528 too small for BRE2 (need > 528)");
  // Empty content still counts as one chunk, because piece 0 has to exist to carry the header.
  // Otherwise the count rounds up: 31 bytes in chunks of 10 need 4.
  EXPECT_EQ(BRE2ChunkCount(0, 10), 1);
  EXPECT_EQ(BRE2ChunkCount(30, 10), 3);
  EXPECT_EQ(BRE2ChunkCount(31, 10), 4);
  // Rounding up must not overflow near the largest size.
  EXPECT_EQ(BRE2ChunkCount(INT64_MAX, 1 << 20), INT64_MAX / (1 << 20) + 1);
}

TEST(BRE2, SeedPieceLengthBySize) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  struct Case {
    std::int64_t size, want;
  } cases[] = {{0, 1048576}, {kGiB - 1, 1048576}, {kGiB, 4194304}, {8 * kGiB - 1, 4194304}, {8 * kGiB, 8388608}};
  for (const auto& c : cases) EXPECT_EQ(SeedPieceLengthForSize(c.size), c.want) << c.size;
}

// The index is XORed into the last four nonce bytes, most significant byte first. Index 0 leaves
// the base nonce as it is, and index 1 turns the final 12 into 13. kHeaderIndex flips all 32 bits,
// so 9 becomes 246; this keeps the header's nonce apart from that of chunk 0 under the same key,
// as GCM requires.
TEST(BRE2, NonceDerivation) {
  EXPECT_EQ(NonceFor(kNonce, 0), kNonce);
  Bytes n1 = NonceFor(kNonce, 1);
  Bytes want = kNonce;
  want[11] ^= 1;
  EXPECT_EQ(n1, want);
  Bytes nh = NonceFor(kNonce, kHeaderIndex);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(nh[k], k < 8 ? kNonce[k] : static_cast<std::uint8_t>(~kNonce[k]));
}

TEST(BRE2, HeaderErrors) {
  // A piece length of 0 gets past the size check that refuses 528, so the key error is the one
  // reported.
  auto short_key = BuildBRE2HeaderSlot(Bytes(31), kNonce, "a", 1, "", 0);
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().Text(), "e2ee: key must be 32 bytes, got 31");
  // The piece length is checked before the key.
  auto both = BuildBRE2HeaderSlot(Bytes(31), kNonce, "a", 1, "", 528);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Text(), "e2ee: pieceLength 528 too small for BRE2 (need > 528)");
  // The exact-fit vector holds a 475-byte JSON; one more byte overflows.
  std::string name;
  for (const auto& v : Vectors()["headers"]) {
    if (v["label"] == "exact fit") name = UnhexText(v["name"]);
  }
  ASSERT_FALSE(name.empty());
  auto fit = BuildBRE2HeaderSlot(kKey, kNonce, name, 1, "", 0);
  ASSERT_TRUE(fit.ok());
  // Bytes 17 to 20 hold the sealed length, high byte first. The slot has 512 - 21 = 491 bytes
  // after them, filled here by 475 of JSON and 16 of tag; 491 is 0x1EB, so byte 20 is 0xEB.
  EXPECT_EQ((*fit)[17], 0);
  EXPECT_EQ((*fit)[20], 491 & 0xFF);
  auto over = BuildBRE2HeaderSlot(kKey, kNonce, name + "n", 1, "", 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "e2ee: encrypted header (492B) overflows BRE2 slot (491B available)");
}

TEST(BRE2, HeaderJsonFields) {
  // The field order and the omissions matter, since the sealed slot depends on the exact JSON
  // bytes. Zero manifestLen and fileCount are left out.
  bre2Header h{"file", "a.txt", "application/octet-stream", 10, 1048048, 1, 1048576, 0, 0};
  EXPECT_EQ(EncodeBRE2Header(h),
            R"({"kind":"file","name":"a.txt","type":"application/octet-stream","size":10,"chunkSize":1048048,)"
            R"("totalChunks":1,"pieceLength":1048576})");
  bre2Header d{"", "<d>", "", 3, 1, 3, 529, 120, 1};
  EXPECT_EQ(EncodeBRE2Header(d),
            R"({"name":"\u003cd\u003e","type":"","size":3,"chunkSize":1,"totalChunks":3,"pieceLength":529,)"
            R"("manifestLen":120,"fileCount":1})");
}

TEST(BRE2, ReadBaseNonceDamage) {
  Bytes slot = *BuildBRE2HeaderSlot(kKey, kNonce, "a", 1, "", 0);
  // The first 17 bytes are enough: 4 of magic, 1 of version and 12 of nonce.
  EXPECT_EQ(*ReadBRE2BaseNonce(ByteView(slot).first(17)), kNonce);
  struct Case {
    const char* label;
    std::size_t len;
    int offset;
    std::uint8_t value;
    const char* want;
  } cases[] = {
      {"16 bytes", 16, -1, 0, "e2ee: truncated BRE2 header slot"},
      {"magic byte 0", 512, 0, 'X', "e2ee: bad magic (not a BRE2 piece 0)"},
      {"magic byte 3", 512, 3, '1', "e2ee: bad magic (not a BRE2 piece 0)"},
      {"version", 512, 4, 3, "e2ee: unsupported BRE2 version 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes b(slot.begin(), slot.begin() + c.len);
    // An offset of -1 marks the case that is only cut short, with no byte changed.
    if (c.offset >= 0) b[c.offset] = c.value;
    auto got = ReadBRE2BaseNonce(b);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The length field and the sealed header are not read.
  Bytes damaged = slot;
  damaged[17] = 0xFF;
  damaged[30] ^= 1;
  EXPECT_TRUE(ReadBRE2BaseNonce(damaged).ok());
}

TEST(BRE2, DecryptDamage) {
  auto gcm = MustGcm(kKey);
  Bytes chunk = testing::Pattern(100, 1);
  // The piece is 512 + 100 + 16 = 628 bytes long, so the offsets tried below hit the first
  // ciphertext byte, one further in, and the first and last tag bytes (612 and 627).
  Bytes piece(kSlotSize, 0);
  Bytes sealed = *EncryptBRE2Chunk(*gcm, kNonce, 4, chunk);
  piece.insert(piece.end(), sealed.begin(), sealed.end());
  ASSERT_EQ(*DecryptBRE2Piece(*gcm, kNonce, 4, piece), chunk);

  const std::string auth = "e2ee: BRE2 chunk 4 authentication failed (wrong key or corrupt)";
  // Any byte from offset 512 on (ciphertext or tag) is authenticated.
  for (std::size_t off : {std::size_t{512}, std::size_t{560}, piece.size() - 16, piece.size() - 1}) {
    SCOPED_TRACE(off);
    Bytes bad = piece;
    bad[off] ^= 0x40;
    auto got = DecryptBRE2Piece(*gcm, kNonce, 4, bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), auth);
  }
  Bytes other_nonce = kNonce;
  other_nonce[0] ^= 1;
  EXPECT_EQ(DecryptBRE2Piece(*gcm, other_nonce, 4, piece).error().Text(), auth);
  // The index enters both the nonce and the associated data, so a piece cannot be opened at
  // another position. The message names the index asked for, not the one used for sealing.
  EXPECT_EQ(DecryptBRE2Piece(*gcm, kNonce, 5, piece).error().Text(),
            "e2ee: BRE2 chunk 5 authentication failed (wrong key or corrupt)");
  EXPECT_EQ(DecryptBRE2Piece(*MustGcm(Bytes(32, 8)), kNonce, 4, piece).error().Text(), auth);
  // The prefix is not examined.
  Bytes prefix_changed = piece;
  // These are the first and last prefix bytes. A change there is caught by the piece hash, not by
  // the chunk's tag.
  prefix_changed[0] = 'Z';
  prefix_changed[511] = 1;
  EXPECT_TRUE(DecryptBRE2Piece(*gcm, kNonce, 4, prefix_changed).ok());
  // Length: 528 bytes hold an empty chunk; 527 are too short.
  Bytes empty(kSlotSize, 0);
  Bytes tag = *EncryptBRE2Chunk(*gcm, kNonce, 0, {});
  ASSERT_EQ(tag.size(), 16u);
  empty.insert(empty.end(), tag.begin(), tag.end());
  auto opened = DecryptBRE2Piece(*gcm, kNonce, 0, empty);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
  // With one byte less there is no room for a full tag, and the length error comes instead of the
  // authentication error.
  empty.pop_back();
  EXPECT_EQ(DecryptBRE2Piece(*gcm, kNonce, 0, empty).error().Text(), "e2ee: BRE2 piece 0 too short: 527B");
}

}  // namespace
}  // namespace brindlemo::e2ee
