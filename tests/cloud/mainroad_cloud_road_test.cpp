// The cloud transfers on the share road: a manager whose service names an
// HTTP upload endpoint shares a plain file, an encrypted one and an
// encrypted folder, and the stand-in's cloud store ends up holding every
// piece of each, as the torrent's piece hashes say they must be. Another
// manager then downloads each, pulling its data from the cloud copy.

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "client/cloud/cloud_download.h"
#include "client/cloud/cloud_upload.h"
#include "client/service/http_client.h"
#include "client/share/download_start.h"
#include "client/share/share_creation.h"
#include "client/share/share_info.h"
#include "cryptostorage/crypto_storage.h"
#include "support/mainroad_harness.h"
#include "support/server_test_support.h"
#include "utils/json.h"

namespace brindlemo::client {
namespace {

namespace fs = std::filesystem;
using brindlemo::testing::RoadManager;
using brindlemo::testing::StandinProcess;

class CloudRoadHome {
 public:
  CloudRoadHome() {
    std::string tmpl = (fs::temp_directory_path() / "br-cloudroad-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~CloudRoadHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& sub) const { return path_ + "/" + sub; }

 private:
  std::string path_;
};

std::string RandomFile(const std::string& path, size_t size, uint32_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `dir`, by relative name, with its bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadAll(e.path().string());
  }
  return out;
}

std::string Sha1Of(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// The share's record as the stand-in gives it to anyone.
Json ShareRecord(const std::string& serverUrl, const std::string& shareUrl) {
  HttpRequest req;
  req.Url = serverUrl + "/share_info?share_url=" + shareUrl;
  auto resp = HttpClient().Do(Context::Background(), req);
  if (!resp.ok() || resp->status_code != 200) return Json();
  auto j = JsonParse(resp->body);
  return j.ok() ? *j : Json();
}

// The whole cloud copy, or an error text.
Result<std::string> CloudCopy(const std::string& url) {
  HttpRequest req;
  req.Url = url;
  auto resp = HttpClient().Do(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (resp->status_code != 200) return Error("cloud copy answered " + resp->status);
  return resp->body;
}

// The service knows the share has a whole cloud copy; its bytes are the
// torrent's pieces, each matching its hash (the plain share's are the file
// itself).
void ExpectWholeCloudCopy(const std::string& url, ShareInfo& share, const std::string& plain, bool encrypted) {
  Json record = ShareRecord(url, share.GetShareUrl());
  ASSERT_TRUE(record.contains("http_download")) << record.dump();
  auto copy = CloudCopy(record["http_download"]["url"].get<std::string>());
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  auto torrent = share.GetTorrent();
  ASSERT_TRUE(torrent);
  auto meta = torrent->MetaInfo();
  ASSERT_TRUE(meta.ok()) << meta.error().Text();
  auto hashes = cryptostorage::PieceHashesFromMetainfo(e2ee::AsBytes(*meta));
  ASSERT_TRUE(hashes.ok()) << hashes.error().Text();
  const int n = torrent->NumPieces();
  const int64_t pieceLength = torrent->PieceLength();
  ASSERT_EQ(hashes->size(), static_cast<size_t>(n) * 20);
  ASSERT_EQ(static_cast<int64_t>(copy->size()), torrent->TotalLength());
  for (int i = 0; i < n; ++i) {
    const std::string_view piece =
        std::string_view(*copy).substr(static_cast<size_t>(i * pieceLength), static_cast<size_t>(pieceLength));
    EXPECT_EQ(Sha1Of(piece), std::string(reinterpret_cast<const char*>(hashes->data()) + 20 * i, 20))
        << "piece " << i;
  }
  if (encrypted) {
    EXPECT_EQ(copy->find(plain.substr(0, 64)), std::string::npos) << "plaintext in the cloud copy";
  } else {
    EXPECT_TRUE(*copy == plain) << "the cloud copy differs from the file";
  }
}

TEST(MainroadCloudRoadTest, SharesArePushedWholeAndPulledBack) {
  if (std::getenv("MAINROAD_TEST_DEBUG")) utils::StandardLogger()->SetLevel(utils::Level::Debug);
  StandinProcess standin({"--http-upload"});
  ASSERT_TRUE(standin.Ready()) << standin.Log();
  const std::string url = standin.Url();
  CloudRoadHome home;

  struct Case {
    std::string name;
    size_t size;  // of the file, or of the folder's largest file
    bool encrypt;
    bool folder;
  };
  // The encrypted shares span several pieces: piece 0 comes first over
  // BitTorrent as soon as the seeder is connected, which for a one-piece
  // share can be all of it before the cloud pull begins.
  const Case cases[] = {{"plain.bin", 1024 * 1024 + 17, false, false},
                        {"secret.bin", 9 * 1024 * 1024 + 5, true, false},
                        {"folder", 9 * 1024 * 1024 + 9, true, true}};
  std::vector<std::string> links;
  RoadManager seeder(home / "seeder", url);
  // Made after the manager, so it ends (and joins its pushes) before it.
  CloudUploader uploader(CloudUploadConfigFor([&seeder] { return seeder.host.get(); },
                                              [&seeder] { return seeder.server.get(); }));
  seeder.resumeCloudUpload = [&uploader](const std::shared_ptr<ShareInfo>& share) {
    uploader.ResumeCloudHTTPUpload(share);
  };
  uint32_t seed = 21;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = home / ("src/" + c.name);
    const std::string plain = RandomFile(c.folder ? path + "/sub/b.bin" : path, c.size, seed++);
    if (c.folder) {
      RandomFile(path + "/a.txt", 1000, seed++);
      RandomFile(path + "/empty.dat", 0, seed++);
    }
    auto made = ShareFile(*seeder.host, path, "", c.encrypt, {});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auto share = *made;
    const std::string sid = share->GetShareUrl();
    links.push_back(url + "/" + sid + (c.encrypt ? "#" + share->GetKeyFragment() : ""));

    // The start launched the push; it ends once the store holds it all.
    ASSERT_TRUE(uploader.Idle(std::chrono::seconds(20))) << "the push did not end";
    EXPECT_TRUE(share->GetHTTPUploadEndpoint().empty()) << "the push did not complete\n" << standin.Log();
    EXPECT_GT(share->HttpUpBytes().load(), static_cast<int64_t>(c.size));
    auto row = seeder.db->GetShare(sid);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->Info.find("http_upload_endpoint"), std::string::npos) << "the cleared endpoint was not saved";

    ExpectWholeCloudCopy(url, *share, plain, c.encrypt);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const std::string log = standin.Log();
  // The service's own cloud peer was told not to pull what the push brings.
  EXPECT_NE(log.find("\"skip_cloud_pull\":true"), std::string::npos) << log;
  EXPECT_EQ(log.find("skip_cloud_pull\":false"), std::string::npos) << log;

  // A downloader takes the data from the cloud copy (the seeder still gives
  // the metainfo) and ends with the very file the seeder shared.
  for (size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::unique_ptr<CloudDownloader> puller;  // outlives the manager's shares
    RoadManager down(home / ("down" + std::to_string(i)), url);
    CloudDownloadConfig cfg;
    cfg.Enabled = [] { return true; };
    cfg.LookupShare = [&down](const std::string& shareUrl) { return down.server->getShareInfo(shareUrl, ""); };
    puller = std::make_unique<CloudDownloader>(std::move(cfg));
    down.cloudHTTPDownload = [&puller](const std::shared_ptr<ShareInfo>& share,
                                       const std::shared_ptr<torrentclient::Torrent>& torrent) {
      puller->cloudHTTPDownload(share, torrent);
    };
    auto got = DownloadFromUrl(*down.host, links[i]);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(WaitAnyFor({&down.app->ExitCode}, std::chrono::seconds(30)), 0) << "no exit code";
    EXPECT_EQ(down.app->ExitCode.TryReceive(), std::optional<int>(0));
    EXPECT_TRUE((*got)->DownloadIsComplete());
    EXPECT_GT((*got)->HttpBytes().load(), 0) << "nothing came from the cloud copy";
    const std::string have = down.DownloadDir() + "/" + cases[i].name;
    if (cases[i].folder) {
      EXPECT_TRUE(Tree(have) == Tree(home / ("src/" + cases[i].name))) << "folder differs";
    } else {
      EXPECT_TRUE(ReadAll(have) == ReadAll(home / ("src/" + cases[i].name))) << "file differs";
    }
  }
}

}  // namespace
}  // namespace brindlemo::client

namespace brindlemo::client {
namespace {

// The upload endpoint is part of the share's stored record: a push that
// did not happen before the manager went (here: no uploader at all) is made
// by the next start of the share, from the database alone.
TEST(MainroadCloudRoadTest, APushLeftUndoneIsMadeAfterARestart) {
  StandinProcess standin({"--http-upload"});
  ASSERT_TRUE(standin.Ready()) << standin.Log();
  const std::string url = standin.Url();
  CloudRoadHome home;
  const std::string path = home / "src/later.bin";
  const std::string plain = RandomFile(path, 1024 * 1024 + 3, 77);
  std::string sid;
  {
    RoadManager first(home / "seeder", url);
    auto made = ShareFile(*first.host, path, "", true, {});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    sid = (*made)->GetShareUrl();
    EXPECT_EQ((*made)->GetHTTPUploadEndpoint(), url + "/cloud/upload/" + sid);
    auto row = first.db->GetShare(sid);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_NE((*row)->Info.find("http_upload_endpoint"), std::string::npos) << (*row)->Info;
    EXPECT_FALSE(ShareRecord(url, sid).contains("http_download"));
  }

  RoadManager again(home / "seeder", url);
  CloudUploader uploader(CloudUploadConfigFor([&again] { return again.host.get(); },
                                              [&again] { return again.server.get(); }));
  again.resumeCloudUpload = [&uploader](const std::shared_ptr<ShareInfo>& share) {
    uploader.ResumeCloudHTTPUpload(share);
  };
  again.RestartShares();
  auto share = again.host->GetShare(sid);
  ASSERT_TRUE(share);
  ASSERT_TRUE(uploader.Idle(std::chrono::seconds(20))) << "the push did not end";
  EXPECT_TRUE(share->GetHTTPUploadEndpoint().empty()) << "the push did not complete\n" << standin.Log();
  auto row = again.db->GetShare(sid);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Info.find("http_upload_endpoint"), std::string::npos) << "the cleared endpoint was not saved";
  ExpectWholeCloudCopy(url, *share, plain, true);
}

}  // namespace
}  // namespace brindlemo::client
