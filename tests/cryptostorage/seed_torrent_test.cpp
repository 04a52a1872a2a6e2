/*
 * Checks the building of encrypted torrents: the exact bytes, sizes and hashes, the progress
 * calls, the secrets and the errors. Some tests call the public builders on real files and
 * folders, while others hand detail::buildSeed an in-memory reader, which lets them fix the
 * secrets or spoil one chosen read. Several repeat the build with one worker and with more, since
 * the number of threads must not change the result or the error. The small piece lengths keep the
 * sums easy to follow: 600 bytes per piece leave 600 - 528 = 72 for plaintext.
 */
#include "cryptostorage/seed_torrent.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "cryptostorage/dir_store.h"
#include "cryptostorage/file_store.h"
#include "cryptostorage/scan_directory.h"
#include "cryptostorage/temp_dir.h"
#include "e2ee/bre2.h"
#include "e2ee/vectors.h"
#include "utils/text.h"

namespace brindlemo::cryptostorage {
namespace {

using testing::Filler;
using testing::TempDir;
using testing::WriteFile;
namespace vec = e2ee::testing;

// The returned function holds a pointer to this object, so the log must stay in place until the
// build ends. It appends without a lock and therefore relies on calls that do not overlap.
struct ProgressLog {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  SeedProgressFunc Func() {
    return [this](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
  }
};

// A reader over memory that can cut one chunk short or fail it.
class MemoryReader : public PlaintextStore {
 public:
  explicit MemoryReader(Bytes data) : data_(std::move(data)) {}
  std::int64_t short_at = -1;  // offset whose read stops one byte early
  std::int64_t fail_at = -1;
  Status Close() override { return Ok(); }
  Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t off) override {
    // The offset must match exactly, so a fault strikes only a read that starts there; the tests
    // use multiples of the chunk size. The default of -1 matches no read.
    if (off == fail_at) return Error::FromErrno("read", EIO);
    std::size_t n = off >= static_cast<std::int64_t>(data_.size()) ? 0 : std::min(buf.size(), data_.size() - off);
    // The test for n > 0 matters because n is unsigned: taking one from 0 would wrap to a huge
    // count for the copy below.
    if (off == short_at && n > 0) --n;
    std::copy_n(data_.begin() + off, n, buf.begin());
    return n;
  }
  Result<std::size_t> WriteAt(ByteView, std::int64_t) override { return Error("read only"); }

 private:
  Bytes data_;
};

TEST(SeedTorrentVectors, InfoDictionaryMatchesIndependentEncoder) {
  for (const auto& v : vec::Vectors()["torrents"]) {
    SCOPED_TRACE(v["label"].get<std::string>());
    MemoryReader reader(vec::Pattern(v["plain_size"], v["plain_seed"]));
    std::string name = vec::UnhexText(v["name"]);
    std::int64_t p = v["piece_length"];
    auto maker = [&](ByteView k, ByteView n, std::int64_t s) { return e2ee::BuildBRE2HeaderSlot(k, n, name, s, "", p); };
    for (int workers : {1, 3}) {
      // Passing both the key and the base nonce makes the output repeatable, so it can be compared
      // byte for byte with the stored vectors. Without them a build draws new secrets each time.
      auto st = detail::buildSeed(reader, name, v["plain_size"], p, vec::Unhex(v["key"]), nullptr, maker,
                                  SeedBuildOptions{.workers = workers}, vec::Unhex(v["base_nonce"]));
      ASSERT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(st->Piece0Slot, vec::Unhex(v["slot"]));
      EXPECT_EQ(st->CipherLen, v["cipher_len"].get<std::int64_t>());
      EXPECT_EQ(st->NumPieces, static_cast<std::int64_t>(v["piece_sha1"].size()));
      EXPECT_EQ(HexString(e2ee::AsText(st->InfoBytes)), v["info"].get<std::string>());
      EXPECT_EQ(HexString(std::string_view(reinterpret_cast<const char*>(st->InfoHash.data()), 20)),
                v["info_hash"].get<std::string>());
    }
  }
}

TEST(SeedTorrent, SizesAndProgress) {
  TempDir tmp;
  const std::int64_t p = 600, c = 72;
  // The cases sit on the piece boundaries. An empty file still makes one piece of 528 bytes; 72
  // bytes fill one piece of 600; 73 spill one byte into a second piece of 529; 725 give ten full
  // pieces and one of 5 + 528 = 533, in all 6,533.
  struct Case {
    std::int64_t size, pieces, cipher_len;
  } cases[] = {{0, 1, 528}, {c, 1, p}, {c + 1, 2, p + 529}, {10 * c + 5, 11, 10 * p + 533}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.size);
    WriteFile(tmp / "f.bin", Filler(cs.size, 1));
    ProgressLog progress;
    auto st = BuildSeedTorrentWithKey(tmp / "f.bin", "f.bin", "", p, progress.Func(), std::nullopt);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(st->NumPieces, cs.pieces);
    EXPECT_EQ(st->CipherLen, cs.cipher_len);
    EXPECT_EQ(st->PlainSize, cs.size);
    EXPECT_EQ(st->Key.size(), 32u);
    ASSERT_EQ(static_cast<std::int64_t>(progress.calls.size()), cs.pieces);
    for (std::size_t i = 0; i < progress.calls.size(); ++i) {
      // There is one call per piece, in order, with the plaintext done so far. For 725 bytes that
      // is 72, 144 and so on to 720, and then 725, because the last step is capped at the file
      // size.
      EXPECT_EQ(progress.calls[i].first, std::min<std::int64_t>((i + 1) * c, cs.size));
      EXPECT_EQ(progress.calls[i].second, cs.size);
    }
  }
}

TEST(SeedTorrent, FreshSecretsEveryBuild) {
  TempDir tmp;
  WriteFile(tmp / "f.bin", Filler(5000, 2));
  Bytes key(32, 9);
  auto a = BuildSeedTorrentWithKey(tmp / "f.bin", "f", "", 1000, nullptr, key);
  auto b = BuildSeedTorrentWithKey(tmp / "f.bin", "f", "", 1000, nullptr, key);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Key, key);
  // The key and the file are the same in both builds, so the differences come from the fresh base
  // nonce. It changes the ciphertext, hence the piece hashes and the info hash: sharing a file
  // again makes a new torrent.
  EXPECT_NE(a->BaseNonce, b->BaseNonce);
  EXPECT_NE(a->Piece0Slot, b->Piece0Slot);
  EXPECT_NE(a->InfoBytes, b->InfoBytes);
  EXPECT_NE(a->InfoHash, b->InfoHash);
  auto fresh = BuildSeedTorrentWithKey(tmp / "f.bin", "f", "", 1000, nullptr, std::nullopt);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Key.size(), 32u);
  EXPECT_NE(fresh->Key, key);
}

