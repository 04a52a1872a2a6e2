// A plain download's files reach the disk before it counts as complete:
// flushed as they are written, all of them once every write has landed,
// and a failed flush fails the download instead.

#include "torrentclient/plain_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "torrentclient/engine_fixture.h"

namespace brindlemo::torrentclient {
namespace {

namespace lt = libtorrent;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteRandomFile;

// Records the files flushed; fails every flush when asked to.
struct FlushLog {
  std::mutex mu;
  std::vector<std::string> paths;
  bool fail = false;
  std::chrono::milliseconds delay{0};  // a slow disk

  FileFlush Flusher() {
    return [this](const std::string& path) -> Status {
      std::this_thread::sleep_for(delay);
      std::lock_guard lock(mu);
      paths.push_back(path);
      if (fail) return Error::FromErrno("sync " + path, EIO);
      return FlushFileAt(path);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return paths.size();
  }
  std::set<std::string> Flushed() {
    std::lock_guard lock(mu);
    return {paths.begin(), paths.end()};
  }
};

// Three files of 100, 50 and 80 bytes in pieces of 64.
lt::file_storage ThreeFiles() {
  lt::file_storage fs;
  fs.add_file("t/a", 100);
  fs.add_file("t/b", 50);
  fs.add_file("t/c", 80);
  fs.set_piece_length(64);
  fs.set_num_pieces(static_cast<int>((fs.total_size() + 63) / 64));
  fs.set_name("t");
  return fs;
}

TEST(PlainFilesTest, AFullWindowFlushesTheFilesWrittenSinceTheLastFlush) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) WriteRandomFile(dir / (std::string("t/") + name), 10, 1);
  FlushLog log;
  PlainFiles files(ThreeFiles(), dir.path(), log.Flusher(), /*window=*/100);
  files.WriteIssued();
  files.WriteIssued();
  files.WriteDone(lt::piece_index_t{0}, 0, 64, true);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.Flushed().empty()) << "flushed before a window was full";
  // Piece 1 holds the end of "a" and the start of "b".
  files.WriteDone(lt::piece_index_t{1}, 0, 64, true);
  const std::set<std::string> want{dir / "t/a", dir / "t/b"};
  for (int i = 0; i < 1000 && log.Flushed() != want; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.Flushed(), want);
}

TEST(PlainFilesTest, TheFinalFlushWaitsForEveryWriteToLand) {
  struct Case {
    const char* name;
    bool closed;  // the storage goes away instead
  };
  for (const Case& c : {Case{"landed", false}, Case{"closed", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* name : {"a", "b", "c"}) WriteRandomFile(dir / (std::string("t/") + name), 10, 1);
    FlushLog log;
    PlainFiles files(ThreeFiles(), dir.path(), log.Flusher());
    // Every piece is written; the last write is still on its way.
    for (int piece = 0; piece < 4; ++piece) files.WriteIssued();
    for (int piece = 0; piece < 3; ++piece) files.WriteDone(lt::piece_index_t{piece}, 0, 64, true);
    auto flushed = std::async(std::launch::async, [&] { return files.FlushAll(); });
    EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout) << "flushed before the last write landed";
    EXPECT_TRUE(log.Flushed().empty());
    if (c.closed) {
      files.Close();
      EXPECT_FALSE(flushed.get().ok());
    } else {
      files.WriteDone(lt::piece_index_t{3}, 0, 38, true);
      Status st = flushed.get();
      ASSERT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(log.Flushed(), (std::set<std::string>{dir / "t/a", dir / "t/b", dir / "t/c"}));
    }
  }
}

// A seeder and a downloader whose file flushes go through `log`.
struct FlushedEngines {
  TempDir dir;
  FlushLog log;
  std::shared_ptr<Client> seeder, downloader;
  std::shared_ptr<Torrent> seeding;

