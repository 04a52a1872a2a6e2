// The cloud push on the share road: a manager whose service names an HTTP
// upload endpoint shares a plain file and an encrypted one, and the
// stand-in's cloud store ends up holding every piece of each, as the
// torrent's piece hashes say they must be.

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "client/cloud_upload.h"
#include "client/http_client.h"
#include "client/share_creation.h"
#include "client/share_info.h"
#include "cryptostorage/crypto_storage.h"
#include "mainroad_harness.h"
#include "server_test_support.h"
#include "utils/json.h"

namespace brindlemo::client {
namespace {

namespace fs = std::filesystem;
using testing::RoadManager;
using testing::StandinProcess;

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

TEST(MainroadCloudRoadTest, SharedFilesEndUpWholeInTheCloudStore) {
  if (std::getenv("MAINROAD_TEST_DEBUG")) utils::StandardLogger()->SetLevel(utils::Level::Debug);
  StandinProcess standin({"--http-upload"});
  ASSERT_TRUE(standin.Ready()) << standin.Log();
  const std::string url = standin.Url();
  CloudRoadHome home;

  RoadManager seeder(home / "seeder", url);
  // Made after the manager, so it ends (and joins its pushes) before it.
  CloudUploader uploader(CloudUploadConfigFor([&seeder] { return seeder.host.get(); },
                                              [&seeder] { return seeder.server.get(); }));
  seeder.resumeCloudUpload = [&uploader](const std::shared_ptr<ShareInfo>& share) {
    uploader.ResumeCloudHTTPUpload(share);
  };

  struct Case {
    std::string name;
    size_t size;
    bool encrypt;
  };
  const Case cases[] = {{"plain.bin", 1024 * 1024 + 17, false}, {"secret.bin", 1536 * 1024 + 5, true}};
  uint32_t seed = 21;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = home / ("src/" + c.name);
    const std::string plain = RandomFile(path, c.size, seed++);
    auto made = ShareFile(*seeder.host, path, "", c.encrypt, {});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auto share = *made;
    const std::string sid = share->GetShareUrl();

    // The start launched the push; it ends once the store holds it all.
    ASSERT_TRUE(uploader.Idle(std::chrono::seconds(20))) << "the push did not end";
    EXPECT_TRUE(share->GetHTTPUploadEndpoint().empty()) << "the push did not complete\n" << standin.Log();
    EXPECT_GT(share->HttpUpBytes().load(), static_cast<int64_t>(c.size));
    auto row = seeder.db->GetShare(sid);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->Info.find("http_upload_endpoint"), std::string::npos) << "the cleared endpoint was not saved";

    // The service knows the share has a whole cloud copy; its bytes are the
    // torrent's pieces, each matching its hash (the plain share's are the
    // file itself).
    Json record = ShareRecord(url, sid);
    ASSERT_TRUE(record.contains("http_download")) << record.dump() << "\n" << standin.Log();
    auto copy = CloudCopy(record["http_download"]["url"].get<std::string>());
    ASSERT_TRUE(copy.ok()) << copy.error().Text();
    auto torrent = share->GetTorrent();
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
      const std::string_view piece = std::string_view(*copy).substr(static_cast<size_t>(i * pieceLength),
                                                                   static_cast<size_t>(pieceLength));
      EXPECT_EQ(Sha1Of(piece), std::string(reinterpret_cast<const char*>(hashes->data()) + 20 * i, 20))
          << "piece " << i;
    }
    if (c.encrypt) {
      EXPECT_EQ(copy->find(plain.substr(0, 64)), std::string::npos) << "plaintext in the cloud copy";
    } else {
      EXPECT_TRUE(*copy == plain) << "the cloud copy differs from the file";
    }
  }
  const std::string log = standin.Log();
  // The service's own cloud peer was told not to pull what the push brings.
  EXPECT_NE(log.find("\"skip_cloud_pull\":true"), std::string::npos) << log;
  EXPECT_EQ(log.find("skip_cloud_pull\":false"), std::string::npos) << log;
}

}  // namespace
}  // namespace brindlemo::client