TEST(SeedTorrent, Errors) {
  TempDir tmp;
  WriteFile(tmp / "f.bin", Filler(10, 2));
  auto dir = BuildSeedTorrentWithKey(tmp.path(), "x", "", 0, nullptr, std::nullopt);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "cryptostorage: BuildSeedTorrent expects a single file, got a directory: " + tmp.path());
  auto missing = BuildSeedTorrentWithKey(tmp / "nope", "x", "", 0, nullptr, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(BuildSeedTorrentWithKey(tmp / "f.bin", "x", "", 0, nullptr, Bytes(16)).error().Text(),
            "cryptostorage: DEK must be 32 bytes, got 16");
  // Both arguments are wrong here, and the piece length is reported, which pins down the order of
  // the checks. A length of 528 would leave no room for plaintext.
  EXPECT_EQ(BuildSeedTorrentWithKey(tmp / "f.bin", "x", "", 528, nullptr, Bytes(16)).error().Text(),
            "e2ee: pieceLength 528 too small for BRE2 (need > 528)");
  // A name too long for the header slot.
  auto long_name = BuildSeedTorrentWithKey(tmp / "f.bin", std::string(600, 'n'), "", 0, nullptr, std::nullopt);
  ASSERT_FALSE(long_name.ok());
  EXPECT_TRUE(long_name.error().Text().starts_with("e2ee: encrypted header ("));
}

TEST(SeedTorrent, ShortOrFailedReads) {
  const std::int64_t p = 600, c = 72;
  auto maker = [&](ByteView k, ByteView n, std::int64_t s) { return e2ee::BuildBRE2HeaderSlot(k, n, "m", s, "", p); };
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    MemoryReader reader(Filler(10 * c, 3));
    // Chunk 4 starts at 4 * 72 = 288. A short read before the last chunk must stop the build,
    // because the later chunks keep their fixed offsets and a gap would be left in the stream.
    reader.short_at = 4 * c;
    auto st = detail::buildSeed(reader, "m", 10 * c, p, std::nullopt, nullptr, maker, {.workers = workers});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "cryptostorage: reading chunk 4: unexpected EOF: read 71 of 72 bytes");

    MemoryReader failing(Filler(10 * c, 3));
    failing.fail_at = 7 * c;
    st = detail::buildSeed(failing, "m", 10 * c, p, std::nullopt, nullptr, maker, {.workers = workers});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Text().starts_with("cryptostorage: reading chunk 7: ")) << st.error().Text();
    // The message gains a prefix naming the chunk, but the errno must survive the wrapping so that
    // callers can still tell the cause.
    EXPECT_TRUE(HasErrno(st.error(), EIO));

    // The last chunk may come up short: the torrent then describes what was read.
    MemoryReader last_short(Filler(10 * c, 3));
    last_short.short_at = 9 * c;
    st = detail::buildSeed(last_short, "m", 10 * c, p, std::nullopt, nullptr, maker, {.workers = workers});
    ASSERT_TRUE(st.ok());
    // Nine full pieces and a last one of 71 + 528 = 599 bytes make 5,999, one less than ten full
    // pieces.
    EXPECT_EQ(st->CipherLen, 10 * p - 1);
  }
}

TEST(SeedTorrent, FolderThroughSeedStore) {
  TempDir tmp;
  WriteFile(tmp / "share/a.txt", Filler(3000, 1));
  WriteFile(tmp / "share/sub/b.bin", Filler(10, 2));
  WriteFile(tmp / "share/sub/empty", {});
  auto scan = ScanDirectory(tmp / "share");
  ASSERT_TRUE(scan.ok());
  auto store = *NewDirStoreForSeed(tmp / "share", scan->ManifestBytes, scan->Entries);
  ProgressLog progress;
  auto st = BuildSeedTorrentDirWithKey(*store, scan->PackedSize, "share", scan->ManifestLen, scan->FileCount, 700,
                                       progress.Func(), std::nullopt);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->PlainSize, scan->PackedSize);
  EXPECT_EQ(st->CipherLen, scan->PackedSize + 528 * st->NumPieces);
  EXPECT_EQ(progress.calls.back(), std::make_pair(scan->PackedSize, scan->PackedSize));
  // The base nonce can be read back from the slot, which is how someone who has fetched piece 0
  // gets it without being told.
  EXPECT_EQ(*e2ee::ReadBRE2BaseNonce(st->Piece0Slot), st->BaseNonce);
}

}  // namespace
}  // namespace brindlemo::cryptostorage
