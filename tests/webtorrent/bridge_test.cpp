/*
 * Checks that a bridge carries bytes unchanged between a data channel and a torrent engine's
 * loopback TCP connection, and that closing one end closes the other. The bridge works on io_, run
 * by a background thread, while the test body plays the engine with blocking sockets and the
 * remote peer through a fake channel. For an offer the engine is told to dial the bridge; for an
 * answer the bridge connects to the engine's listen port. Results appear on the other thread, so
 * the tests poll for them with Eventually.
 */
#include "webtorrent/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "support/fake_bridge_engine.h"
#include "support/eventually.h"
#include "support/fake_rtc.h"

namespace brindlemo::webtorrent {
namespace {

using testing::Eventually;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using testing::FakeBridgeEngine;
using testing::FakeDataChannel;
using testing::FakePeerConnectionFactory;

const std::string kInfoHash(20, '\x42');

// The i / 7 term keeps the bytes from repeating every 256: position 7 holds 150 and position 263
// holds 186. The whole pattern repeats after 1792 bytes, which does not divide 64 KiB, so swapped
// chunks of that size still show up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters: Close lets the bridge end its work, and dropping the guard lets run()
  // return once nothing is pending. Joining before the reset would wait forever. The bridge is
  // null if a test ended before Make.
  void TearDown() override {
    if (bridge_) bridge_->Close();
    work_.reset();
    thread_.join();
  }

  void Make(BridgeOptions options = {}) { bridge_ = Bridge::Create(io_, engine_, pool_, options); }

  // A connection and its open channel, handed to the bridge.
  std::pair<std::shared_ptr<testing::FakePeerConnection>, std::shared_ptr<FakeDataChannel>> Attach(
      Role role, const std::string& key, size_t remote_max_message = 256 * 1024) {
    (void)factory_.Create(role, {[](Result<std::string>) {}, [](std::shared_ptr<DataChannel>) {}, [] {}});
    // Create's result is dropped; the newest connection is the last in the factory's list, and the
    // test needs it as the fake type.
    auto pc = factory_.Made().back();
    auto channel = std::make_shared<FakeDataChannel>(remote_max_message);
    bridge_->Attach(kInfoHash, key, role, pc, channel);
    return {pc, channel};
  }

