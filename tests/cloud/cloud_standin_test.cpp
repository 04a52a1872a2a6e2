// The push and the pull against the service stand-in's cloud store: what
// one client pushes, another pulls back byte for byte.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/cloud/cloud_download.h"
#include "client/cloud/cloud_upload.h"
#include "cloud/cloud_support.h"
#include "support/fake_engine.h"
#include "support/server_test_support.h"
#include <nlohmann/json.hpp>

#include "utils/json.h"

namespace brindlemo::client::testing {
namespace {

using brindlemo::testing::FakeTorrent;
using brindlemo::testing::StandinProcess;

constexpr int kPiece = 32 * 1024;
constexpr int kPieces = 5;
// Four full pieces and a short tail, 4 * 32768 + 1000 = 132072 bytes, so code that takes the last
// piece for a full one fails here.
constexpr int64_t kTotal = int64_t{kPieces - 1} * kPiece + 1000;

// Hand-written bencoding, with the info keys in the sorted order the format asks for. The piece
// hashes are 100 filler bytes, 20 per piece, and match no real data, so the test compares the
// piece bytes itself. The whole string is 176 bytes long.
std::string MetaInfo() {
  const std::string pieces(20 * kPieces, 'h');
  return "d4:infod6:lengthi" + std::to_string(kTotal) + "e4:name8:data.bin12:piece lengthi" + std::to_string(kPiece) +
         "e6:pieces" + std::to_string(pieces.size()) + ":" + pieces + "ee";
}

std::shared_ptr<FakeTorrent> Seed() {
  auto t = FakeTorrent::Make(7);
  t->SetInfo(kPieces, kPiece, kTotal);
  t->SetMetaInfo(MetaInfo());
  return t;
}

// Pieces 0 to 3 take 32768 bytes each, piece 4 the remaining 1000.
int64_t SizeOf(int piece) { return piece < kPieces - 1 ? kPiece : kTotal - int64_t{kPieces - 1} * kPiece; }

// The caller sizes the span, so the short last piece needs no special case here.
PieceReader Pattern() {
  return [](torrentclient::Torrent&, int piece, std::span<char> out) -> Status {
    for (size_t i = 0; i < out.size(); ++i) out[i] = PieceByte(piece, static_cast<int64_t>(i));
    return Ok();
  };
}

// A downloader's torrent that keeps what was written into it.
class Sink : public FakeTorrent {
 public:
  // The geometry is set by hand to match the seed's, as this torrent is given no metainfo.
  Sink() : FakeTorrent(torrentclient::InfoHash{}, "data.bin") { SetInfo(kPieces, kPiece, kTotal); }
  Status WritePiece(int piece, std::string_view data) override {
    {
      // The lock covers the map alone and is released before the base class call. The view is
      // copied, so its bytes need not outlive this call. A second write of a piece would replace
      // its entry, so the map's size counts distinct pieces.
      std::lock_guard lock(mu_);
      got_[piece] = std::string(data);
    }
    return FakeTorrent::WritePiece(piece, data);
  }
  std::map<int, std::string> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::string> got_;
};

struct Published {
  std::string shareUrl, token, endpoint;
};

// Failures are noted with EXPECT because GoogleTest's ASSERT macros cannot be used in a function
// that returns a value.
Published NewShare(const StandinProcess& standin) {
  HttpClient http;
  HttpRequest req;
  req.Method = "POST";
  req.Url = standin.Url() + "/new_share";
  req.Body = R"({"file_name":"data.bin","file_size":)" + std::to_string(kTotal) + "}";
  auto resp = http.Do(Context::Background(), req);
  EXPECT_TRUE(resp.ok());
  auto j = JsonParse(resp->body);
  EXPECT_TRUE(j.ok());
  return {(*j)["share_url"].get<std::string>(), (*j)["uploader_token"].get<std::string>(),
          (*j)["http_upload"]["endpoint"].get<std::string>()};
}

// Gives an empty string for a failed request, unreadable JSON and an answer without http_download
// alike, so the test can also use it to check that a share has nothing to download yet.
std::string DownloadUrl(const StandinProcess& standin, const std::string& shareUrl) {
  HttpClient http;
  HttpRequest req;
  req.Url = standin.Url() + "/share_info?share_url=" + shareUrl;
  auto resp = http.Do(Context::Background(), req);
  if (!resp.ok()) return "";
  auto j = JsonParse(resp->body);
  if (!j.ok() || !j->contains("http_download")) return "";
  return (*j)["http_download"]["url"].get<std::string>();
}

TEST(CloudStandin, PushedPiecesComeBackThroughRangedGets) {
  StandinProcess standin({"--http-upload"});
  ASSERT_TRUE(standin.Ready()) << standin.Log();
  auto share = NewShare(standin);
  ASSERT_FALSE(share.endpoint.empty());
  FakeClock clock;
  auto seed = Seed();
  std::atomic<int64_t> up{0};

  // A wrong bearer token is refused before anything is pushed.
  auto refused = pushTorrentOverHTTP(Context::Background(), NewCloudUploadHttpClient(), share.endpoint,
                                     share.shareUrl, "not-the-token", *seed, up, Pattern(), clock);
  ASSERT_FALSE(refused.status.ok());
  // rfind from position 0 is a starts-with check. The leading "progress: " shows that the refusal
  // met the query made before the body.
  EXPECT_EQ(refused.status.error().Text().rfind("progress: cloud answered 403 Forbidden: ", 0), 0u)
      << refused.status.error().Text();
  EXPECT_EQ(DownloadUrl(standin, share.shareUrl), "");

  auto pushed = pushTorrentOverHTTP(Context::Background(), NewCloudUploadHttpClient(), share.endpoint,
                                    share.shareUrl, share.token, *seed, up, Pattern(), clock);
  ASSERT_TRUE(pushed.status.ok()) << pushed.status.error().Text() << standin.Log();
  // 4 + 176 for the length and the metainfo, 5 * 8 for the record heads and 132072 of data make
  // 132292 bytes.
  EXPECT_EQ(pushed.sent, int64_t(4 + MetaInfo().size()) + kPieces * 8 + kTotal);
  // The store holds everything now: a second push sends the metainfo alone.
  auto again = pushTorrentOverHTTP(Context::Background(), NewCloudUploadHttpClient(), share.endpoint,
                                   share.shareUrl, share.token, *seed, up, Pattern(), clock);
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(again.sent, int64_t(4 + MetaInfo().size()));

  const std::string url = DownloadUrl(standin, share.shareUrl);
  ASSERT_FALSE(url.empty());
  auto sink = std::make_shared<Sink>();
  // With piece 1 present the missing pieces are 0 and 2 to 4, so one range cannot cover them
  // without fetching piece 1 again.
  sink->SetPieceHad(1);  // a run before and a run after it
  sink->SetPieceWritten(1);
  std::atomic<int64_t> down{0};
  auto st = fetchTorrentOverHTTP(Context::Background(), NewCloudDownloadHttpClient(), url, *sink, down, nullptr, clock);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  auto got = sink->Got();
  ASSERT_EQ(got.size(), size_t{kPieces - 1});
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(got[i], PieceBytes(i, SizeOf(i))) << i;
  // The counter takes fetched bytes only: 132072 - 32768 = 99304.
  EXPECT_EQ(down.load(), kTotal - kPiece);
  EXPECT_EQ(standin.Log().find(share.token), std::string::npos);
}

}  // namespace
}  // namespace brindlemo::client::testing
