// The file watcher: data checks when the source changes (and only for
// shares that may be checked), read-only files given back their write
// permission, a missing source reported once, and the watcher's end with
// its share.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "client/share/file_watcher.h"
#include "client/share/share_info.h"
#include "share/share_fakes.h"
#include "support/fake_engine.h"
#include "torrentclient/engine_fixture.h"
#include "utils/context.h"

namespace brindlemo::client {
namespace {

using brindlemo::testing::FakeTorrent;
using testing::Eventually;
using testing::ShareFixture;

// Each check the watcher makes shows up as a message on `checks`, and time passes for it only when
// a test advances `wclock`. Tests can therefore tell a pass without a check from a pass that
// hasn't happened yet.
class FileWatcherTest : public ShareFixture {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // temporary string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "br-watch-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    file = dir + "/report.pdf";
    std::ofstream(file) << "hello";
    ::chmod(file.c_str(), 0644);
  }
  void TearDown() override {
    // The order matters: the cancel lets the watcher finish, the reset joins it, and only then
    // does the directory go, so no pass runs over a folder that is being deleted.
    if (ctx) ctx->Cancel();
    ShareFixture::TearDown();
    watchers.reset();
    std::filesystem::remove_all(dir);
  }

  // A running share over `file` with a torrent of 5 bytes in one piece.
  std::shared_ptr<ShareInfo> WatchedShare(bool uploader) {
    auto share = MakeShare();
    share->EditFields([&](ShareFields& f) {
      f.FilePath = file;
      if (uploader) f.UploaderToken = "token";
    });
    // The watcher starts while the torrent still has no info; SetInfo comes last, so a pass that
    // needs the pieces has to wait for it. The 5 bytes match the "hello" written in SetUp.
    torrent = FakeTorrent::Make(3);
    share->Start();
    share->SetTorrent(torrent);
    ctx = Context::WithCancel(Context::Background());
    watchers->StartFileWatcher(share, ctx);
    torrent->SetInfo(1, 16384, 5);
    return share;
  }

  // One more watcher pass: the clock moves past the one-second wait.
  void NextPass() {
    // The timer must be pending before the clock moves. If the clock advanced while the watcher
    // was still busy, its next wait would start from the later time and the pass would not come.
    ASSERT_TRUE(wclock.AwaitTimers(1));
    wclock.Advance(kFileWatchPeriod);
  }

  // Gives the info hash of the next check, or none on timeout. The timeout is real time, not
  // `wclock` time, so short values are used where silence is expected.
  std::optional<std::string> NextCheck(Duration timeout = std::chrono::seconds(5)) {
    if (WaitAnyFor({&checks}, timeout) != 0) return std::nullopt;
    return checks.TryReceive();
  }

  // Sets access and modification time to a whole second, so a test can compare the recorded time
  // exactly and needn't wait for the real clock.
  void Touch(int64_t seconds) {
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(file.c_str(), times);
  }

