// Two managers' engines on two test hosts reach each other both directly
// (over the link) and through the relay stand-in (the relay client, its
// tunnels and the engine wired as the application wires them). Whichever
// connection came first and whichever peer id sorts lower, the relayed one
// is kept on both sides, the direct one closed, and the download runs over
// the relay.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/app/app_seams.h"
#include "client/share/peer_discovery.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/relay_standin.h"
#include "torrentclient/engine_fixture.h"
#include "torrentclient/stock_client.h"

namespace brindlemo::client {
namespace {

using namespace std::chrono_literals;
using brindlemo::testing::HostPair;
using brindlemo::testing::RunInNamespace;
using torrentclient::Client;
using torrentclient::PeerAddress;
using torrentclient::Torrent;
using torrentclient::testing::TempDir;

constexpr size_t kContentBytes = 2 * 1024 * 1024;
// The seeder sends slowly enough that the download is still running once
// the two connections were settled (about eight seconds in all).
constexpr int kSeedRate = 256 * 1024;
// Far above what settling the connections takes on a loaded machine.
constexpr auto kSettle = 30s;
constexpr auto kDownload = 90s;

bool Relayed(const torrentclient::PeerInfo& p) { return p.ip.rfind("127.", 0) == 0; }

// One manager on one test host: its engine with one torrent, and its relay
// client calling back into the engine as the application's does.
struct Manager {
  Manager(std::string ns_, std::string peerId_) : ns(std::move(ns_)), peerId(std::move(peerId_)) {}

  const std::string ns;
  const std::string peerId;
  std::shared_ptr<Client> engine;
  std::shared_ptr<Torrent> torrent;
  std::unique_ptr<RelayClient> relay;

  Status Start(const std::string& meta, const std::string& folder, bool seeding, const std::string& relayAddr) {
    std::optional<Error> failed;
    Status entered = RunInNamespace(ns, [&] {
      auto config = torrentclient::testing::QuietConfig(nullptr);
      config.peer_id = peerId;
      config.options.listen_addresses = torrentclient::EngineOptions{}.listen_addresses;
      if (seeding) config.options.torrent_upload_limit = kSeedRate;
      auto made = torrentclient::CreateTorrentClient(std::move(config));
      if (!made.ok()) {
        failed = made.error();
        return;
      }
      engine = *made;
      auto t = engine->AddTorrent(meta, torrentclient::FileStorage{folder, false, seeding, ""});
      if (!t.ok()) {
        failed = t.error();
        return;
      }
      torrent = *t;
      if (!seeding) torrent->DownloadAll();
      auto* e = engine.get();
      auto* tor = torrent.get();
      relay = NewUdpForwarderRelay(
          utils::Log().WithField("manager", ns), peerId, engine->ListenPort(), std::nullopt,
          [tor](const std::string& addr, const std::string&, const std::string&) {
            auto colon = addr.rfind(':');
            tor->AddPeers({PeerAddress{addr.substr(0, colon), static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))),
                                       "", "", false}});
          },
          relayAddr, [e](const std::string& ip, bool open) { e->SetRelayAddress(ip, open); },
          [tor](const std::string&, const std::string& peer) { tor->PreferRelayedPeer(peer); });
    });
    if (!entered.ok()) return entered;
    if (failed) return *failed;
    return Ok();
  }

  // Opens the outgoing tunnel to `target`, as peer discovery does.
  Status OpenTunnel(const std::string& target) {
    Status started = Error("no tunnel");
    Status entered = RunInNamespace(ns, [&] {
      auto* factory = dynamic_cast<ForwardTunnelFactory*>(relay.get());
      auto tunnel = factory ? factory->CreateForwardHandler(torrent->GetInfoHash().Hex(), target, true) : nullptr;
      if (tunnel) started = tunnel->Start();
    });
    return entered.ok() ? started : entered;
  }

  // Whether the torrent has a connection to `peer` that is relayed (or not).
  bool ConnectedTo(const std::string& peer, bool relayed) const {
    for (const auto& p : torrent->Peers()) {
      if (p.peer_id == peer && Relayed(p) == relayed) return true;
    }
    return false;
  }

  int64_t RelayedBytesFrom(const std::string& peer) const {
    int64_t n = 0;
    for (const auto& p : torrent->Peers()) {
      if (p.peer_id == peer && Relayed(p)) n += p.payload_downloaded;
    }
    return n;
  }

  void Stop() {
    if (relay) relay->Stop();
    if (engine) (void)engine->Close();
  }
};

struct RelayFirstCase {
  const char* name;
  bool seederIdLower;
  bool directFirst;
};

class RelayFirstTest : public ::testing::TestWithParam<RelayFirstCase> {};

