// Link and magnet parsing, and the magnet-polling loop's rules against a
// fake engine and a scripted service.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "client/share/download_start.h"
#include "client/share/torrent_loading.h"
#include "client/store/storage_layout.h"
#include "support/fake_engine.h"
#include "support/server_test_support.h"
#include "utils/files.h"

namespace brindlemo::client {
namespace {

using testing::CapturedLogs;
using testing::FakeClient;
using testing::FakeTorrent;

// 32 bytes are 256 bits, which take 43 base64 characters of 6 bits when the padding is left off.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

TEST(MainroadKeyFragmentTest, PicksTheFirstItemThatIsA32ByteKey) {
  struct Case {
    std::string fragment;
    std::string want;
  };
  const std::string k = kKey;
  // Items are separated by "&". In the last case "x" is no key and the empty item after it is
  // skipped. The 31-byte case has 42 characters, one short of a key.
  const std::vector<Case> cases = {
      {"a=b&" + k, k},                                   // an item with "=" is skipped
      {k, k},
      {"", ""},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", ""},  // 31 bytes
      {"+AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", ""},  // standard alphabet
      {"/AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", ""},
      {"x&&" + k + "&" + k, k},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractKeyFragment(c.fragment), c.want) << c.fragment;
}

TEST(MainroadMagnetTest, KeepsSourcesXsBeforeAsAndTheOtherParts) {
  // The link mixes upper and lower case in its hash, escapes its values and puts "as" before the
  // first "xs", so normalising, decoding and ordering are all tested at once.
  auto m = ParseMagnetLink(
      "magnet:?xt=urn:btih:0123456789abcdef0123456789ABCDEF01234567&dn=a%20file&tr=http%3A%2F%2Ft%2Fannounce"
      "&as=http%3A%2F%2Fas1&xs=http%3A%2F%2Fxs1&ws=http%3A%2F%2Fws&xs=http%3A%2F%2Fxs2&x.pe=10.0.0.1%3A6881");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->InfoHash, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(m->DisplayName, "a file");
  EXPECT_EQ(m->Trackers, std::vector<std::string>{"http://t/announce"});
  EXPECT_EQ(m->WebSeeds, std::vector<std::string>{"http://ws"});
  // Both "xs" values come first in their own order and "as" follows, although it stands before
  // them in the link.
  EXPECT_EQ(m->Sources, (std::vector<std::string>{"http://xs1", "http://xs2", "http://as1"}));
  EXPECT_EQ(m->PeerAddresses, std::vector<std::string>{"10.0.0.1:6881"});

  // A magnet link without a hash is refused, and so is a link of another scheme.
  EXPECT_FALSE(ParseMagnetLink("magnet:?dn=x").ok());
  EXPECT_FALSE(ParseMagnetLink("http://example/x").ok());
  // The hash may also be base32: 32 characters of 5 bits make the same 160 bits as 40 hex digits.
  // The first eight, AEBAGBAF, decode to 01 02 03 04 05.
  auto b32 = ParseMagnetLink("magnet:?xt=urn:btih:AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU");
  ASSERT_TRUE(b32.ok());
  EXPECT_EQ(b32->InfoHash, "0102030405060708090a0b0c0d0e0f1011121314");
}

TEST(MainroadMagnetTest, Base64RoundTrip) {
  // Lengths 0 to 3 go through every padding case, and the 512 bytes of 0xff cover values above the
  // ASCII range.
  for (std::string raw : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                          std::string(512, '\xff')}) {
    auto back = FromBase64Std(Base64Std(raw));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, raw);
  }
  // Three characters are not a whole group of four, and the missing padding is an error here.
  EXPECT_FALSE(FromBase64Std("abc").ok());
}

