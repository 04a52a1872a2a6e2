// Connections between our engine and other clients: one listening port on
// every interface, cloud peers dialled over TCP only, header obfuscation
// preferred but not required, and DISABLE_ENCRYPTION making only our own
// handshakes plain.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "torrentclient/engine_fixture.h"
#include "torrentclient/lt_hooks.h"
#include "support/fixture_http.h"
#include "support/netns.h"
#include "torrentclient/stock_client.h"
#include "torrentclient/lt_bridge_engine.h"

namespace brindlemo::torrentclient {
namespace {

using namespace std::chrono_literals;
namespace lt = libtorrent;
using testing::kPromptly;
using testing::StockClient;
using testing::TempDir;

// Content of about a MiB at dir/seed/content.bin, and its metainfo.
std::string SeedContent(const TempDir& dir, uint32_t seed, size_t size = 1024 * 1024 + 17) {
  std::filesystem::create_directories(dir / "seed");
  testing::WriteRandomFile(dir / "seed/content.bin", size, seed);
  return testing::MakeMetainfo(dir / "seed/content.bin");
}

// The torrent downloading everything into dir/dl.
Result<std::shared_ptr<Torrent>> StartDownload(Client& engine, const std::string& meta, const TempDir& dir) {
  std::filesystem::create_directories(dir / "dl");
  auto t = engine.AddTorrent(meta, FileStorage{dir / "dl", false, false});
  if (t.ok()) (*t)->DownloadAll();
  return t;
}

bool TcpConnects(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The port an engine reports (and the program publishes) accepts at the
// host's link address too, not only on the interface that listened first.
TEST(ListenPortTest, ReportedPortAcceptsOnEveryInterface) {
  if (std::string why = brindlemo::testing::CanMakeHosts(); !why.empty()) GTEST_SKIP() << why;
  auto hosts = brindlemo::testing::HostPair::Make("lp" + std::to_string(::getpid()));
  ASSERT_TRUE(hosts.ok()) << hosts.error().Text();
  std::shared_ptr<Client> engine;
  ASSERT_TRUE(brindlemo::testing::RunInNamespace((*hosts)->NameA(), [&] {
                EngineConfig c = testing::QuietConfig(nullptr);
                c.options.listen_addresses = EngineOptions{}.listen_addresses;  // every interface
                auto made = CreateTorrentClient(std::move(c));
                if (made.ok()) engine = *made;
              }).ok());
  ASSERT_TRUE(engine);
  int port = engine->ListenPort();
  bool fromB = false, fromA = false;
  ASSERT_TRUE(brindlemo::testing::RunInNamespace((*hosts)->NameB(), [&] {
                fromB = TcpConnects((*hosts)->AddrA(), port);
              }).ok());
  ASSERT_TRUE(brindlemo::testing::RunInNamespace((*hosts)->NameA(), [&] {
                fromA = TcpConnects("127.0.0.1", port);
              }).ok());
  EXPECT_TRUE(fromB) << "port " << port << " refuses at the link address";
  EXPECT_TRUE(fromA) << "port " << port << " refuses on loopback";
  (void)engine->Close();
}

// Only the relay client's tunnel addresses are relayed: once a tunnel to a
// peer opened, a loopback connection to it that came another way (a bridge
// of another transport) is closed like any direct one, while the one from
// the tunnel's address is taken.
TEST(RelayedConnectionTest, OnlyTunnelAddressesCountAsRelayed) {
  TempDir dir;
  std::string meta = SeedContent(dir, 8, 1024 * 1024);
  EngineConfig config = testing::QuietConfig(nullptr);
  // Below the other peer's id, so the engine's own duplicate rule keeps a
  // newer incoming connection from it.
  config.peer_id = "brndAAAAAAAAAAAAAAAA";
  auto engine = CreateTorrentClient(std::move(config));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  auto seeding = (*engine)->AddTorrent(meta, FileStorage{dir / "seed", false, true});
  ASSERT_TRUE(seeding.ok()) << seeding.error().Text();
  (*engine)->SetRelayAddress("127.0.7.7", true);
  const lt::tcp::endpoint engineAt(lt::make_address("127.0.0.1"), static_cast<uint16_t>((*engine)->ListenPort()));
  // The other side asks for no data, so its connections stay open.
  auto idlePeer = [&](StockClient& stock, const std::string& sub) {
    std::filesystem::create_directories(dir / sub);
    auto h = stock.Add(meta, dir / sub, false);
    h.set_flags(lt::torrent_flags::upload_mode);
    h.connect_peer(engineAt);
  };
  auto waitFor = [&](const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + kPromptly;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return done();
  };

  const std::string peerId = "brndPEERPEERPEERPEER";
  StockClient bridged({lt::settings_pack::pe_enabled, lt::settings_pack::pe_enabled, false, peerId, "127.0.0.1"});
  idlePeer(bridged, "dl1");
  ASSERT_TRUE(waitFor([&] { return testing::ConnectedFrom(**seeding, "127.0.0.1"); }));

  (*seeding)->PreferRelayedPeer(peerId);
  EXPECT_TRUE(waitFor([&] { return !testing::ConnectedFrom(**seeding, "127.0.0.1"); }))
      << "a loopback connection that is no tunnel's counts as direct";

  StockClient tunnelled({lt::settings_pack::pe_enabled, lt::settings_pack::pe_enabled, false, peerId, "127.0.7.7"});
  idlePeer(tunnelled, "dl2");
  EXPECT_TRUE(waitFor([&] { return testing::ConnectedFrom(**seeding, "127.0.7.7"); }));
  (void)(*engine)->Close();
}

// Our engine seeding about a MiB slowly, with 127.0.0.1 counted as a relay
// tunnel's address, and a stock client there downloading it, which our
// engine dials. Watch records the transports of our engine's connections
// while it waits.
struct SeedingThroughTunnel {
  TempDir dir;
  std::shared_ptr<Client> engine;
  std::shared_ptr<Torrent> seeding;
  StockClient stock{{lt::settings_pack::pe_enabled, lt::settings_pack::pe_enabled, false}};
  lt::torrent_handle download;
  std::set<std::string> transports;

  void Start(uint32_t content_seed, int upload_limit) {
    std::string meta = SeedContent(dir, content_seed);
    EngineConfig config = testing::QuietConfig(nullptr);
    config.options.torrent_upload_limit = upload_limit;
    auto made = CreateTorrentClient(std::move(config));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    engine = *made;
    auto t = engine->AddTorrent(meta, FileStorage{dir / "seed", false, true, ""});
    ASSERT_TRUE(t.ok()) << t.error().Text();
    seeding = *t;
    engine->SetRelayAddress("127.0.0.1", true);
    std::filesystem::create_directories(dir / "dl");
    download = stock.Add(meta, dir / "dl", false);
    seeding->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(stock.Port()), "", "", false}});
  }