  explicit FlushedEngines(std::int64_t window = utils::FlushWindow::kDefaultWindow) {
    std::filesystem::create_directories(dir / "dl");
    seeder = *CreateTorrentClient(testing::QuietConfig(nullptr, {true, false}));
    EngineConfig cfg = testing::QuietConfig(nullptr, {true, false});
    cfg.options.flush_file = log.Flusher();
    cfg.options.plain_flush_window = window;
    downloader = *CreateTorrentClient(std::move(cfg));
  }
  ~FlushedEngines() {
    (void)downloader->Close();
    (void)seeder->Close();
  }
  // Seeds `path` (below dir/src) and starts downloading it into dir/dl.
  std::shared_ptr<Torrent> Download(const std::string& path) {
    testing::TestOwner owner(*seeder);
    auto seeded = SeedFileWithProgress(owner, dir / ("src/" + path), nullptr, nullptr);
    if (!seeded.ok()) return nullptr;
    seeding = *seeded;
    auto t = downloader->AddTorrent(*seeding->MetaInfo(), FileStorage{dir / "dl", true, false});
    if (!t.ok()) return nullptr;
    (*t)->DownloadAll();
    (*t)->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(seeder->ListenPort()), "", "", false}});
    return *t;
  }
};

TEST(PlainFlushTest, AFolderCountsCompleteOnlyOnceEveryFileWasFlushedUnderItsPartName) {
  FlushedEngines e;
  const std::vector<std::pair<std::string, size_t>> files = {
      {"share/b.bin", 3 * 1024 * 1024 + 7}, {"share/a/c.bin", 2 * 1024 * 1024}, {"share/A.txt", 1000}};
  uint32_t seed = 1;
  for (const auto& [rel, size] : files) WriteRandomFile(e.dir / ("src/" + rel), size, seed++);
  // Empty files: the engine's storage writes none of them; one sits in a
  // folder of its own.
  const std::vector<std::string> empty = {"share/empty", "share/nothing/else"};
  for (const auto& rel : empty) WriteRandomFile(e.dir / ("src/" + rel), 0, 0);
  auto t = e.Download("share");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Complete().WaitFor(testing::kPromptly)) << (t->Failure() ? t->Failure()->Text() : "no failure");
  std::set<std::string> want;
  for (const auto& [rel, size] : files) {
    SCOPED_TRACE(rel);
    want.insert(e.dir / ("dl/" + rel + ".part"));
    EXPECT_EQ(ReadFile(e.dir / ("dl/" + rel)), ReadFile(e.dir / ("src/" + rel)));
  }
  EXPECT_EQ(e.log.Flushed(), want) << "each file once, under the name it was written to; the empty ones hold nothing";
  for (const auto& rel : empty) {
    SCOPED_TRACE(rel);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(e.dir / ("dl/" + rel), ec), 0u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(std::filesystem::exists(e.dir / ("dl/" + rel + ".part")));
  }
}

TEST(PlainFlushTest, AFailedFlushFailsTheDownloadAndKeepsThePartName) {
  FlushedEngines e;
  e.log.fail = true;
  WriteRandomFile(e.dir / "src/big.bin", 5 * 1024 * 1024 + 3, 7);
  auto t = e.Download("big.bin");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Failed().WaitFor(testing::kPromptly));
  ASSERT_TRUE(t->Failure().has_value());
  const std::string part = e.dir / "dl/big.bin.part";
  EXPECT_EQ(t->Failure()->Text(), "flushing the downloaded data: sync " + part + ": Input/output error");
  EXPECT_FALSE(t->Complete().HasFired());
  EXPECT_EQ(t->BytesMissing(), 0) << "every piece arrived; only the flush failed";
  EXPECT_TRUE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(e.dir / "dl/big.bin")) << "unflushed data never takes the final name";
}

TEST(PlainFlushTest, ADiskSlowerThanTheLinkPausesThePeerUntilItsFlushesCatchUp) {
  // 64 KiB windows flushed in 20 ms each, far below loopback's speed: the
  // peer pauses again and again, and one never told to go on would leave
  // the download hanging. (How much pacing shortens the final flush shows
  // in the two-hosts benchmark, not in a test.)
  FlushedEngines e(64 << 10);
  e.log.delay = std::chrono::milliseconds(20);
  WriteRandomFile(e.dir / "src/big.bin", 6 * 1024 * 1024 + 5, 9);
  auto t = e.Download("big.bin");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Complete().WaitFor(testing::kPromptly)) << (t->Failure() ? t->Failure()->Text() : "no failure");
  EXPECT_EQ(ReadFile(e.dir / "dl/big.bin"), ReadFile(e.dir / "src/big.bin"));
  EXPECT_GE(e.log.Count(), 3u) << "window flushes ran while the data came";
}

}  // namespace
}  // namespace brindlemo::torrentclient