  asio::io_context io_;
  // Keeps run() from returning while no work is queued, as at SetUp, before a bridge exists. It is
  // built from io_, so it must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  FakeBridgeEngine engine_;
  FakePeerConnectionFactory factory_;
  std::shared_ptr<LoopbackPool> pool_ = LoopbackPool::Create();
  std::shared_ptr<Bridge> bridge_;
  asio::io_context test_io_;  // the "engine" side's blocking sockets
};

TEST_F(BridgeTest, OfferingSideHasTheEngineDialItsOwnAddressAndFramesBothWays) {
  Make();
  auto [pc, channel] = Attach(Role::kOffer, "aa01");
  auto dial = engine_.NextDial();
  ASSERT_TRUE(dial.has_value());
  EXPECT_EQ(dial->info_hash, kInfoHash);
  // A result of 0 means that the address starts with this prefix.
  EXPECT_EQ(dial->ip.rfind("127.66.", 0), 0u) << dial->ip;
  EXPECT_EQ(bridge_->KeyOf(dial->ip), "aa01");

  tcp::socket engine(test_io_);
  engine.connect(tcp::endpoint(asio::ip::make_address(dial->ip), dial->port));

  // Engine -> channel: binary messages no larger than 64 KiB.
  const std::string up = Pattern(300 * 1024);
  asio::write(engine, asio::buffer(up));
  // Message boundaries are the bridge's choice, so only the joined bytes are compared; 300 KiB
  // needs at least five messages.
  ASSERT_TRUE(Eventually([&] { return Joined(channel->Sent()).size() == up.size(); }));
  EXPECT_EQ(Joined(channel->Sent()), up);
  for (const auto& m : channel->Sent()) EXPECT_LE(m.size(), 64u * 1024);

  // Channel -> engine: a plain byte stream, in order.
  const std::string down = Pattern(100 * 1024);
  for (size_t off = 0; off < down.size(); off += 10000) channel->Deliver(down.substr(off, 10000));
  std::string got(down.size(), '\0');
  asio::read(engine, asio::buffer(got));
  EXPECT_EQ(got, down);

  // The engine closing closes the channel and the connection.
  engine.close();
  EXPECT_TRUE(Eventually([&] { return channel->Closed() && pc->Closed() && bridge_->Count() == 0; }));
  EXPECT_FALSE(bridge_->KeyOf(dial->ip).has_value());
}

TEST_F(BridgeTest, AnsweringSideConnectsToTheListenPortFromItsOwnAddress) {
  // Port 0 lets the system pick a free port, which the fake engine must know before a connection
  // is attached.
  tcp::acceptor listener(test_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  engine_.SetListenPort(listener.local_endpoint().port());
  Make();
  // A remote that takes small messages gets messages no larger than it takes.
  auto [pc, channel] = Attach(Role::kAnswer, "bb02", 1000);
  auto [pc2, channel2] = Attach(Role::kAnswer, "bb03");
  tcp::socket engine(test_io_), engine2(test_io_);
  listener.accept(engine);
  listener.accept(engine2);
  std::string ip = engine.remote_endpoint().address().to_string();
  std::string ip2 = engine2.remote_endpoint().address().to_string();
  EXPECT_NE(ip, ip2);  // one address per bridged connection
  // The two connections may be accepted in either order, so the keys are compared as a set and the
  // socket for bb02 is looked up below.
  std::set<std::string> keys{*bridge_->KeyOf(ip), *bridge_->KeyOf(ip2)};
  EXPECT_EQ(keys, (std::set<std::string>{"bb02", "bb03"}));

  tcp::socket& small = *bridge_->KeyOf(ip) == "bb02" ? engine : engine2;
  asio::write(small, asio::buffer(Pattern(5000)));
  ASSERT_TRUE(Eventually([&] { return Joined(channel->Sent()).size() == 5000; }));
  for (const auto& m : channel->Sent()) EXPECT_LE(m.size(), 1000u);

  // The channel closing closes the engine's connection.
  channel->CloseFromRemote();
  char byte;
  boost::system::error_code ec;
  // Blocks until the bridge closes its end, which shows up as end of file or as a reset.
  small.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // One connection is left because bb03 must outlive the closing of bb02.
  EXPECT_TRUE(Eventually([&] { return pc->Closed() && bridge_->Count() == 1; }));
}

TEST_F(BridgeTest, BackPressureHoldsEachDirectionWithoutLosingBytes) {
  BridgeOptions options;
  options.high_water = 64 * 1024;
  options.low_water = 16 * 1024;
  Make(options);
  auto [pc, channel] = Attach(Role::kOffer, "cc03");
  auto dial = engine_.NextDial();
  ASSERT_TRUE(dial.has_value());
  tcp::socket engine(test_io_);
  engine.connect(tcp::endpoint(asio::ip::make_address(dial->ip), dial->port));

  // A full channel: the bridge stops reading the engine and loses nothing.
  channel->SetFull(true);
  const std::string up = Pattern(512 * 1024);
  // Returns only when the bridge and the socket buffers have taken all 512 KiB, while the channel
  // accepts nothing; it is reopened only later.
  asio::write(engine, asio::buffer(up));
  // That nothing is sent cannot be polled for, so the bridge gets a fixed time in which it could
  // go wrong.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(channel->Sent().empty());
  channel->SetFull(false);
  ASSERT_TRUE(Eventually([&] { return Joined(channel->Sent()).size() == up.size(); }));
  EXPECT_EQ(Joined(channel->Sent()), up);

  // An engine that does not read: the channel is paused, then resumed once
  // the engine catches up. The engine's socket buffers take what they can
  // first, and the bridge resumes while they do, so the channel is fed
  // until a pause holds.
  const std::string down = Pattern(32 * 1024 * 1024);
  // True only if the channel was seen paused at every look, about 10 ms apart, for 300 ms; one
  // look that finds it receiving ends the wait.
  const auto pause_holds = [&] {
    const auto end = std::chrono::steady_clock::now() + milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
      if (channel->Receiving()) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  };
  size_t off = 0;
  while (off < down.size() && !pause_holds()) {
    // The channel may have paused again since pause_holds returned, and data must not be delivered
    // to a paused channel, so the wait starts over.
    if (!channel->Receiving()) continue;
    channel->Deliver(down.substr(off, 64 * 1024));
    off += 64 * 1024;
  }
  // The loop also ends when all 32 MiB are delivered, so the pause is confirmed here.
  ASSERT_TRUE(Eventually(pause_holds)) << "never paused after " << off << " bytes";
  std::string got(off, '\0');
  asio::read(engine, asio::buffer(got));
  EXPECT_EQ(got, down.substr(0, off));
  EXPECT_TRUE(Eventually([&] { return channel->Receiving(); }));
}

TEST_F(BridgeTest, ClosesWhenTheEngineNeverDials) {
  BridgeOptions options;
  options.connect_timeout = milliseconds(200);
  Make(options);
  auto [pc, channel] = Attach(Role::kOffer, "dd04");
  // The bridge did ask for a dial, but the test never connects, so only the 200 ms timeout can
  // close the connection.
  ASSERT_TRUE(engine_.NextDial().has_value());
  EXPECT_TRUE(Eventually([&] { return channel->Closed() && pc->Closed() && bridge_->Count() == 0; }));
}

}  // namespace
}  // namespace brindlemo::webtorrent