  bool Watch(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + kPromptly;
    while (!done() && std::chrono::steady_clock::now() < until) {
      for (const auto& p : seeding->Peers()) transports.insert(p.transport);
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  bool Downloaded() const { return download.status({}).is_seeding; }
  bool Connected() const { return testing::ConnectedFrom(*seeding, "127.0.0.1"); }

  ~SeedingThroughTunnel() {
    if (engine) (void)engine->Close();
  }
};

// A relay tunnel's listener carries only uTP: the engine dials a peer at a
// tunnel address over uTP although it dials other peers over TCP first.
TEST(RelayedConnectionTest, TunnelListenerIsDialledOverUtp) {
  SeedingThroughTunnel f;
  // About two seconds for the MiB, so the connection is seen while it runs.
  ASSERT_NO_FATAL_FAILURE(f.Start(9, 512 * 1024));
  EXPECT_TRUE(f.Watch([&] { return f.Downloaded(); }));
  EXPECT_EQ(f.transports, std::set<std::string>{"utp"});
}

// A connection we dialled through a relay tunnel that the far side drops is
// dialled again at once and over uTP (the tunnel carries nothing else), not
// over TCP after the engine's reconnect back-off of a minute.
TEST(RelayedConnectionTest, LostTunnelConnectionIsDialledAgainOverUtp) {
  SeedingThroughTunnel f;
  // About four seconds for the MiB: the drop comes while it runs.
  ASSERT_NO_FATAL_FAILURE(f.Start(10, 256 * 1024));
  ASSERT_TRUE(f.Watch([&] { return f.Connected(); }));

  f.stock.Block("127.0.0.1", true);
  ASSERT_TRUE(f.Watch([&] { return !f.Connected(); }));
  f.stock.Block("127.0.0.1", false);
  ASSERT_FALSE(f.Downloaded()) << "the download ended before the drop";

  EXPECT_TRUE(f.Watch([&] { return f.Downloaded(); })) << "the lost connection was not dialled again";
  EXPECT_EQ(f.transports, std::set<std::string>{"utp"});
}

// A cloud peer dialled directly is reached over TCP, although it (like the
// service's cloud peers) answers uTP too and the engine may use uTP.
TEST(CloudPeerDialTest, CloudPeerIsDialledOverTcpOnly) {
  TempDir dir;
  std::string meta = SeedContent(dir, 4);
  EngineConfig cloudConfig = testing::QuietConfig(nullptr);
  cloudConfig.peer_id = "cloudCLOUDcloudCLOUD";
  // About two seconds for the MiB, so the connection is seen while it runs
  // (on an idle machine the whole download fits between two looks).
  cloudConfig.options.torrent_upload_limit = 512 * 1024;
  auto cloud = CreateTorrentClient(std::move(cloudConfig));
  ASSERT_TRUE(cloud.ok()) << cloud.error().Text();
  ASSERT_TRUE((*cloud)->AddTorrent(meta, FileStorage{dir / "seed", false, true}).ok());

  auto engine = CreateTorrentClient(testing::QuietConfig(nullptr));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  auto t = StartDownload(**engine, meta, dir);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  (*t)->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>((*cloud)->ListenPort()), "M",
                              "cloudCLOUDcloudCLOUD", true}});
  std::set<std::string> transports;
  auto until = std::chrono::steady_clock::now() + kPromptly;
  while (!(*t)->Complete().WaitFor(20ms) && std::chrono::steady_clock::now() < until) {
    for (const auto& p : (*t)->Peers()) transports.insert(p.transport);
  }
  EXPECT_TRUE((*t)->Complete().HasFired());
  EXPECT_EQ(transports, std::set<std::string>{"tcp"});
  (void)(*engine)->Close();
  (void)(*cloud)->Close();
}

