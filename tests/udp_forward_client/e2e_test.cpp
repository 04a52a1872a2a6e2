#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "relay_test_support.h"
#include "udp_forward_client/udp_forward_handler.h"
#include "udp_forward_client/udp_forwarder_client.h"
#include "utils/sync.h"

namespace brindlemo::udp_forward_client {
namespace {

using testing::Eventually;
using testing::TestSocket;

// The relay stand-in (tools/relay-standin/relay.py) as a child process.
class RelayStandin {
 public:
  RelayStandin() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string script = std::string(BRINDLEMO_SOURCE_DIR) + "/tools/relay-standin/relay.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDERR_FILENO);
      ::execlp("python3", "python3", script.c_str(), "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // First line: "listening 127.0.0.1:<port>". Python start-up is bounded
    // by the poll.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[128];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const auto at = line.find("listening ");
    if (at != std::string::npos) address_ = line.substr(at + 10, line.find('\n') - at - 10);
  }
  ~RelayStandin() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

struct Routed {
  std::string addr, peerId;
};

// Two clients registered with the stand-in relay: A opens a tunnel to B,
// the relay routes it to B, and datagrams flow between the two engines.
TEST(RelayEndToEndTest, TwoClientsCarryDatagramsBothWaysThroughTheStandin) {
  RelayStandin relay;
  ASSERT_FALSE(relay.Address().empty()) << "relay stand-in did not start";
  const std::string hash(40, 'c');
  TestSocket engineA, engineB;
  Channel<Routed> routedToB{4};
  auto a = UdpForwarderClient::NewUdpForwarderClient("peerA", engineA.Port(), std::nullopt, nullptr, relay.Address());
  auto b = UdpForwarderClient::NewUdpForwarderClient(
      "peerB", engineB.Port(), std::nullopt,
      [&](const std::string& addr, const std::string& peer, const std::string&) { routedToB.TrySend({addr, peer}); },
      relay.Address());
  a->Start();
  b->Start();
  ASSERT_TRUE(Eventually([&] { return a->IsRegistered() && b->IsRegistered(); }, std::chrono::seconds(5)));

  auto tunnel = a->CreateForwardHandler(hash, "peerB", true);
  ASSERT_NE(tunnel, nullptr);
  ASSERT_TRUE(tunnel->Start().ok());
  auto routed = routedToB.Receive();
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(routed->peerId, "peerA");

  // B's engine speaks first (it was given the listener as a peer).
  auto listener = ParseAddrPort(routed->addr);
  ASSERT_TRUE(listener.ok());
  for (int i = 0; i < 3; ++i) engineB.SendTo("from-B-" + std::to_string(i), *listener);
  SockAddr tunnelSideA;
  for (int i = 0; i < 3; ++i) {
    auto got = engineA.Receive();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->first, "from-B-" + std::to_string(i));
    tunnelSideA = got->second;
  }
  engineA.SendTo(std::string("from-A"), tunnelSideA);
  auto back = engineB.Receive();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, "from-A");
  EXPECT_EQ(back->second, *listener);

  a->Stop();
  b->Stop();
  EXPECT_EQ(a->HandlerCount(), 0u);
  EXPECT_EQ(b->HandlerCount(), 0u);
}

}  // namespace
}  // namespace brindlemo::udp_forward_client
