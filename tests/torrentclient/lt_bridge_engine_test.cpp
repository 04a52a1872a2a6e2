// The bridge's engine seam over the real engine: WebSocket trackers never
// reach libtorrent but stay in what the torrent gives out, and a bridged
// peer is dialled with a plain BitTorrent handshake (no obfuscation
// attempt, which a browser could not answer).

#include "torrentclient/lt_bridge_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/fake_rtc.h"
#include "support/fake_ws_tracker.h"
#include "torrentclient/engine_fixture.h"
#include "torrentclient/lt_hooks.h"

namespace brindlemo::torrentclient {
namespace {

using torrentclient::testing::QuietConfig;
using torrentclient::testing::TempDir;

std::string Str(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A one-piece torrent whose announce list mixes HTTP and WebSocket trackers.
std::string Metainfo(const std::string& ws = "ws://127.0.0.1:2/announce") {
  std::string info = "d6:lengthi16384e4:name5:a.bin12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "e";
  return "d8:announce" + Str("http://127.0.0.1:1/announce") + "13:announce-listl" + "l" +
         Str("http://127.0.0.1:1/announce") + "e" + "l" + Str(ws) + Str("wss://tracker.invalid/announce") + "e" +
         "e4:info" + info + "e";
}

// A listening socket at `ip`; its port.
int Listen(const std::string& ip, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(LtBridgeEngine, WebSocketTrackersStayOutOfLibtorrentAndBridgedPeersAreDialledInThePlain) {
  TempDir dir;
  auto engine = CreateTorrentClient(QuietConfig(nullptr, {true, false}));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  auto t = (*engine)->AddTorrent(Metainfo(), torrentclient::FileStorage{dir.path(), false, false});
  ASSERT_TRUE(t.ok()) << t.error().Text();

  auto lt_trackers = torrentclient::LtHandleOf(**t).trackers();
  ASSERT_EQ(lt_trackers.size(), 1u);
  EXPECT_EQ(lt_trackers[0].url, "http://127.0.0.1:1/announce");
  EXPECT_NE((*t)->MagnetLink().find("tr=ws%3A%2F%2F127.0.0.1%3A2%2Fannounce"), std::string::npos);
  auto meta = (*t)->MetaInfo();
  ASSERT_TRUE(meta.ok());
  EXPECT_NE(meta->find(Str("wss://tracker.invalid/announce")), std::string::npos);

  LtBridgeEngine seam(**engine);
  std::string ih(reinterpret_cast<const char*>((*t)->GetInfoHash().bytes.data()), 20);
  using Tiers = std::vector<std::vector<std::string>>;
  // libtorrent shuffles the trackers within a tier.
  auto tiers = seam.AnnounceList(ih);
  for (auto& tier : tiers) std::sort(tier.begin(), tier.end());
  EXPECT_EQ(tiers,
            (Tiers{{"http://127.0.0.1:1/announce"}, {"ws://127.0.0.1:2/announce", "wss://tracker.invalid/announce"}}));
  EXPECT_EQ(seam.ListenPort(), (*engine)->ListenPort());
  ASSERT_TRUE(seam.TorrentStatus(ih).has_value());
  EXPECT_EQ(seam.TorrentStatus(ih)->left, 16384);

  // A magnet link's WebSocket trackers are kept the same way.
  auto m = (*engine)->AddMagnet("magnet:?xt=urn:btih:" + std::string(40, 'b') + "&tr=ws%3A%2F%2F127.0.0.1%3A3%2Fa",
                                torrentclient::FileStorage{dir.path(), false, false});
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_TRUE(torrentclient::LtHandleOf(**m).trackers().empty());
  EXPECT_NE((*m)->MagnetLink().find("tr=ws%3A%2F%2F127.0.0.1%3A3%2Fa"), std::string::npos);

  // The engine dials the bridge listener and speaks the plain handshake first.
  uint16_t port = 0;
  int listener = Listen("127.66.0.200", &port);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(seam.AddBridgedPeer(ih, "127.66.0.200", port).ok());
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the engine never dialled";
  int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string got;
  char buf[20];
  while (got.size() < 20) {
    pollfd q{conn, POLLIN, 0};
    if (::poll(&q, 1, 10000) != 1) break;
    ssize_t n = ::read(conn, buf, sizeof buf - got.size());
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, std::string("\x13") + "BitTorrent protocol");
  ::close(conn);
  ::close(listener);
  EXPECT_FALSE(seam.AddBridgedPeer(std::string(20, 'z'), "127.66.0.201", 1).ok());
  (void)(*engine)->Close();
}

// The engine announces its torrents at their WebSocket trackers only with
// WebTorrent on; off, no tracker connection is made.
TEST(LtBridgeEngine, WebTorrentSwitchDecidesWhetherWebSocketTrackersAreContacted) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "WebTorrent off" : "WebTorrent on");
    TempDir dir;
    brindlemo::testing::FakeWsTracker tracker;
    auto config = QuietConfig(nullptr, {true, false});
    config.disable_webtorrent = disabled;
    config.webrtc = std::make_shared<brindlemo::testing::FakePeerConnectionFactory>();
    auto engine = CreateTorrentClient(config);
    ASSERT_TRUE(engine.ok()) << engine.error().Text();
    auto t = (*engine)->AddTorrent(Metainfo(tracker.Url()), torrentclient::FileStorage{dir.path(), false, false});
    ASSERT_TRUE(t.ok()) << t.error().Text();

    auto announce = tracker.Next(disabled ? std::chrono::milliseconds(1500) : std::chrono::seconds(10));
    if (disabled) {
      EXPECT_FALSE(announce.has_value());
      EXPECT_EQ(tracker.Accepted(), 0);
      EXPECT_TRUE((*t)->GetWebRtcPeerConnStats().empty());
    } else {
      ASSERT_TRUE(announce.has_value());
      EXPECT_NE(announce->find("\"event\":\"started\""), std::string::npos);
      auto stats = (*t)->GetWebRtcPeerConnStats();
      EXPECT_EQ(stats[tracker.Url()].size(), 10u);
      (*t)->Drop();
      auto stopped = tracker.Next();
      ASSERT_TRUE(stopped.has_value());
      EXPECT_NE(stopped->find("\"event\":\"stopped\""), std::string::npos);
    }
    (void)(*engine)->Close();
  }
}

}  // namespace
}  // namespace brindlemo::torrentclient
