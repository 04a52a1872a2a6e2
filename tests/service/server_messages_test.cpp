// The service's records: key order, keys left out when empty, the peer
// list's bencode form and helpers.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "messages/service_info.h"
#include "messages/service_peers.h"
#include "messages/service_share.h"
#include "utils/json.h"

namespace brindlemo::messages {
namespace {

// One document with the known keys filled in, plus an unknown key that decoding must pass over
// without an error.
TEST(ServerMessages, ShareInfoResponseReadsEveryKey) {
  auto j = JsonParse(R"({"success":true,"magnet_link":"m","info_hash":"ih","file_name":"f","file_size":5,
    "share_url":"s","is_directory":true,"is_encrypted":true,"num_of_files":2,"created":9,"uploader_token":"u",
    "cloud_upload_active":true,"cloud_upload_completed":{"at":1},"trackers":["t"],"cloud_state":"done",
    "http_download":{"url":"http://d","metadata_url":"http://m"},"error_code":"E","upgrade_required":true,
    "min_version":"1.0","unknown":[1,2]})");
  ASSERT_TRUE(j.ok());
  ShareInfoResponse r;
  ASSERT_TRUE(FromJson(*j, r).ok());
  EXPECT_EQ(r.FileSize, 5);
  EXPECT_EQ(r.NumOfFiles, 2);
  EXPECT_TRUE(r.CloudUploadCompletedSet());
  ASSERT_TRUE(r.HTTPDownload.has_value());
  EXPECT_EQ(r.HTTPDownload->URL, "http://d");
  EXPECT_EQ(r.MinVersion, "1.0");

  struct Case {
    const char* raw;
    bool set;
  };
  // The key may hold any kind of JSON value. Only null and false count as not set; 0 and the empty
  // string count as set, unlike in languages where they are falsy.
  for (const Case& c : {Case{"null", false}, Case{"false", false}, Case{"true", true}, Case{"0", true},
                        Case{"\"\"", true}}) {
    SCOPED_TRACE(c.raw);
    ShareInfoResponse x;
    ASSERT_TRUE(FromJson(*JsonParse(std::string(R"({"cloud_upload_completed":)") + c.raw + "}"), x).ok());
    EXPECT_EQ(x.CloudUploadCompletedSet(), c.set);
  }
  // A record that was never decoded behaves like one whose key was null.
  ShareInfoResponse absent;
  EXPECT_FALSE(absent.CloudUploadCompletedSet());
}

TEST(ServerMessages, OmittedKeys) {
  ShareInfoResponse empty;
  // A default record still writes these keys with their zero values, while others, such as
  // cloud_state, trackers and http_download, are left out. The whole text is compared, so the key
  // order is fixed too.
  EXPECT_EQ(JsonDump(Json(empty)),
            R"({"success":false,"magnet_link":"","info_hash":"","file_name":"","file_size":0,"share_url":"",)"
            R"("is_directory":false,"is_encrypted":false,"num_of_files":0,"created":0,"uploader_token":"",)"
            R"("cloud_upload_active":false,"cloud_upload_completed":null})");
  NewShareResponse ns{.Success = true, .ShareUrl = "s", .UploaderToken = "u"};
  EXPECT_EQ(JsonDump(Json(ns)), R"({"success":true,"share_url":"s","uploader_token":"u","upload_file":false})");
  TurnInfoResponse turn;
  turn.Success = true;
  turn.Validity = 60;
  turn.Servers.push_back({"h:1", "user", "cred"});
  EXPECT_EQ(JsonDump(Json(turn)),
            R"({"success":true,"validity":60,"servers":[{"url":"h:1","username":"user","credential":"cred"}]})");
  TurnInfoResponse back;
  ASSERT_TRUE(FromJson(Json(turn), back).ok());
  EXPECT_EQ(back.Servers.at(0).Credential, "cred");
}

TEST(ServerMessages, PeerInfoHelpers) {
  PeersInfoResponse r;
  // B is listed twice, with 10 and then 5 bytes left. It must come out once from GetPeerIds, and
  // FindPeer must return the first entry. Passing true drops A, which has nothing left.
  r.Peers = {{.Left = 0, .PeerId = "A"}, {.Left = 10, .PeerId = "B"}, {.Left = 5, .PeerId = "B"}};
  EXPECT_EQ(r.GetPeerIds(true), std::vector<std::string>{"B"});
  auto all = r.GetPeerIds(false);
  // Sorted first, so the test does not depend on the order of the ids.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r.FindPeer("B").Left, 10);
  // An unknown id gives a default record, not an error, so callers must compare or check the
  // fields.
  EXPECT_EQ(r.FindPeer("nobody"), PeerInfo{});
  EXPECT_FALSE(PeerInfo{.Ip = "10.0.0.1"}.IsIpV6());
  EXPECT_TRUE(PeerInfo{.Ip = "::1"}.IsIpV6());
}

TEST(ServerMessages, PeerBencode) {
  // The second record holds an empty string, zeros and a negative number, which must survive the
  // round trip as well.
  std::vector<PeerInfo> peers = {
      {"ih", "::1", 6881, 12, "local", "brndX", 3, 1700000000},
      {"ih", "10.0.0.1", 1, 0, "", "cloudY", 0, -1},
  };
  std::string encoded = PeerInfosToBencode(peers);
  auto back = PeerInfosFromBencode(encoded);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, peers);
  // Unknown keys (of any kind) are skipped.
  auto extra = PeerInfosFromBencode("ld2:ip3:1.24:porti9e4:xtrald1:ai1eee5:zzzzzi1eee");
  // The input holds ip "1.2" and port 9, then xtra with a dictionary inside a list, then zzzzz
  // with an integer. Skipping must consume each value whole, or the closing marks would no longer
  // match.
  ASSERT_TRUE(extra.ok()) << extra.error().Text();
  EXPECT_EQ(extra->at(0).Port, 9);
  EXPECT_EQ(extra->at(0).Ip, "1.2");
  EXPECT_TRUE(PeerInfosFromBencode("le")->empty());
  // These are an empty input, a wrong first byte, lists, dictionaries and strings that end too
  // soon, an integer where ip needs a string, a non-digit in a number, and bytes after the end or
  // in place of the next dictionary.
  for (const char* bad : {"", "{}", "l", "ld", "ld2:ip", "ld2:ipi5ee", "ld4:porti5xee", "ld2:ip99:xee",
                          "lee", "le trailing", "ld2:ip1:xeX"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PeerInfosFromBencode(bad).ok());
  }
  // Deep nesting inside an unknown key is refused, not followed.
  std::string deep = "ld1:x" + std::string(200, 'l') + std::string(200, 'e') + "ee";
  // The 200 opening and closing marks balance, so the depth is the only reason to refuse this
  // input.
  EXPECT_FALSE(PeerInfosFromBencode(deep).ok());
}

}  // namespace
}  // namespace brindlemo::messages