// A TCP listener at ip on a port of its own.
class RawListener {
 public:
  explicit RawListener(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { Close(); }
  uint16_t Port() const { return port_; }
  // Waits up to `bound` for a connection and closes it at once.
  bool Accepted(std::chrono::milliseconds bound) {
    int c = Accept(bound);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  // Waits up to `bound` for a connection; -1 without one.
  int Accept(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Nothing listens at the port any more: dials to it are refused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Whether the engine holds no connection to `ip` and its record there counts
// a failed dial.
bool FailedAndIdle(const lt::torrent_handle& h, const lt::address& ip) {
  std::vector<lt::peer_info> live;
  h.get_peer_info(live);
  for (const auto& p : live) {
    if (p.ip.address() == ip) return false;
  }
  std::vector<lt::peer_list_entry> known;
  // Deprecated, and still the one view of the engine's records from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  h.get_full_peer_list(known);
#pragma GCC diagnostic pop
  for (const auto& k : known) {
    if (k.ip.address() == ip && k.failcount > 0) return true;
  }
  return false;
}

struct KnownAddressCase {
  const char* name;
  bool refused;        // dials to the first port are refused, else a peer there closed its connection
  const char* source;  // how the second port is asked for
};

// The engine keeps one record per address. An address it knows at one port,
// where dials were refused or the peer closed its connection, is dialled at
// once at another port when asked to (a relay's connect request names the
// port a NAT mapped, the service lists the announced one), from every source
// that asks, rather than after the back-off the first port earned.
TEST(KnownAddressDialTest, AnotherPortOfAKnownAddressIsDialledAtOnce) {
  for (const auto& c : {KnownAddressCase{"refused, relay request", true, ""},
                        KnownAddressCase{"closed, relay request", false, ""},
                        KnownAddressCase{"refused, tracker", true, "Tr"},
                        KnownAddressCase{"refused, cloud peer", true, "M"},
                        KnownAddressCase{"refused, WebRTC bridge", true, "bridge"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string meta = SeedContent(dir, 11);
    auto engine = CreateTorrentClient(testing::QuietConfig(nullptr));
    ASSERT_TRUE(engine.ok()) << engine.error().Text();
    auto t = StartDownload(**engine, meta, dir);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    lt::torrent_handle h = LtHandleOf(**t);
    auto waitFor = [&](const std::function<bool()>& done) {
      auto until = std::chrono::steady_clock::now() + kPromptly;
      while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      return done();
    };

    // The stock client listens on 127.0.0.1 only.
    const std::string ip = c.refused ? "127.0.0.9" : "127.0.0.1";
    std::optional<StockClient> stock;
    if (c.refused) {
      RawListener gone(ip);
      gone.Close();
      (*t)->AddPeers({PeerAddress{ip, gone.Port(), "Tr", "", false}});
      ASSERT_TRUE(waitFor([&] { return FailedAndIdle(h, lt::make_address(ip)); }));
    } else {
      // A peer that asks for nothing, so the connection stays until it drops it.
      stock.emplace(StockClient::Options{lt::settings_pack::pe_enabled, lt::settings_pack::pe_enabled, false});
      std::filesystem::create_directories(dir / "other");
      stock->Add(meta, dir / "other", false).set_flags(lt::torrent_flags::upload_mode);
      (*t)->AddPeers({PeerAddress{ip, static_cast<uint16_t>(stock->Port()), "Tr", "", false}});
      ASSERT_TRUE(waitFor([&] { return testing::ConnectedFrom(**t, ip); }));
      stock->Block(ip, true);
      ASSERT_TRUE(waitFor([&] { return !testing::ConnectedFrom(**t, ip); }));
    }

    RawListener second(ip);
    ASSERT_NE(second.Port(), 0);
    if (std::string(c.source) == "bridge") {
      torrentclient::LtBridgeEngine bridges(**engine);
      const auto ih = (*t)->GetInfoHash();
      ASSERT_TRUE(bridges.AddBridgedPeer(std::string(ih.bytes.begin(), ih.bytes.end()), ip, second.Port()).ok());
    } else {
      (*t)->AddPeers({PeerAddress{ip, second.Port(), c.source, "", std::string(c.source) == "M"}});
    }
    EXPECT_TRUE(second.Accepted(5s)) << "the other port was not dialled";
    (void)(*engine)->Close();
  }
}

struct ObfuscationCase {
  const char* name;
  int stock_in_policy;  // what the other client accepts
};

// Our engine dials a client that requires obfuscation, or one that refuses
// it: obfuscated first, plain as the fallback, so both serve promptly.
TEST(ObfuscationTest, OutgoingTriesObfuscatedThenPlain) {
  for (const auto& c : {ObfuscationCase{"requires", lt::settings_pack::pe_forced},
                        ObfuscationCase{"refuses", lt::settings_pack::pe_disabled}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string meta = SeedContent(dir, 5);
    StockClient stock({c.stock_in_policy, c.stock_in_policy, false});
    auto seeding = stock.Add(meta, dir / "seed", true);

    auto engine = CreateTorrentClient(testing::QuietConfig(nullptr, {true, false}));
    ASSERT_TRUE(engine.ok()) << engine.error().Text();
    auto t = StartDownload(**engine, meta, dir);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    (*t)->AddPeers({PeerAddress{"127.0.0.1", static_cast<uint16_t>(stock.Port()), "Tr", "", false}});
    EXPECT_TRUE((*t)->Complete().WaitFor(kPromptly));
    (void)(*engine)->Close();
  }
}

// A peer that reads the start of each handshake it is sent, notes whether
// it was plain or obfuscated, and closes the connection.
class HandshakeRecorder {
 public:
  HandshakeRecorder() : listener_("127.0.0.1") {
    thread_ = std::thread([this] { Run(); });
  }
  ~HandshakeRecorder() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return listener_.Port(); }
  // One entry per connection: true for a plain handshake.
  std::vector<bool> Plain() {
    std::lock_guard lock(mu_);
    return plain_;
  }

 private:
  void Run() {
    static const std::string kPlainStart = "\x13" "BitTorrent protocol";
    while (!stop_) {
      int c = listener_.Accept(100ms);
      if (c < 0) continue;
      // Both kinds send at least 20 bytes at once.
      std::string start;
      pollfd p{c, POLLIN, 0};
      while (start.size() < kPlainStart.size() && ::poll(&p, 1, 2000) == 1) {
        char buf[20];
        ssize_t n = ::recv(c, buf, kPlainStart.size() - start.size(), 0);
        if (n <= 0) break;
        start.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
      std::lock_guard lock(mu_);
      plain_.push_back(start == kPlainStart);
    }
  }

  RawListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<bool> plain_;
  std::thread thread_;
};

// A peer that refuses the obfuscated handshake and then the plain one (as
// one that requires obfuscation does when libtorrent, answering, gets the
// key exchange wrong, about once in 256) gets one more obfuscated try at
// once, and only one.
TEST(ObfuscationTest, FailedFallbackEarnsOneMoreObfuscatedTry) {
  TempDir dir;
  std::string meta = SeedContent(dir, 9);
  HandshakeRecorder peer;
  auto engine = CreateTorrentClient(testing::QuietConfig(nullptr, {true, false}));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  auto t = StartDownload(**engine, meta, dir);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  (*t)->AddPeers({PeerAddress{"127.0.0.1", peer.Port(), "Tr", "", false}});

  const std::vector<bool> expected{false, true, false, true};
  auto until = std::chrono::steady_clock::now() + kPromptly;
  while (peer.Plain().size() < expected.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  // The engine's own back-off holds after that (its quick retries come
  // within a second).
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(peer.Plain(), expected) << "true: a plain handshake";
  (void)(*engine)->Close();
}

// A peer the engine learns from a tracker by itself (not through AddPeers)
// and that requires obfuscation is served promptly: the first handshake to
// it is obfuscated.
TEST(ObfuscationTest, TrackerPeerRequiringObfuscationIsReachedAtOnce) {
  TempDir dir;
  std::string meta = SeedContent(dir, 7);
  StockClient stock({lt::settings_pack::pe_forced, lt::settings_pack::pe_forced, false});
  auto seeding = stock.Add(meta, dir / "seed", true);

  brindlemo::testing::FixtureHttpServer tracker;
  brindlemo::testing::FixtureResponse answer;
  std::string compact = {127, 0, 0, 1, static_cast<char>(stock.Port() >> 8), static_cast<char>(stock.Port() & 0xff)};
  answer.Body = "d8:intervali60e5:peers6:" + compact + "e";
  tracker.SetDefault(answer);

  auto engine = CreateTorrentClient(testing::QuietConfig(nullptr, {true, false}));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  auto t = StartDownload(**engine, meta, dir);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  ASSERT_TRUE((*t)->AddTrackers({{tracker.Url() + "/announce"}}).ok());
  EXPECT_TRUE((*t)->Complete().WaitFor(kPromptly));
  (void)(*engine)->Close();
}

// With obfuscation off our engine still accepts a client that requires it.
TEST(ObfuscationTest, DisabledStillAcceptsObfuscatedIncoming) {
  TempDir dir;
  std::string meta = SeedContent(dir, 6);

  EngineConfig config = testing::QuietConfig(nullptr);
  config.disable_encryption = true;
  auto engine = CreateTorrentClient(std::move(config));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  auto seeding = (*engine)->AddTorrent(meta, FileStorage{dir / "seed", false, true});
  ASSERT_TRUE(seeding.ok()) << seeding.error().Text();

  // Answering, our engine's libtorrent fails about one obfuscated handshake
  // in 256 (it hashes the key exchange's secret without a leading zero
  // byte); a client that requires obfuscation then tries again after its
  // back-off, here a second.
  StockClient::Options forced{lt::settings_pack::pe_forced, lt::settings_pack::pe_forced, false};
  forced.min_reconnect_time = 1;
  StockClient stock(forced);
  std::filesystem::create_directories(dir / "dl");
  auto h = stock.Add(meta, dir / "dl", false);
  h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<uint16_t>((*engine)->ListenPort())));
  EXPECT_TRUE(StockClient::WaitSeeding(h, kPromptly));
  (void)(*engine)->Close();
}

}  // namespace
}  // namespace brindlemo::torrentclient
