// Connections to the same peer with real engines: a second connection from
// a peer is settled by the duplicate rule (kept disabled, see there), the
// first connection of a new download is never dropped, and a small swarm of
// engines dialling each other over TCP and uTP finishes every round without
// stalling.
//
// Engines that stand for separate hosts each listen on, and dial from, a
// loopback address of their own: the engine takes one peer per address.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "torrentclient/engine_fixture.h"
#include "torrentclient/stock_client.h"

namespace brindlemo::torrentclient {
namespace {

using namespace std::chrono_literals;
namespace lt = libtorrent;
using testing::kPromptly;
using testing::StockClient;
using testing::TempDir;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = kPromptly) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return done();
}

// An engine at `ip`, for listening and dialling alike.
EngineConfig HostConfig(const std::string& ip, testing::EngineOptionsForTest transports = {}) {
  EngineConfig c = testing::QuietConfig(nullptr, transports);
  c.options.listen_addresses = {ip};
  c.options.outgoing_address = ip;
  return c;
}

struct SecondConnectionCase {
  const char* name;
  bool first_over_utp;
  // The address whose connection the engine keeps, and the one it closes.
  const char* kept;
  const char* closed;
};

// The same peer (one peer id) connects twice from two addresses. Both come
// in, so direction does not tell them apart: TCP is kept over uTP, and
// between two alike the first stays. The engine's peer id sorts below the
// peer's, so a rule comparing only ids would close the first TCP one.
//
// Disabled: libtorrent compares peer ids at the handshake before any
// plugin runs and closes one of the two by id order alone ("duplicate
// peer-id"), so the engine's own rule never sees the pair.
TEST(DuplicateConnectionTest, DISABLED_SecondConnectionFromAPeerIsSettledByTheRule) {
  const SecondConnectionCase cases[] = {
      {"two alike: the first stays", false, "127.0.0.5", "127.0.0.6"},
      {"TCP replaces uTP", true, "127.0.0.6", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brindlemo::testing::ProcessLogCapture logs;
    TempDir dir;
    std::filesystem::create_directories(dir / "seed");
    testing::WriteRandomFile(dir / "seed/content.bin", 256 * 1024, 9);
    const std::string meta = testing::MakeMetainfo(dir / "seed/content.bin");
    EngineConfig config = testing::QuietConfig(nullptr);
    config.peer_id = "brndAAAAAAAAAAAAAAAA";
    auto engine = CreateTorrentClient(std::move(config));
    ASSERT_TRUE(engine.ok()) << engine.error().Text();
    auto seeding = (*engine)->AddTorrent(meta, FileStorage{dir / "seed", false, true});
    ASSERT_TRUE(seeding.ok()) << seeding.error().Text();
    const lt::tcp::endpoint engineAt(lt::make_address("127.0.0.1"), static_cast<uint16_t>((*engine)->ListenPort()));

    // Peers that ask for no data, so their connections stay open.
    const std::string peerId = "brndPEERPEERPEERPEER";
    auto connect = [&](StockClient& stock, const std::string& sub) {
      std::filesystem::create_directories(dir / sub);
      auto h = stock.Add(meta, dir / sub, false);
      h.set_flags(lt::torrent_flags::upload_mode);
      h.connect_peer(engineAt);
    };
    StockClient first({lt::settings_pack::pe_enabled, lt::settings_pack::pe_enabled, c.first_over_utp, peerId,
                       c.first_over_utp ? "" : "127.0.0.5"});
    connect(first, "first");
    const std::string firstAt = c.first_over_utp ? "127.0.0.1" : "127.0.0.5";
    ASSERT_TRUE(WaitFor([&] { return testing::ConnectedFrom(**seeding, firstAt); }));
    StockClient second({lt::settings_pack::pe_enabled, lt::settings_pack::pe_enabled, false, peerId, "127.0.0.6"});
    connect(second, "second");

    const std::string closedLine = std::string("remote_addr=") + c.closed + ":";
    EXPECT_TRUE(WaitFor([&] {
      for (const auto& l : logs.capture->Lines()) {
        if (l.find("Closed peer connection") != std::string::npos && l.find(closedLine) != std::string::npos) {
          return l.find("reason=existing connection preferred") != std::string::npos;
        }
      }
      return false;
    })) << logs.capture->All();
    EXPECT_TRUE(WaitFor([&] { return !testing::ConnectedFrom(**seeding, c.closed); }));
    EXPECT_TRUE(testing::ConnectedFrom(**seeding, c.kept)) << "the preferred connection is untouched";
    (void)(*engine)->Close();
  }
}

// A new download dials its seeder: the seeder keeps that first connection
// (nothing closes it as a duplicate) and the whole transfer runs over it.
TEST(FirstConnectionTest, FirstConnectionOfANewDownloadIsKept) {
  TempDir dir;
  std::filesystem::create_directories(dir / "seed");
  std::filesystem::create_directories(dir / "dl");
  testing::WriteRandomFile(dir / "seed/content.bin", 1024 * 1024, 12);
  const std::string meta = testing::MakeMetainfo(dir / "seed/content.bin");

  std::mutex mu;
  std::vector<std::string> closes;  // guarded by mu
  auto configFor = [&](const std::string& ip, const std::string& who) {
    EngineConfig c = HostConfig(ip);
    c.close_callbacks.push_back([&mu, &closes, who](const PeerConnInfo& info) {
      std::lock_guard lock(mu);
      closes.push_back(who + " closed " + info.network + " " + info.remote_addr);
    });
    return c;
  };
  auto seeder = CreateTorrentClient(configFor("127.0.0.2", "seeder"));
  ASSERT_TRUE(seeder.ok()) << seeder.error().Text();
  auto downloader = CreateTorrentClient(configFor("127.0.0.3", "downloader"));
  ASSERT_TRUE(downloader.ok()) << downloader.error().Text();
  auto seeding = (*seeder)->AddTorrent(meta, FileStorage{dir / "seed", false, true});
  ASSERT_TRUE(seeding.ok()) << seeding.error().Text();

  auto t = (*downloader)->AddTorrent(meta, FileStorage{dir / "dl", false, false});
  ASSERT_TRUE(t.ok()) << t.error().Text();
  (*t)->DownloadAll();
  (*t)->AddPeers({PeerAddress{"127.0.0.2", static_cast<uint16_t>((*seeder)->ListenPort()), "Tr", "", false}});
  ASSERT_TRUE((*t)->Complete().WaitFor(kPromptly));

  auto peers = (*seeding)->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].incoming) << "the downloader's own dial";
  EXPECT_EQ(peers[0].ip, "127.0.0.3");
  EXPECT_GE(peers[0].payload_uploaded, 1024 * 1024) << "every byte went over the first connection";
  {
    // Released before the engines close: their close callbacks take it.
    std::lock_guard lock(mu);
    EXPECT_TRUE(closes.empty()) << closes.front();
  }
  (void)(*downloader)->Close();
  (void)(*seeder)->Close();
}


