// A plain torrent's bytes go to its files by position: padding is never a
// file and reads as zeros, a download reads what it has not written yet as
// zeros while an uploader's missing bytes are an error, the open-file cache
// stays bounded, and a rename carries the file and its later writes.

#include "torrentclient/plain_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "torrentclient/engine_fixture.h"

namespace brindlemo::torrentclient {
namespace {

namespace lt = libtorrent;
namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// "t/a" (100 bytes), 28 bytes of padding, "t/b" (50), "t/c" (80), "t/d" (3).
lt::file_storage PaddedFiles() {
  lt::file_storage fs;
  fs.add_file("t/a", 100);
  fs.add_file("t/.pad/28", 28, lt::file_storage::flag_pad_file);
  fs.add_file("t/b", 50);
  fs.add_file("t/c", 80);
  fs.add_file("t/d", 3);
  fs.set_piece_length(64);
  fs.set_num_pieces(static_cast<int>((fs.total_size() + 63) / 64));
  fs.set_name("t");
  return fs;
}

std::string Pattern(std::size_t n, char first) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

TEST(PlainStorageTest, BytesLandInTheirFilesAndPaddingIsNeverAFile) {
  TempDir dir;
  const std::size_t kMaxOpen = 2;  // fewer than the files written
  PlainStorage st(std::make_shared<PlainLayout>(PaddedFiles(), dir.path()), false, kMaxOpen);
  const std::string all = Pattern(261, 'A');
  // Block by block, out of order, across every file boundary.
  for (std::int64_t start : {128, 0, 192, 64, 256}) {
    const auto n = std::min<std::size_t>(64, all.size() - static_cast<std::size_t>(start));
    ASSERT_TRUE(st.Write(start, std::span<const char>(all.data() + start, n)).ok());
    EXPECT_LE(st.OpenFileCount(), kMaxOpen);
  }
  EXPECT_EQ(ReadFile(dir / "t/a"), all.substr(0, 100));
  EXPECT_EQ(ReadFile(dir / "t/b"), all.substr(128, 50));
  EXPECT_EQ(ReadFile(dir / "t/c"), all.substr(178, 80));
  EXPECT_EQ(ReadFile(dir / "t/d"), all.substr(258, 3));
  EXPECT_FALSE(fs::exists(dir / "t/.pad")) << "padding is never written as a file";

  std::string back(all.size(), 'x');
  ASSERT_TRUE(st.Read(0, back).ok());
  std::string want = all;
  std::fill(want.begin() + 100, want.begin() + 128, '\0');
  EXPECT_EQ(back, want) << "padding reads as zeros";
}

TEST(PlainStorageTest, MissingBytesReadAsZerosForADownloadAndFailForAnUploader) {
  struct Case {
    const char* name;
    bool read_only;
    bool ok;
  };
  for (const Case& c : {Case{"download", false, true}, Case{"uploader", true, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::WriteRandomFile(dir / "t/a", 60, 1);  // 40 bytes short; "t/b" is missing
    PlainStorage st(std::make_shared<PlainLayout>(PaddedFiles(), dir.path()), c.read_only);
    std::string out(192, 'x');
    Status read = st.Read(0, out);
    EXPECT_EQ(read.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.substr(0, 60), ReadFile(dir / "t/a"));
      EXPECT_EQ(out.substr(60), std::string(132, '\0'));
      EXPECT_FALSE(fs::exists(dir / "t/b")) << "reading creates nothing";
    }
    EXPECT_EQ(st.Write(0, std::span<const char>("z", 1)).ok(), !c.read_only);
    EXPECT_EQ(ReadFile(dir / "t/a").size(), 60u);
  }
}

TEST(PlainStorageTest, ARenameCarriesTheFileAndItsLaterWrites) {
  TempDir dir;
  PlainStorage st(std::make_shared<PlainLayout>(PaddedFiles(), dir.path()), false);
  const std::string all = Pattern(261, 'a');
  ASSERT_TRUE(st.Write(128, std::span<const char>(all.data() + 128, 20)).ok());
  ASSERT_TRUE(st.Rename(2, "t/sub/b.final").ok());
  // Not written yet: only its name changes.
  ASSERT_TRUE(st.Rename(3, "t/c.final").ok());
  ASSERT_TRUE(st.Write(148, std::span<const char>(all.data() + 148, 113)).ok());
  EXPECT_FALSE(fs::exists(dir / "t/b"));
  EXPECT_EQ(ReadFile(dir / "t/sub/b.final"), all.substr(128, 50));
  EXPECT_EQ(ReadFile(dir / "t/c.final"), all.substr(178, 80));
  EXPECT_FALSE(fs::exists(dir / "t/c"));
}

}  // namespace
}  // namespace brindlemo::torrentclient