  std::string dir, file;
  FakeClock wclock;
  Channel<std::string> checks{64};
  std::shared_ptr<FakeTorrent> torrent;
  std::shared_ptr<Context> ctx;
  // Declared after the clock and the channel, so it is destroyed before them. The check sends its
  // message without blocking and then fails, which shows what the watcher does after a failed
  // check.
  std::unique_ptr<FileWatchers> watchers = std::make_unique<FileWatchers>(
      utils::Log(), wclock, [this](const std::shared_ptr<Context>&, torrentclient::Torrent& t) {
        checks.TrySend(t.GetInfoHash().Hex());
        return Status(Error("check failed"));
      });
};

TEST_F(FileWatcherTest, UploaderIsCheckedOnceAndAgainWhenItsSourceChanges) {
  Touch(1'000'000);
  auto share = WatchedShare(true);
  // Never checked before: the first pass checks, and records the time even
  // though the check failed.
  EXPECT_TRUE(NextCheck());
  // The message is sent from inside the check, so the time may not be recorded yet when it
  // arrives; hence the polling.
  ASSERT_TRUE(Eventually([&] { return share->GetLastModified().has_value(); }));
  EXPECT_EQ(*share->GetLastModified(), SystemTime(std::chrono::seconds(1'000'000)));

  NextPass();
  EXPECT_FALSE(NextCheck(std::chrono::milliseconds(50)));

  // The source is now 100 seconds newer than the recorded time, which is what brings the second
  // check.
  Touch(1'000'100);
  NextPass();
  EXPECT_TRUE(NextCheck());
}

TEST_F(FileWatcherTest, DownloadIsCheckedOnlyOnceComplete) {
  auto share = WatchedShare(false);
  // A pending timer shows that the watcher has reached its wait, so the silence that follows isn't
  // just a slow start.
  ASSERT_TRUE(wclock.AwaitTimers(1));
  EXPECT_FALSE(NextCheck(std::chrono::milliseconds(50)));
  NextPass();
  EXPECT_FALSE(NextCheck(std::chrono::milliseconds(50)));
  EXPECT_FALSE(share->GetLastModified().has_value());

  // The earlier passes recorded no time, so the share still counts as never checked and the next
  // pass checks it, though the file itself did not change.
  torrent->CompleteAll();
  NextPass();
  EXPECT_TRUE(NextCheck());
}

// The file is writable when the watcher starts and turns read-only later, going from 0644 to 0444
// and back. The next test starts at 0444 and expects no change.
TEST_F(FileWatcherTest, ReadOnlyFileGetsItsWritePermissionBack) {
  auto share = WatchedShare(true);
  ASSERT_TRUE(NextCheck());
  ::chmod(file.c_str(), 0444);
  NextPass();
  ASSERT_TRUE(Eventually([&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0644;
  }));
}

TEST_F(FileWatcherTest, FileReadOnlyFromTheStartStaysReadOnly) {
  ::chmod(file.c_str(), 0444);
  auto share = WatchedShare(true);
  ASSERT_TRUE(NextCheck());
  NextPass();
  NextPass();
  // Once the timer is pending again the second pass is over, so the mode read below is final.
  ASSERT_TRUE(wclock.AwaitTimers(1));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(FileWatcherTest, AFileReplacedByALinkIsNeitherChangedNorFollowed) {
  auto share = WatchedShare(true);
  ASSERT_TRUE(NextCheck());
  // Somebody puts a link to a read-only file outside the share in place of
  // the watched file.
  const std::string outsider = dir + "/../" + std::filesystem::path(dir).filename().string() + "-outside";
  // This file lies beside the watched folder, not in it, so TearDown doesn't delete it and the
  // test removes it itself.
  std::ofstream(outsider) << "not yours";
  ::chmod(outsider.c_str(), 0444);
  std::filesystem::remove(file);
  // The target is 0444, just like a watched file that lost its write permission. A chmod on the
  // watched path would follow the link and change the target's mode.
  std::filesystem::create_symlink(outsider, file);
  NextPass();
  NextPass();
  ASSERT_TRUE(wclock.AwaitTimers(1));  // the second pass is over
  struct stat st {};
  ASSERT_EQ(::stat(outsider.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u) << "permissions changed through the link";
  std::filesystem::remove(outsider);
}

TEST_F(FileWatcherTest, MissingSourceIsReportedOnceWithOneCheck) {
  auto share = WatchedShare(true);
  ASSERT_TRUE(NextCheck());
  // The first pass must be over before the file goes, or that pass could already find it missing.
  ASSERT_TRUE(wclock.AwaitTimers(1));
  std::filesystem::remove(file);
  // A missing source counts as a modification but not as modified: IsModified stays false although
  // HasModification is true.
  EXPECT_TRUE(IsMissing(*share));
  EXPECT_TRUE(HasModification(*share));
  EXPECT_FALSE(IsModified(*share));

  NextPass();
  EXPECT_TRUE(NextCheck());  // the one check that goes with the warning
  NextPass();
  NextPass();
  EXPECT_FALSE(NextCheck(std::chrono::milliseconds(50)));
}

TEST_F(FileWatcherTest, ModifiedUploaderLacksBytes) {
  auto share = WatchedShare(true);
  EXPECT_TRUE(IsModified(*share));  // no piece had
  torrent->CompleteAll();
  // The file is untouched throughout. The answer follows the torrent's pieces, so completing them
  // is enough to turn it from true to false.
  EXPECT_FALSE(IsModified(*share));
  EXPECT_FALSE(HasModification(*share));

  auto download = MakeShare("dl");
  download->EditFields([&](ShareFields& f) { f.FilePath = dir + "/gone"; });
  EXPECT_FALSE(IsMissing(*download));  // only uploaders' sources go missing
}

TEST_F(FileWatcherTest, StoppedBeforeItsTorrentTheWatcherEndsWithoutACheck) {
  auto share = MakeShare();
  share->EditFields([&](ShareFields& f) { f.FilePath = file; });
  share->Start();
  ctx = Context::WithCancel(Context::Background());
  watchers->StartFileWatcher(share, ctx);
  // No torrent is ever set, so the cancel has to reach the watcher while it is still waiting for
  // one.
  ctx->Cancel();
  watchers.reset();  // joins the watcher; a hang here fails the test run
  EXPECT_FALSE(NextCheck(std::chrono::milliseconds(10)));
}

TEST(EngineDataCheckTest, ReturnsOnceTheEngineHasChecked) {
  // A real engine seeding a file that then changes: when the check returns,
  // the changed piece is no longer had.
  using namespace torrentclient;
  using torrentclient::testing::TempDir;
  TempDir tmp;
  const std::string src = tmp / "src/file.bin";
  std::filesystem::create_directories(tmp / "src");
  torrentclient::testing::WriteRandomFile(src, 3 * kPlainPieceLength, 9);
  auto engine = CreateTorrentClient(torrentclient::testing::QuietConfig(nullptr));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  torrentclient::testing::TestOwner owner(**engine);
  auto seeding = SeedFileWithProgress(owner, src, nullptr, nullptr);
  ASSERT_TRUE(seeding.ok()) << seeding.error().Text();
  // Piece 1 must be had before the file changes; otherwise its absence at the end would prove
  // nothing about the check.
  ASSERT_TRUE((*seeding)->Complete().WaitFor(std::chrono::seconds(10)));
  {
    // Opening for both reading and writing keeps the existing content, where writing alone would
    // truncate it. The eight bytes start 10 bytes into piece 1 and stay inside it, so piece 0
    // still matches.
    std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kPlainPieceLength + 10);
    f.write("changed!", 8);
  }
  auto ctx = Context::WithCancel(Context::Background());
  ASSERT_TRUE(EngineDataCheck(ctx, **seeding).ok());
  EXPECT_FALSE((*seeding)->PieceComplete(1));
  EXPECT_TRUE((*seeding)->PieceComplete(0));

  (void)(*engine)->Close();
}

// A torrent whose check never reports back.
class UncheckedTorrent : public FakeTorrent {
 public:
  UncheckedTorrent() : FakeTorrent(torrentclient::InfoHash{}, "file.bin") {}
  // Each call returns a new notification that nobody fires, so a wait on it can end only through
  // the context or the torrent.
  std::shared_ptr<Notification> VerifyData() override { return std::make_shared<Notification>(); }
};

TEST(EngineDataCheckTest, AWaitingCheckEndsWithTheShareOrTheTorrent) {
  struct Case {
    const char* name;
    bool cancel;  // else the torrent closes
    const char* error;
  } cases[] = {{"share stopped", true, "context canceled"}, {"torrent closed", false, "torrent closed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UncheckedTorrent torrent;
    auto ctx = Context::WithCancel(Context::Background());
    Status st;
    Notification done;
    std::thread check([&] {
      st = EngineDataCheck(ctx, torrent);
      done.Fire();
    });
    EXPECT_FALSE(done.WaitFor(std::chrono::milliseconds(100))) << "returned before the engine reported";
    if (c.cancel) {
      ctx->Cancel();
    } else {
      torrent.Drop();
    }
    // The result is kept and asserted only after the join, because a failed ASSERT returns at once
    // and destroying a joinable thread terminates the program. The second cancel frees a check
    // that the closed torrent did not end.
    const bool ended = done.WaitFor(std::chrono::seconds(5));
    ctx->Cancel();
    check.join();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
  }
}

TEST(PermissionTextTest, ReadsLikeLs) {
  // The type bits give the first character and each octal digit gives three more: 0750 on a
  // directory is d, then rwx, r-x and ---.
  EXPECT_EQ(PermissionText(S_IFREG | 0644), "-rw-r--r--");
  EXPECT_EQ(PermissionText(S_IFREG | 0666), "-rw-rw-rw-");
  EXPECT_EQ(PermissionText(S_IFDIR | 0750), "drwxr-x---");
}

}  // namespace
}  // namespace brindlemo::client