struct SwarmHost {
  const char* ip;
  testing::EngineOptionsForTest transports;
};

// One seeder and three downloaders that all learn of each other at once
// (as from a tracker's answer) and dial each other, over TCP, uTP or
// either: pairs end up with crossing connections on both transports. Every
// round, each download finishes within a bound far below the engine's
// minute-long wait before it dials a lost peer again.
TEST(SwarmStressTest, EveryRoundFinishesWithoutStalling) {
  constexpr int kRounds = 20;
  constexpr int kPieceSize = 16 * 1024;
  constexpr auto kRoundBound = 40s;
  const SwarmHost hosts[] = {
      {"127.0.0.20", {true, true}},   // the seeder
      {"127.0.0.21", {true, true}},
      {"127.0.0.22", {true, false}},  // TCP only
      {"127.0.0.23", {false, true}},  // uTP only
  };
  TempDir dir;
  std::vector<std::string> stalled;
  for (int round = 0; round < kRounds; ++round) {
    // Fresh engines: new peer ids and listen ports, so the rounds cover
    // both orders of ids and of ports between each pair.
    std::vector<std::shared_ptr<Client>> engines;
    for (const auto& h : hosts) {
      auto e = CreateTorrentClient(HostConfig(h.ip, h.transports));
      ASSERT_TRUE(e.ok()) << e.error().Text();
      engines.push_back(*e);
    }
    const std::string base = dir / ("r" + std::to_string(round));
    std::filesystem::create_directories(base + "/seed");
    testing::WriteRandomFile(base + "/seed/content.bin", 16 * kPieceSize, 100 + round);
    const std::string meta = testing::MakeMetainfo(base + "/seed/content.bin", kPieceSize);
    std::vector<std::shared_ptr<Torrent>> torrents;
    for (size_t i = 0; i < engines.size(); ++i) {
      const std::string at = i == 0 ? base + "/seed" : base + "/dl" + std::to_string(i);
      std::filesystem::create_directories(at);
      auto t = engines[i]->AddTorrent(meta, FileStorage{at, false, i == 0});
      ASSERT_TRUE(t.ok()) << t.error().Text();
      torrents.push_back(*t);
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < engines.size(); ++i) {
      std::vector<PeerAddress> others;
      for (size_t j = 0; j < engines.size(); ++j) {
        if (j != i) others.push_back({hosts[j].ip, static_cast<uint16_t>(engines[j]->ListenPort()), "Tr", "", false});
      }
      if (i > 0) torrents[i]->DownloadAll();
      torrents[i]->AddPeers(others);
    }
    for (size_t i = 1; i < torrents.size(); ++i) {
      const auto left = kRoundBound - (std::chrono::steady_clock::now() - start);
      if (!torrents[i]->Complete().WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
              std::max<std::chrono::steady_clock::duration>(left, 0s)))) {
        stalled.push_back("round " + std::to_string(round) + ": " + hosts[i].ip + " had " +
                          std::to_string(torrents[i]->BytesMissing()) + " bytes missing");
      }
    }
    for (auto& e : engines) (void)e->Close();
  }
  EXPECT_TRUE(stalled.empty()) << stalled.size() << " of " << kRounds * 3 << " downloads stalled, first "
                               << stalled.front();
}

}  // namespace
}  // namespace brindlemo::torrentclient