// Should the relayed connection drop on its way (the relay losing datagrams
// on a loaded machine), the side that dialled it dials it again, and the
// other side's stale half of it gives way to the new one.
TEST_P(RelayFirstTest, RelayedConnectionSurvivesAndCarriesTheDownload) {
  if (std::string why = brindlemo::testing::CanMakeHosts(); !why.empty()) GTEST_SKIP() << why;
  const RelayFirstCase& c = GetParam();
  auto hosts = HostPair::Make("rf" + std::to_string(::getpid()));
  ASSERT_TRUE(hosts.ok()) << hosts.error().Text();
  // The relay runs on host A and is reached over the link from host B.
  brindlemo::testing::RelayStandin relayStandin((*hosts)->AddrA(), (*hosts)->NameA());
  ASSERT_FALSE(relayStandin.Address().empty()) << "relay stand-in did not start";

  TempDir dir;
  std::filesystem::create_directories(dir / "seed");
  std::filesystem::create_directories(dir / "dl");
  torrentclient::testing::WriteRandomFile(dir / "seed/content.bin", kContentBytes, 21);
  const std::string meta = torrentclient::testing::MakeMetainfo(dir / "seed/content.bin");

  const std::string low = "-BR0100-aaaaaaaaaaaa", high = "-BR0100-zzzzzzzzzzzz";
  Manager seeder{(*hosts)->NameA(), c.seederIdLower ? low : high};
  Manager downloader{(*hosts)->NameB(), c.seederIdLower ? high : low};
  struct StopBoth {
    Manager &a, &b;
    ~StopBoth() {
      b.Stop();
      a.Stop();
    }
  } stopBoth{seeder, downloader};
  ASSERT_TRUE(seeder.Start(meta, dir / "seed", true, relayStandin.Address()).ok());
  ASSERT_TRUE(downloader.Start(meta, dir / "dl", false, relayStandin.Address()).ok());

  auto dialDirect = [&] {
    downloader.torrent->AddPeers({PeerAddress{(*hosts)->AddrA(), static_cast<uint16_t>(seeder.engine->ListenPort()),
                                              "", "", false}});
  };
  auto settled = [&] {
    return downloader.ConnectedTo(seeder.peerId, true) && seeder.ConnectedTo(downloader.peerId, true) &&
           !downloader.ConnectedTo(seeder.peerId, false) && !seeder.ConnectedTo(downloader.peerId, false);
  };
  if (c.directFirst) {
    dialDirect();
    ASSERT_TRUE(brindlemo::testing::Eventually(
        [&] { return downloader.ConnectedTo(seeder.peerId, false) && seeder.ConnectedTo(downloader.peerId, false); },
        kSettle))
        << "no direct connection";
    ASSERT_TRUE(downloader.OpenTunnel(seeder.peerId).ok());
    EXPECT_TRUE(brindlemo::testing::Eventually(settled, kSettle)) << "the relayed connection did not take over";
  } else {
    ASSERT_TRUE(downloader.OpenTunnel(seeder.peerId).ok());
    ASSERT_TRUE(brindlemo::testing::Eventually(settled, kSettle)) << "no relayed connection";
    dialDirect();
  }
  ASSERT_GT(downloader.torrent->BytesMissing(), 0) << "the download ended before the connections were settled";

  // From here on the direct connection (dialled again by the engines) never
  // joins, so the rest of the download comes over the relay.
  int64_t relayedBytes = 0;
  bool directSeen = false;
  const auto until = std::chrono::steady_clock::now() + kDownload;
  while (!downloader.torrent->Complete().WaitFor(20ms) && std::chrono::steady_clock::now() < until) {
    relayedBytes = std::max(relayedBytes, downloader.RelayedBytesFrom(seeder.peerId));
    directSeen = directSeen || downloader.ConnectedTo(seeder.peerId, false) ||
                 seeder.ConnectedTo(downloader.peerId, false);
  }
  ASSERT_TRUE(downloader.torrent->Complete().HasFired()) << downloader.torrent->BytesMissing() << " bytes missing";
  EXPECT_FALSE(directSeen) << "a direct connection joined next to the relayed one";
  EXPECT_GT(relayedBytes, 0);
  EXPECT_EQ(torrentclient::testing::ReadFile(dir / "dl/content.bin"),
            torrentclient::testing::ReadFile(dir / "seed/content.bin"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayFirstTest,
                         ::testing::Values(RelayFirstCase{"LowerIdDirectFirst", true, true},
                                           RelayFirstCase{"LowerIdRelayedFirst", true, false},
                                           RelayFirstCase{"HigherIdDirectFirst", false, true},
                                           RelayFirstCase{"HigherIdRelayedFirst", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlemo::client
