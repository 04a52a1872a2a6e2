// The share road end to end inside one process: a seeding manager shares a
// plain file, an encrypted file and an encrypted folder through the stand-in
// service; a second manager downloads each by its link over loopback, and
// the bytes match. Then the seeder restarts from its database and serves a
// new downloader.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "client/share/download_start.h"
#include "client/share/share_creation.h"
#include "support/file_contents.h"
#include "support/mainroad_harness.h"
#include "support/road_fixture.h"

namespace brindlemo::client {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::RoadManager;
using testing::Tree;
using testing::WriteRandom;

struct Phases {
  std::mutex mu;
  std::vector<std::string> seen;
  ProgressFunc Func() {
    return [this](const messages::PrepareProgress& p) {
      std::lock_guard lock(mu);
      if (seen.empty() || seen.back() != p.Phase) seen.push_back(p.Phase);
    };
  }
};

// The link the command line prints, or the bare link of a plain share.
std::string LinkOf(const std::string& serverUrl, ShareInfo& share) {
  std::string link = serverUrl + "/" + share.GetShareUrl();
  if (!share.GetKeyFragment().empty()) link += "#" + share.GetKeyFragment();
  return link;
}

// Downloads `link` with a fresh manager in `home` and waits for its exit
// code, as the command line's download does.
std::shared_ptr<ShareInfo> DownloadAndWait(const std::string& home, const std::string& serverUrl,
                                           const std::string& link) {
  RoadManager down(home, serverUrl);
  auto share = DownloadFromUrl(*down.host, link);
  EXPECT_TRUE(share.ok()) << (share.ok() ? "" : share.error().Text());
  if (!share.ok()) return nullptr;
  EXPECT_EQ(WaitAnyFor({&down.app->ExitCode}, std::chrono::seconds(30)), 0) << "no exit code";
  EXPECT_EQ(down.app->ExitCode.TryReceive(), std::optional<int>(0));
  EXPECT_TRUE((*share)->DownloadIsComplete());
  return *share;
}

using MainroadRoadTest = testing::StandinRoadTest;

TEST_F(MainroadRoadTest, SharesDownloadsAndRestartsTheSeeder) {
  const std::string url = standin().Url();
  WriteRandom(home_ / "src/plain.bin", 3 * 1024 * 1024 + 17, 1);
  WriteRandom(home_ / "src/secret.bin", 2 * 1024 * 1024 + 5, 2);
  WriteRandom(home_ / "src/folder/a.txt", 1000, 3);
  WriteRandom(home_ / "src/folder/sub/b.bin", 1500 * 1024, 4);
  WriteRandom(home_ / "src/folder/empty.dat", 0, 5);

  struct Case {
    std::string name;
    bool encrypt;
    std::vector<std::string> phases;
  };
  const std::vector<Case> cases = {
      {"plain.bin", false, {"Preparing share", "Hashing", "Registering share", "Done"}},
      {"secret.bin", true, {"Preparing share", "Encrypting", "Registering share", "Done"}},
      {"folder", true, {"Preparing share", "Scanning files", "Encrypting", "Registering share", "Done"}},
  };

  std::vector<std::string> links;
  {
    RoadManager seeder(home_ / "seeder", url);
    for (const auto& c : cases) {
      Phases phases;
      auto share = ShareFile(*seeder.host, home_ / ("src/" + c.name), "", c.encrypt, {phases.Func()});
      ASSERT_TRUE(share.ok()) << c.name << ": " << share.error().Text();
      EXPECT_EQ(phases.seen, c.phases) << c.name;
      EXPECT_EQ((*share)->GetIsEncrypted(), c.encrypt);
      EXPECT_EQ((*share)->GetKeyFragment().empty(), !c.encrypt);
      EXPECT_FALSE((*share)->GetInfoHash().empty());
      EXPECT_TRUE(fs::exists(seeder.DataDir() + "/torrents/" + (*share)->GetInfoHash() + ".torrent"));
      EXPECT_EQ(seeder.host->GetShare((*share)->GetShareUrl()), *share);
      links.push_back(LinkOf(url, **share));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      auto got = DownloadAndWait(home_ / ("down" + std::to_string(i)), url, links[i]);
      ASSERT_TRUE(got);
      const std::string want = home_ / ("src/" + cases[i].name);
      const std::string have = home_ / ("down" + std::to_string(i) + "/Downloads/" + cases[i].name);
      if (fs::is_directory(want)) {
        EXPECT_TRUE(Tree(have) == Tree(want)) << "folder differs";
      } else {
        EXPECT_TRUE(ReadAll(have) == ReadAll(want)) << "file differs";
      }
    }
  }

  // The seeder comes back from its database and metainfo files alone.
  RoadManager seeder(home_ / "seeder", url);
  seeder.RestartShares();
  auto got = DownloadAndWait(home_ / "again", url, links[1]);
  ASSERT_TRUE(got);
  EXPECT_TRUE(ReadAll(home_ / "again/Downloads/secret.bin") == ReadAll(home_ / "src/secret.bin"));
}

}  // namespace
}  // namespace brindlemo::client

namespace brindlemo::client {
namespace {

TEST_F(MainroadRoadTest, CancelWhileBuildingRollsBackAndUnseeds) {
  WriteRandom(home_ / "src/big.bin", 6 * 1024 * 1024, 11);
  RoadManager seeder(home_ / "seeder", standin().Url());
  Phases phases;
  std::string shareId;
  // The browser's stop arrives while the pieces are being sealed.
  ProgressFunc cancel = [&](const messages::PrepareProgress& p) {
    if (p.Phase == kPhaseEncrypting && !shareId.empty()) {
      if (auto s = seeder.host->GetShare(shareId)) {
        s->Stop();
        seeder.host->DropSharedFile(shareId);
      }
    }
  };
  auto pending = StartShare(*seeder.host, home_ / "src/big.bin", "", true, {phases.Func(), cancel});
  ASSERT_TRUE(pending.ok()) << pending.error().Text();
  shareId = (*pending)->Share()->GetShareUrl();
  auto st = (*pending)->Finish();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "share was stopped while it was being prepared");
  EXPECT_EQ(phases.seen.back(), "Done");
  EXPECT_EQ(seeder.host->GetShare(shareId), nullptr);
  // The torrent the creation added does not keep seeding.
  EXPECT_TRUE(seeder.engine->Torrents().empty());
}

TEST_F(MainroadRoadTest, MissingPathFailsBeforePublishingAndEndsTheBar) {
  RoadManager seeder(home_ / "seeder", standin().Url());
  Phases phases;
  auto share = ShareFile(*seeder.host, home_ / "src/nothing-here", "", true, {phases.Func()});
  ASSERT_FALSE(share.ok());
  EXPECT_TRUE(IsNotExist(share.error())) << share.error().Text();
  EXPECT_EQ(phases.seen, (std::vector<std::string>{"Preparing share", "Done"}));
  EXPECT_TRUE(seeder.app->GetAllSharedFiles().empty());
  EXPECT_EQ(standin().Log().find("/new_share"), std::string::npos);
}

}  // namespace
}  // namespace brindlemo::client