// The service as the loop sees it: a scripted magnet link, counted reports.
class ScriptedService : public ServerRequestsInterface {
 public:
  // A plain string without a lock, so tests set it before they start the share. The counters are
  // atomic because they are raised on other threads while the test reads them.
  std::string magnet;
  std::atomic<int> magnetAsks{0};
  std::atomic<int> started{0};
  Result<messages::ShareInfoResponse> GetShareInfo(std::string_view) override { return Error("no"); }
  Result<messages::ShareInfoResponse> GetShareInfoAuthed(std::string_view, std::string_view) override {
    return Error("no");
  }
  Result<messages::ShareInfoResponse> getShareInfo(std::string_view, std::string_view) override { return Error("no"); }
  // With no link scripted this succeeds with an empty string, which is a different case for the
  // loop than an error.
  Result<std::string> GetMagnetLink(std::string_view) override {
    ++magnetAsks;
    return magnet;
  }
  Status PublishNewShare(PublishableShare&, std::optional<bool>) override { return Error("no"); }
  Status PublishMagnetLink(const std::string&, const std::string&, const std::string&, bool) override {
    return Error("no");
  }
  Status MarkShareUnretrievable(const std::string&, const std::string&) override { return Ok(); }
  Result<messages::TorrentInfoResponse> GetTorrentInfo(const std::string&, const std::string&) override {
    return Error("no");
  }
  void DownloadStarted(const std::string&) override { ++started; }
  void DownloadFinished(const std::string&) override {}
  Result<std::vector<std::string>> GetTrackers() override { return std::vector<std::string>{}; }
  Result<std::vector<std::string>> GetForwardServerAddresses() override { return std::vector<std::string>{}; }
  Result<std::vector<messages::TurnServerInfo>> GetTurnConfigs() override {
    return std::vector<messages::TurnServerInfo>{};
  }
  Result<std::string> StartCloudUpload(const std::string&, const std::string&, bool) override { return Error("no"); }
  Status AddExtraIp(const std::string&, const std::string&, int, const std::string&, const std::string&,
                    int64_t) override {
    return Ok();
  }
  std::optional<messages::PeersInfoResponse> GetPeersInfo(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

// Runs a real ShareHost over a temporary folder, with only the engine and the service faked. There
// is no fake clock here, so the tests wait in real time, in short steps with an upper bound.
class MainroadLoopTest : public ::testing::Test {
 protected:
  MainroadLoopTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "br-loop-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    layout_ = std::make_unique<StorageLayout>(dir_ + "/data", "local", logs_.Entry());
    ShareHostDeps d;
    d.Layout = layout_.get();
    d.Log = logs_.Entry();
    d.Engine = [this] { return &engine_; };
    d.Server = &service_;
    d.DownloadDir = [this] { return dir_ + "/Downloads"; };
    // Short enough that a wait of 100 ms spans about five polls.
    d.MagnetPollPeriod = std::chrono::milliseconds(20);
    // Fires when the host starts peer discovery for a share; the tests use it as the sign that a
    // torrent is bound.
    d.StartPeerDiscovery = [this](const std::shared_ptr<ShareInfo>&) { discovery_.Fire(); };
    host_ = std::make_unique<ShareHost>(std::move(d));
  }
  ~MainroadLoopTest() override {
    // The shares' tasks are stopped and joined first because they work through the host. The host
    // goes next, then the layout it points to is closed, and the folder is deleted last.
    for (auto& s : shares_) {
      s->Stop();
      s->JoinTasks(std::chrono::seconds(5));
    }
    host_.reset();
    (void)layout_->closePieceCompletion();
    // With an error code remove_all reports failure without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Sets the defaults first so that `edit` can override them. The share is not started yet, and it
  // is kept in `shares_` so that the destructor stops it.
  std::shared_ptr<ShareInfo> Share(std::function<void(ShareFields&)> edit) {
    auto s = host_->NewShare();
    s->EditFields([&](ShareFields& f) {
      f.ShareUrl = "share1";
      f.FileName = "file.bin";
      edit(f);
    });
    shares_.push_back(s);
    return s;
  }
  // Polls for about two seconds at most, 200 steps of 10 ms, since the log lines come from other
  // threads.
  bool LogSoon(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (logs_.capture->Contains(text)) return true;
      WaitAnyFor({&never_}, std::chrono::milliseconds(10));
    }
    return false;
  }

  CapturedLogs logs_;
  FakeClient engine_;
  ScriptedService service_;
  std::string dir_;
  std::unique_ptr<StorageLayout> layout_;
  Notification discovery_;
  // Nobody fires this; waiting on it with a timeout is used as a sleep.
  Notification never_;
  std::unique_ptr<ShareHost> host_;
  std::vector<std::shared_ptr<ShareInfo>> shares_;
};

constexpr const char* kMagnet = "magnet:?xt=urn:btih:0102030405060708090a0b0c0d0e0f1011121314&dn=file.bin";

TEST_F(MainroadLoopTest, DownloadIsBoundFromTheServiceMagnetAndReportedStartedOnce) {
  service_.magnet = kMagnet;
  auto torrent = std::make_shared<FakeTorrent>(torrentclient::InfoHash::FromHex(
                                                   "0102030405060708090a0b0c0d0e0f1011121314")
                                                   .value(),
                                               "file.bin");
  // The torrent has the same hash as the magnet link and is offered before the share starts, so
  // the engine can return it at the loop's first ask.
  engine_.Offer(kMagnet, torrent);
  auto share = Share([](ShareFields&) {});
  share->Start();
  // The binding happens on another thread, so the torrent and the path are read only after this
  // signal.
  ASSERT_EQ(WaitAnyFor({&discovery_}, std::chrono::seconds(5)), 0);
  EXPECT_EQ(share->GetTorrent(), torrent);
  EXPECT_EQ(share->GetFilePath(), dir_ + "/Downloads/file.bin");
  EXPECT_TRUE(LogSoon("Download started for file.bin"));
  // The report runs on a task of its own.
  for (int i = 0; i < 200 && service_.started.load() == 0; ++i) WaitAnyFor({&never_}, std::chrono::milliseconds(10));
  EXPECT_EQ(service_.started.load(), 1);
  // Once its info is known the plain download asks for every piece.
  torrent->SetInfo(2, 16384, 20000);
  // The info arrives only after the binding, so the request for all pieces comes some time later
  // and has to be polled for.
  for (int i = 0; i < 200 && torrent->DownloadAllCalls() == 0; ++i) WaitAnyFor({&never_}, std::chrono::milliseconds(10));
  EXPECT_GE(torrent->DownloadAllCalls(), 1);
}

TEST_F(MainroadLoopTest, AnEncryptedShareWithoutKeyEndsTheLoopOnce) {
  service_.magnet = kMagnet;
  auto share = Share([](ShareFields& f) { f.IsEncrypted = true; });
  share->Start();
  EXPECT_TRUE(LogSoon("encrypted share share1 has no key fragment; cannot build storage to (re-)seed \u2014 stopping "
                      "the magnet-polling loop"));
  // Read after the log line, when the loop has already decided to stop. If it went on, several
  // more asks would be counted during the 100 ms below.
  const int asks = service_.magnetAsks.load();
  WaitAnyFor({&never_}, std::chrono::milliseconds(100));
  EXPECT_EQ(service_.magnetAsks.load(), asks) << "the loop kept polling";
  EXPECT_EQ(share->GetTorrent(), nullptr);
  EXPECT_EQ(share->State(), "no_torrent");
}

TEST_F(MainroadLoopTest, AnEmptyMagnetLinkIsAskedAgainEachPeriod) {
  auto share = Share([](ShareFields&) {});
  share->Start();
  // Three asks prove that an empty answer neither ends the loop nor counts as a link. The wait
  // gives up after about three seconds.
  for (int i = 0; i < 300 && service_.magnetAsks.load() < 3; ++i) WaitAnyFor({&never_}, std::chrono::milliseconds(10));
  EXPECT_GE(service_.magnetAsks.load(), 3);
  EXPECT_TRUE(logs_.capture->Contains("Got empty magnet link"));
  EXPECT_EQ(share->GetTorrent(), nullptr);
}

TEST_F(MainroadLoopTest, AnUploaderWhoseSourceFolderIsGoneStopsPolling) {
  service_.magnet = kMagnet;
  // Token and key are both present, so the missing folder is what stops the loop here, not a
  // missing key as in the test above.
  auto share = Share([this](ShareFields& f) {
    f.IsEncrypted = true;
    f.IsDirectory = true;
    f.UploaderToken = "tok";
    f.KeyFragment = kKey;
    f.FilePath = dir_ + "/gone-folder";
  });
  share->Start();
  EXPECT_TRUE(LogSoon("source data is gone, stopping the magnet-polling loop"));
  // The uploader's path is kept; it never moves to the download folder.
  EXPECT_EQ(share->GetFilePath(), dir_ + "/gone-folder");
  EXPECT_EQ(share->GetTorrent(), nullptr);
}

TEST_F(MainroadLoopTest, EncryptedDownloadAsksForPieceZeroFirst) {
  auto torrent = FakeTorrent::Make(3);
  auto share = Share([](ShareFields& f) {
    f.IsEncrypted = true;
    f.KeyFragment = kKey;
  });
  torrent->SetInfo(4, 16384, 4 * 16384);
  // downloadContents blocks until piece 0 has arrived, so it runs on its own thread while the test
  // plays the part of the engine.
  std::thread content([&] { host_->downloadContents(share, torrent); });
  for (int i = 0; i < 200 && torrent->Priorities().empty(); ++i) WaitAnyFor({&never_}, std::chrono::milliseconds(10));
  EXPECT_EQ(torrent->Priorities()[0], torrentclient::PiecePriority::kNow);
  EXPECT_EQ(torrent->DownloadAllCalls(), 0) << "asked for every piece before piece 0";
  // The piece is marked both had and written, as these are separate states in the fake; the call
  // can then move on to the remaining pieces.
  torrent->SetPieceHad(0);
  torrent->SetPieceWritten(0);
  // The join makes the count below final: one request for all pieces, made after piece 0.
  content.join();
  EXPECT_EQ(torrent->DownloadAllCalls(), 1);
}

// A folder's list of files is at the start of its stream and can reach
// past piece 0: the pieces after it come first, one after another, until
// the list is known; then none more.
TEST_F(MainroadLoopTest, EncryptedFolderAsksForItsListOfFilesInOrder) {
  auto torrent = FakeTorrent::Make(3);
  auto share = Share([](ShareFields& f) {
    f.IsEncrypted = true;
    f.IsDirectory = true;
    f.KeyFragment = kKey;
  });
  torrent->SetInfo(6, 16384, 6 * 16384);
  std::thread content([&] { host_->downloadContents(share, torrent); });
  // Waits up to about two seconds for a piece to be given a priority, and tells whether it was.
  auto asked = [&](int piece) {
    for (int i = 0; i < 200 && !torrent->Priorities().contains(piece); ++i) {
      WaitAnyFor({&never_}, std::chrono::milliseconds(10));
    }
    return torrent->Priorities().contains(piece);
  };
  ASSERT_TRUE(asked(0));
  EXPECT_FALSE(torrent->Priorities().contains(1)) << "piece 1 asked for before piece 0 arrived";
  torrent->SetPieceHad(0);
  torrent->SetPieceWritten(0);
  // Piece 0 has arrived but the manifest is still unset, so the next piece in order is asked for.
  ASSERT_TRUE(asked(1));
  EXPECT_EQ(torrent->Priorities().at(1), torrentclient::PiecePriority::kNow);
  EXPECT_EQ(torrent->DownloadAllCalls(), 1) << "the other pieces come at the usual priority meanwhile";
  torrent->SetPieceHad(1);
  torrent->SetPieceWritten(1);
  ASSERT_TRUE(asked(2));
  // The list of files is complete with piece 2.
  share->SetManifest("bGlzdA==");
  // The manifest is set before piece 2 is marked. The other way round, the waiting call could
  // wake, find the list still unknown and ask for piece 3.
  torrent->SetPieceHad(2);
  torrent->SetPieceWritten(2);
  content.join();
  EXPECT_FALSE(torrent->Priorities().contains(3));
}

}  // namespace
}  // namespace brindlemo::client

namespace brindlemo::client {
namespace {

TEST_F(MainroadLoopTest, ADataCheckRecordsTheSourceModificationTime) {
  const std::string path = dir_ + "/checked.bin";
  { std::ofstream(path) << "data"; }
  // The share is never started, so no loop or watcher of its own can set the time; it comes from
  // the direct call below.
  auto share = Share([&](ShareFields& f) { f.FilePath = path; });
  EXPECT_FALSE(share->GetLastModified().has_value());
  host_->NoteDataChecked(share);
  // The expected time is read from the file itself, so the comparison holds at whatever precision
  // the file system keeps.
  auto want = utils::GetLastModificationTime(path);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(share->GetLastModified(), std::optional<SystemTime>(*want));
}

}  // namespace
}  // namespace brindlemo::client
