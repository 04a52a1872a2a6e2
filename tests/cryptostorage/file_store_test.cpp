#include "cryptostorage/file_store.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cryptostorage/temp_dir.h"

namespace brindlemo::cryptostorage {
namespace {

using testing::Filler;
using testing::ReadFile;
using testing::TempDir;

constexpr std::int64_t kWindow = 256 * 1024;
constexpr std::size_t kBlock = 16 * 1024;

std::shared_ptr<FileStore> OpenWithWindow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  return std::make_shared<FileStore>(fd, path, kWindow);
}

// Writers on several threads across many flush windows: every write lands,
// the closing flush reports success, and Close ends the flusher.
TEST(FileStore, WritesAcrossFlushWindows) {
  TempDir tmp;
  auto store = OpenWithWindow(tmp / "f.bin");
  constexpr int kThreads = 4;
  constexpr int kBlocksEach = 64;  // 4 MiB in all: 16 windows
  const Bytes data = Filler(kThreads * kBlocksEach * kBlock, 7);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int b = t; b < kThreads * kBlocksEach; b += kThreads) {
        const std::size_t off = static_cast<std::size_t>(b) * kBlock;
        auto w = store->WriteAt(ByteView(data).subspan(off, kBlock), static_cast<std::int64_t>(off));
        ASSERT_TRUE(w.ok()) << w.error().Text();
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(store->Sync().ok());
  ASSERT_TRUE(store->Close().ok());
  EXPECT_EQ(ReadFile(tmp / "f.bin"), data);
  EXPECT_FALSE(store->WriteAt(ByteView(data).subspan(0, 1), 0).ok());
}

// Close while writers go on past the window: neither the writers nor Close
// wait for ever, and every write after Close fails.
TEST(FileStore, CloseWhileWriting) {
  TempDir tmp;
  auto store = OpenWithWindow(tmp / "f.bin");
  const Bytes block = Filler(kBlock, 3);
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int b = 0; b < 200; ++b) {
        const auto off = static_cast<std::int64_t>((b * 3 + t) * kBlock);
        if (!store->WriteAt(block, off).ok()) return;
      }
    });
  }
  ASSERT_TRUE(store->WriteAt(block, 0).ok());
  ASSERT_TRUE(store->Close().ok());
  for (auto& w : writers) w.join();
  EXPECT_FALSE(store->WriteAt(block, 0).ok());
  EXPECT_FALSE(store->Sync().ok());
}

}  // namespace
}  // namespace brindlemo::cryptostorage
