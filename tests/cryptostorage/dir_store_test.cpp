/*
 * Tests packing a folder into one byte stream and unpacking it again, on real files in temporary
 * folders. A scan yields a manifest plus entries whose offsets count from the start of the stream,
 * with the file contents following the manifest. The seed tests read that stream back from the
 * source files, and the download tests feed it to a store in different orders and compare the
 * resulting files with the originals. A download store has to learn the manifest from the stream
 * before it can place file bytes, so many checks turn on what happens before, at and after that
 * moment. The remaining tests cover the path, type and single-file helpers.
 */
#include "cryptostorage/dir_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "cryptostorage/download_path.h"
#include "cryptostorage/file_store.h"
#include "cryptostorage/mime_types.h"
#include "cryptostorage/scan_directory.h"
#include "cryptostorage/temp_dir.h"

namespace brindlemo::cryptostorage {
namespace {

using testing::Filler;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A folder with nested folders, empty files, spaces and non-ASCII names.
struct SampleFolder {
  // Members initialise in declaration order, so tmp has to stay above root, which is built from
  // it, and both are ready when the constructor body writes the files.
  TempDir tmp;
  std::string root = tmp / "share";
  // Deliberately not in name order: b.txt comes before a/c.bin, so a scan that kept creation order
  // would fail the order check.
  std::vector<std::pair<std::string, Bytes>> files = {
      {"b.txt", Filler(3, 1)},
      {"a/c.bin", {}},
      {"a/deep/er/x & <y>.html", Filler(5000, 2)},
      {"dossier \xc3\xa9t\xc3\xa9/\xe6\xbc\xa2 file.TXT", Filler(70000, 3)},
      {"empty two", {}},
      {"z last.bin", Filler(1234, 4)},
  };
  SampleFolder() {
    for (const auto& [name, data] : files) WriteFile(root + "/" + name, data);
    std::filesystem::create_directories(root + "/only/empty/folders");
    // Neither the empty folders nor this link may show up in a scan, so the files list above
    // remains the full expected result.
    std::filesystem::create_symlink(root + "/b.txt", root + "/link-to-b");
  }
  // The packed stream as it must come out: manifest, then files in name order.
  Bytes Packed(const DirScan& scan) const {
    // Follows the order and names of the scan it is given but reads contents from disk, so it only
    // gives the right stream while the sample files are unchanged.
    Bytes out = scan.ManifestBytes;
    for (const auto& e : scan.Entries) {
      Bytes data = ReadFile(root + "/" + e.Name);
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  }
};

TEST(ScanDirectory, ManifestOfNestedFolder) {
  SampleFolder f;
  auto scan = ScanDirectory(f.root);
  ASSERT_TRUE(scan.ok()) << scan.error().Text();
  std::vector<std::string> names;
  for (const auto& e : scan->Entries) names.push_back(e.Name);
  std::vector<std::string> want = {"a/c.bin", "a/deep/er/x & <y>.html", "b.txt", "dossier \xc3\xa9t\xc3\xa9/\xe6\xbc\xa2 file.TXT",
                                   "empty two", "z last.bin"};
  EXPECT_EQ(names, want);  // byte-wise order; the link and the empty folders are gone
  EXPECT_EQ(scan->FileCount, 6);
  EXPECT_EQ(scan->ManifestLen, static_cast<std::int64_t>(scan->ManifestBytes.size()));
  // Entry 0, a/c.bin, is empty and takes no room, so entry 1 starts at the same offset, right
  // behind the manifest.
  EXPECT_EQ(scan->Entries[0].Offset, scan->ManifestLen);
  EXPECT_EQ(scan->Entries[1].Offset, scan->ManifestLen);  // after an empty file
  // The two empty files add nothing: 3 + 5000 + 70000 + 1234 = 76237 bytes.
  EXPECT_EQ(scan->FilesSize, 3 + 5000 + 70000 + 1234);
  EXPECT_EQ(scan->PackedSize, scan->ManifestLen + scan->FilesSize);
  EXPECT_EQ(scan->Entries[1].Type, "text/html; charset=utf-8");
  // This entry ends in .TXT, so the type lookup has to ignore case; entry 4 has no extension and
  // falls back to the generic type.
  EXPECT_EQ(scan->Entries[3].Type, "text/plain; charset=utf-8");
  EXPECT_EQ(scan->Entries[4].Type, "application/octet-stream");
  // HTML characters stay raw in the manifest.
  EXPECT_NE(e2ee::AsText(scan->ManifestBytes).find("x & <y>.html"), std::string_view::npos);
}

TEST(ScanDirectory, Errors) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "empty/sub");
  // The link is the only thing here that is not a folder, so the scan must fail instead of
  // returning an empty manifest.
  std::filesystem::create_symlink("/etc/hostname", tmp / "empty/sub/link");
  auto none = ScanDirectory(tmp / "empty");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "cryptostorage: directory " + (tmp / "empty") + " has no regular files to pack");
  auto missing = ScanDirectory(tmp / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Text().starts_with("cryptostorage: walking " + (tmp / "nope") + ": "));
  // The error text gains a prefix, but the not-found cause must survive the wrapping so that
  // callers can still test for it.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(MimeTypes, ByExtension) {
  EXPECT_EQ(MimeTypeForName("a/b.PNG"), "image/png");
  EXPECT_EQ(MimeTypeForName("notes.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(MimeTypeForName("x.tar.gz"), "application/gzip");
  // Only the last path component counts: the .txt belongs to the folder, and noext has no
  // extension of its own.
  EXPECT_EQ(MimeTypeForName("dir.txt/noext"), "application/octet-stream");
  EXPECT_EQ(MimeTypeForName("weird.zzz"), "application/octet-stream");
}

TEST(SafeJoin, Cases) {
  using namespace std::string_literals;
  // The names with an embedded NUL need the s suffix. Built from a plain literal, the string would
  // end at the NUL, so the first of them would become just "..". In want, \\x00 is the escaped
  // text of the message, not a real NUL.
  struct Case {
    std::string name;
    const char* want;  // path below /base, or the error text
    bool ok;
  } cases[] = {
      {"a/b.txt", "/base/a/b.txt", true},
      {"a/../b", "/base/b", true},
      {"../x", "cryptostorage: manifest entry escapes destination: \"../x\"", false},
      {"a/../../x", "cryptostorage: manifest entry escapes destination: \"a/../../x\"", false},
      {"..", "cryptostorage: manifest entry escapes destination: \"..\"", false},
      {"/etc/passwd", "cryptostorage: refusing absolute path in manifest: \"/etc/passwd\"", false},
      // The folder itself is no file to write.
      {".", "cryptostorage: manifest entry escapes destination: \".\"", false},
      {"a/..", "cryptostorage: manifest entry escapes destination: \"a/..\"", false},
      // The system would read these names only up to the NUL ("..").
      {"..\0..."s, "cryptostorage: refusing control character in manifest name: \"..\\x00...\"", false},
      {"a\0/../../x"s, "cryptostorage: refusing control character in manifest name: \"a\\x00/../../x\"", false},
      {"line\nbreak", "cryptostorage: refusing control character in manifest name: \"line\\nbreak\"", false},
      {"del\x7f", "cryptostorage: refusing control character in manifest name: \"del\\x7f\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base ends in a slash, yet the expected paths hold a single one, so joining must not
    // double it.
    auto got = safeJoin("/base/", c.name);
    // Has to stop here on a mismatch, because the next line reads either the value or the error
    // depending on c.ok.
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want);
  }
}

// Writes `stream` into the store in pieces of `chunk` bytes, in `order`.
void WriteChunks(DirStore& store, const Bytes& stream, std::size_t chunk, const std::vector<std::size_t>& order) {
  for (std::size_t i : order) {
    // The last piece may be shorter than chunk. Each index must start inside the stream, otherwise
    // the unsigned subtraction wraps around and subspan gets an invalid range.
    std::size_t off = i * chunk, n = std::min(chunk, stream.size() - off);
    auto w = store.WriteAt(ByteView(stream).subspan(off, n), static_cast<std::int64_t>(off));
    // A failed ASSERT leaves only this helper, not the calling test, which then carries on with a
    // partly written store.
    ASSERT_TRUE(w.ok()) << w.error().Text();
    ASSERT_EQ(*w, n);
  }
}

TEST(DirStore, SeedReadsPackedStream) {
  SampleFolder f;
  auto scan = *ScanDirectory(f.root);
  // Six files with at most two open at once, so reading through the stream makes the store close
  // files and open others on the way.
  auto store = *NewDirStoreForSeed(f.root, scan.ManifestBytes, scan.Entries, DirStoreLimits{.max_open_files = 2});
  Bytes want = f.Packed(scan);
  ASSERT_EQ(static_cast<std::int64_t>(want.size()), scan.PackedSize);
  // Odd read sizes cross segment borders; reads past the end keep the buffer.
  for (std::size_t step : {std::size_t{1000}, std::size_t{4096}, want.size() + 50}) {
    Bytes got;
    for (std::size_t off = 0; off < want.size(); off += step) {
      // The 0xEE fill shows which bytes the read left alone. With step = size + 50, n is the
      // stream size and the last 50 bytes must still be 0xEE.
      Bytes buf(step, 0xEE);
      auto r = store->ReadAt(buf, static_cast<std::int64_t>(off));
      ASSERT_TRUE(r.ok()) << r.error().Text();
      // The count is the full buffer size even when the read runs past the end of the stream,
      // unlike the file store, which reports a short read.
      EXPECT_EQ(*r, step);
      std::size_t n = std::min(step, want.size() - off);
      EXPECT_TRUE(std::all_of(buf.begin() + n, buf.end(), [](auto b) { return b == 0xEE; }));
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(got, want) << step;
    EXPECT_LE(store->OpenFileCount(), 2u);
  }
  EXPECT_FALSE(store->WriteAt(want, 0).ok());
  EXPECT_TRUE(store->Close().ok());
  EXPECT_EQ(store->OpenFileCount(), 0u);
}

TEST(DirStore, DownloadLearnsManifestInAnyOrder) {
  SampleFolder f;
  auto scan = *ScanDirectory(f.root);
  Bytes stream = f.Packed(scan);
  // Chunks smaller than the manifest, so learning needs several of them.
  const std::size_t chunk = scan.ManifestBytes.size() / 3 + 1;
  const std::size_t count = (stream.size() + chunk - 1) / chunk;
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  // The fixed seed makes a failure repeatable, while the generator runs on across the rounds so
  // that each shuffles differently.
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::shuffle(order.begin(), order.end(), rng);
    TempDir dl;
    // Flushes every few writes, mostly of files closed since they were written.
    auto store = *NewDirStoreForDownload(dl / "share", DirStoreLimits{.max_open_files = 2, .flush_window = 4096});
    int calls = 0;
    Bytes learned;
    // Registered before the first write, since any write may complete the manifest. The counter
    // proves it fires once, although more chunks can arrive afterwards.
    store->OnManifestLearned([&](const Bytes& m, const std::vector<ManifestEntry>& entries) {
      ++calls;
      learned = m;
      EXPECT_EQ(entries, scan.Entries);
    });
    Bytes buf(10);
    EXPECT_EQ(store->ReadAt(buf, 0).error().Text(), "cryptostorage: dir store read before manifest learned");
    WriteChunks(*store, stream, chunk, order);
    ASSERT_TRUE(store->Learned());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(learned, scan.ManifestBytes);
    ASSERT_TRUE(store->Close().ok());
    for (const auto& [name, data] : f.files) EXPECT_EQ(ReadFile(dl / ("share/" + name)), data) << name;
    // An empty file has no bytes in the stream, so no write carries it; it has to be created from
    // the manifest alone.
    EXPECT_TRUE(std::filesystem::exists(dl / "share/a/c.bin"));
  }
}

TEST(DirStore, LearnWaitsForWholeManifestPrefix) {
  SampleFolder f;
  auto scan = *ScanDirectory(f.root);
  Bytes stream = f.Packed(scan);
  TempDir dl;
  auto store = *NewDirStoreForDownload(dl / "share");
  const std::size_t m = scan.ManifestBytes.size();
  // Everything but the manifest's last byte: not learned, nothing on disk.
  ASSERT_TRUE(store->WriteAt(ByteView(stream).subspan(m), m).ok());
  // The prefix now ends one byte short of the manifest, with all file data already delivered.
  ASSERT_TRUE(store->WriteAt(ByteView(stream).first(m - 1), 0).ok());
  EXPECT_FALSE(store->Learned());
  EXPECT_FALSE(std::filesystem::exists(dl / "share"));
  // This single byte closes the gap, so the write must both learn the manifest and release the
  // data held since the first write.
  ASSERT_TRUE(store->WriteAt(ByteView(stream).subspan(m - 1, 1), m - 1).ok());
  EXPECT_TRUE(store->Learned());
  ASSERT_TRUE(store->Close().ok());
  for (const auto& [name, data] : f.files) EXPECT_EQ(ReadFile(dl / ("share/" + name)), data) << name;
}

TEST(DirStore, ManyFilesRoundTripWithTheManifestLast) {
  // Hundreds of small files in many folders and one larger file; every
  // write but the manifest's first comes first, in random order, and waits
  // on the disk rather than in memory.
  TempDir src;
  const std::string root = src / "share";
  std::vector<std::pair<std::string, Bytes>> files;
  for (int i = 0; i < 600; ++i) {
    // Spreads 20 files over each of 30 folders, with sizes from 1 to 8000 bytes: i = 100 gives 1 +
    // 9700 % 8000 = 1701. None is empty.
    files.emplace_back(fmt::format("d{:02}/f{:03}.bin", i % 30, i), Filler(1 + (i * 97) % 8000, static_cast<std::uint8_t>(i)));
  }
  files.emplace_back("large.bin", Filler(3 << 20, 9));
  for (const auto& [name, data] : files) WriteFile(root + "/" + name, data);
  auto scan = *ScanDirectory(root);
  Bytes stream = scan.ManifestBytes;
  for (const auto& e : scan.Entries) {
    Bytes data = ReadFile(root + "/" + e.Name);
    stream.insert(stream.end(), data.begin(), data.end());
  }
  // Chunks smaller than the manifest: its first two come last.
  const std::size_t chunk = 16 * 1024;
  // Guarantees that chunks 0 and 1 hold manifest bytes only and that its tail lies in chunks
  // written earlier, so learning must join the held tail to the late start.
  ASSERT_GT(scan.ManifestBytes.size(), 2 * chunk);
  const std::size_t count = (stream.size() + chunk - 1) / chunk;
  std::vector<std::size_t> rest;
  for (std::size_t i = 2; i < count; ++i) rest.push_back(i);
  std::shuffle(rest.begin(), rest.end(), std::mt19937(11));

  TempDir dl;
  auto store = *NewDirStoreForDownload(dl / "share", DirStoreLimits{.max_open_files = 8, .flush_window = 256 * 1024});
  WriteChunks(*store, stream, chunk, rest);
  EXPECT_EQ(store->HeldInMemory(), 0u);
  // The start of the manifest with a gap after it: only that stays in memory.
  WriteChunks(*store, stream, chunk, {0});
  EXPECT_FALSE(store->Learned());
  EXPECT_EQ(store->HeldInMemory(), chunk);
  WriteChunks(*store, stream, chunk, {1});
  ASSERT_TRUE(store->Learned());
  EXPECT_EQ(store->HeldInMemory(), 0u);
  EXPECT_LE(store->OpenFileCount(), 8u);
  ASSERT_TRUE(store->Sync().ok());
  ASSERT_TRUE(store->Close().ok());
  for (const auto& [name, data] : files) ASSERT_EQ(ReadFile(dl / ("share/" + name)), data) << name;
}

TEST(DirStore, RestartKnowsManifestAndKeepsFiles) {
  SampleFolder f;
  auto scan = *ScanDirectory(f.root);
  Bytes stream = f.Packed(scan);
  TempDir dl;
  // The midpoint falls inside the 70000-byte file, so the two stores each write a part of it. A
  // second store that truncated existing files would lose the first part.
  const std::size_t half = stream.size() / 2;
  {
    auto first = *NewDirStoreForDownload(dl / "share");
    ASSERT_TRUE(first->WriteAt(ByteView(stream).first(half), 0).ok());
    // Closed before the second store opens the same folder, so the first half is complete on disk
    // by then.
    ASSERT_TRUE(first->Close().ok());
  }
  auto parsed = e2ee::ParseDirectoryManifest(scan.ManifestBytes, scan.ManifestLen);
  ASSERT_TRUE(parsed.ok());
  // With the manifest passed in, the store can place file bytes at once; the second half of the
  // stream contains no manifest bytes to learn from.
  auto again = NewDirStoreForDownload(dl / "share", scan.ManifestBytes, *parsed);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  bool called = false;
  (*again)->OnManifestLearned([&](const Bytes&, const std::vector<ManifestEntry>&) { called = true; });
  ASSERT_TRUE((*again)->WriteAt(ByteView(stream).subspan(half), half).ok());
  ASSERT_TRUE((*again)->Close().ok());
  // The callback reports only a manifest learned from the stream, so one that was known from the
  // start must not trigger it.
  EXPECT_FALSE(called);
  for (const auto& [name, data] : f.files) EXPECT_EQ(ReadFile(dl / ("share/" + name)), data) << name;
}

TEST(DirStore, BrokenManifestEndsWithClearError) {
  TempDir dl;
  // Each first string is written at offset 0, and only the start of the error is compared. In the
  // last case the manifest text is 97 bytes long, so "a" has its one byte at 97 and "a/b" at 98:
  // the offsets are right, and the failure comes from creating the files.
  struct Case {
    const char* label;
    std::string first;
    DirStoreLimits limits;
    const char* want_prefix;
  } cases[] = {
      {"not an array", "{\"name\":\"a\"}", {}, "cryptostorage: folder manifest at the start of the stream is invalid: "},
      {"garbage", "[{\"name\" @@@@ lots more", {}, "cryptostorage: folder manifest at the start of the stream is invalid: "},
      {"escaping entry", R"([{"name":"../x","type":"t","offset":31,"length":1}]x)", {}, "cryptostorage: manifest entry escapes destination: "},
      {"never closes", "[" + std::string(100, ' '), DirStoreLimits{.max_manifest_bytes = 64}, "cryptostorage: folder manifest still incomplete after 101 bytes"},
      {"held too much", "[ ", DirStoreLimits{.max_held_bytes = 1000}, "cryptostorage: folder manifest still unknown with "},
      // Valid, but "a" cannot be a file once "a/b" needs it as a folder.
      {"file under a file",
       R"([{"name":"a","type":"t","offset":97,"length":1},{"name":"a/b","type":"t","offset":98,"length":1}])",
       {}, "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto store = *NewDirStoreForDownload(dl / c.label, c.limits);
    auto w = store->WriteAt(e2ee::AsBytes(c.first), 0);
    // Some cases fail only here. "[ " is a plausible start and is accepted, but 2000 more bytes
    // behind a gap exceed the limit of 1000 held bytes.
    if (w.ok()) w = store->WriteAt(Bytes(2000, 'x'), 5000);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().Text().starts_with(c.want_prefix)) << w.error().Text();
    // Stays false even where the manifest parsed but its files could not be set up.
    EXPECT_FALSE(store->Learned());
    EXPECT_FALSE(std::filesystem::exists("/x"));
    // Later writes fail the same way instead of piling up.
    auto again = store->WriteAt(Bytes(10), 100000);
    ASSERT_FALSE(again.ok());
  }
}

TEST(FileStore, OpenModes) {
  TempDir tmp;
  auto missing = OpenFileStoreReadOnly(tmp / "nope.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "nope.bin"));

  auto created = openFileStore(tmp / "new/dir/file.bin");
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // Writing 5 bytes at offset 3 gives an 8-byte file whose first 3 bytes read as zero, which the
  // last check of this test confirms.
  ASSERT_TRUE((*created)->WriteAt(e2ee::AsBytes("hello"), 3).ok());
  Bytes buf(10);
  EXPECT_EQ(*(*created)->ReadAt(buf, 0), 8u);  // short: the file ends there
  // Masking with perms::all leaves the nine permission bits, which must be exactly read and write
  // for the owner.
  EXPECT_EQ((std::filesystem::status(tmp / "new/dir/file.bin").permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE((*created)->Close().ok());

  auto ro = OpenFileStoreReadOnly(tmp / "new/dir/file.bin");
  ASSERT_TRUE(ro.ok());
  EXPECT_FALSE((*ro)->WriteAt(e2ee::AsBytes("x"), 0).ok());
  EXPECT_EQ(ReadFile(tmp / "new/dir/file.bin"), Bytes({0, 0, 0, 'h', 'e', 'l', 'l', 'o'}));
}

TEST(DownloadPath, PicksFreeName) {
  TempDir tmp;
  EXPECT_EQ(*PickFreeDownloadPath(tmp.path(), "movie.mp4"), tmp / "movie.mp4");
  WriteFile(tmp / "movie.mp4", {1});
  WriteFile(tmp / "movie (1).mp4", {1});
  EXPECT_EQ(*PickFreeDownloadPath(tmp.path(), "movie.mp4"), tmp / "movie (2).mp4");
  std::filesystem::create_directories(tmp / "Folder");
  EXPECT_EQ(*PickFreeDownloadPath(tmp.path(), "Folder"), tmp / "Folder (1)");
  // The link's target does not exist, so a check that follows links would call the name free. The
  // leading dot also starts no extension, so the number goes at the end.
  std::filesystem::create_symlink(tmp / "gone", tmp / ".hidden");
  EXPECT_EQ(*PickFreeDownloadPath(tmp.path(), ".hidden"), tmp / ".hidden (1)");
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    auto got = PickFreeDownloadPath(tmp.path(), bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(got.error().Text().starts_with("cryptostorage: unsafe download name ")) << bad;
  }
}

}  // namespace
}  // namespace brindlemo::cryptostorage
