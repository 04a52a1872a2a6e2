// A power cut in the middle of a plain download: the disk keeps only what
// was flushed (a file layer that forgets every later write), while the
// piece-completion store keeps what it committed. No piece recorded
// complete may have lost bytes: a restart trusts the records without
// hashing, and the download resumes and ends byte-identical.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "support/eventually.h"
#include "support/file_contents.h"
#include "torrentclient/engine_fixture.h"
#include "torrentclient/plain_files.h"
#include "torrentclient/stock_client.h"

namespace brindlemo::torrentclient {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int kCutPieceSize = 256 * 1024;
constexpr int kPieces = 32;

// What the disk holds of each file: its bytes as of the start of its last
// flush. Anything written later is lost when the power goes.
class FlushedCopies {
 public:
  FileFlush Flush() {
    return [this](const std::string& path) {
      std::string bytes = brindlemo::testing::ReadAll(path);
      Status flushed = FlushFileAt(path);
      if (flushed.ok()) {
        std::lock_guard lock(mu_);
        copies_[path] = std::move(bytes);
      }
      return flushed;
    };
  }

  // Puts every file below `dir` back to what was flushed of it (empty when
  // it never was).
  void PowerCut(const std::string& dir) {
    std::lock_guard lock(mu_);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      auto it = copies_.find(e.path().string());
      std::ofstream(e.path(), std::ios::binary | std::ios::trunc)
          .write(it == copies_.end() ? "" : it->second.data(),
                 it == copies_.end() ? 0 : static_cast<std::streamsize>(it->second.size()));
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> copies_;
};

TEST(PowerCutTest, NoPieceRecordedCompleteLosesItsBytesAndTheDownloadResumes) {
  TempDir dir;
  const std::string src = dir / "src/file.bin";
  brindlemo::testing::WriteRandom(src, static_cast<size_t>(kPieces) * kCutPieceSize, 5);
  const std::string meta = testing::MakeMetainfo(src, kCutPieceSize);
  testing::StockClient seeder({});
  seeder.Add(meta, dir / "src", /*seed=*/true);
  const PeerAddress seed{"127.0.0.1", static_cast<uint16_t>(seeder.Port()), "", "", false};
  const std::string dl = dir / "dl";
  fs::create_directories(dl);
  fs::create_directories(dir / "store");

  // Windows of 1 MiB (4 pieces). Pieces 0-3, then 4-7: the flush of the
  // second window begins after the first four passed, so their records
  // are due. Then 8-10, which no flush covers before the cut.
  FlushedCopies disk;
  InfoHash ih;
  {
    auto store = *OpenSqlitePieceCompletion(dir / "store");
    EngineConfig config = testing::QuietConfig(store, {true, false});
    config.options.flush_file = disk.Flush();
    config.options.plain_flush_window = 4 * kCutPieceSize;
    auto downloader = *CreateTorrentClient(config);
    auto t = *downloader->AddTorrent(meta, FileStorage{dl, true, false});
    ih = t->GetInfoHash();
    t->AddPeers({seed});
    auto recorded = [&] { return static_cast<int>(std::ranges::count(*store->CompletePieces(ih, kPieces), true)); };
    for (int upto : {4, 8, 11}) {
      for (int i = t->NumCompletedPieces(); i < upto; ++i) t->SetPiecePriority(i, PiecePriority::kNormal);
      ASSERT_TRUE(brindlemo::testing::Eventually([&] { return t->NumCompletedPieces() == upto; },
                                                 testing::kPromptly));
    }
    ASSERT_TRUE(brindlemo::testing::Eventually([&] { return recorded() >= 4; }, testing::kPromptly))
        << "the second window's flush records the first four pieces";
    (void)downloader->Close();
    (void)store->Close();
  }
  disk.PowerCut(dl);

  const std::string source = brindlemo::testing::ReadAll(src);
  auto store = *OpenSqlitePieceCompletion(dir / "store");
  auto recorded = *store->CompletePieces(ih, kPieces);
  const std::string part = brindlemo::testing::ReadAll(dl + "/file.bin.part");
  int records = 0;
  for (int i = 0; i < kPieces; ++i) {
    if (!recorded[static_cast<size_t>(i)]) continue;
    ++records;
    const size_t at = static_cast<size_t>(i) * kCutPieceSize;
    EXPECT_TRUE(part.size() >= at + kCutPieceSize && part.compare(at, kCutPieceSize, source, at, kCutPieceSize) == 0)
        << "piece " << i << " is recorded complete but its bytes were lost";
  }
  EXPECT_GE(records, 4);

  auto again = *CreateTorrentClient(testing::QuietConfig(store, {true, false}));
  auto t = *again->AddTorrent(meta, FileStorage{dl, true, false});
  EXPECT_EQ(t->NumCompletedPieces(), records) << "the records are trusted without hashing";
  t->DownloadAll();
  t->AddPeers({seed});
  ASSERT_TRUE(t->Complete().WaitFor(testing::kPromptly)) << (t->Failure() ? t->Failure()->Text() : "no failure");
  EXPECT_TRUE(brindlemo::testing::ReadAll(dl + "/file.bin") == source) << "not byte-identical";
  EXPECT_FALSE(fs::exists(dl + "/file.bin.part"));
  (void)again->Close();
}

}  // namespace
}  // namespace brindlemo::torrentclient
