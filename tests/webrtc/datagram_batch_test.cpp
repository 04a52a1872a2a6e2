#include "webrtc/datagram_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brindlemo::webrtc {
namespace {

// Two UDP sockets on loopback: the batch sends from `from` to `to`.
struct UdpPair {
  int from = socket(AF_INET, SOCK_DGRAM, 0);
  int to = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to_address{};

  UdpPair() {
    to_address.sin_family = AF_INET;
    to_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(to, reinterpret_cast<sockaddr*>(&to_address), sizeof to_address);
    socklen_t length = sizeof to_address;
    getsockname(to, reinterpret_cast<sockaddr*>(&to_address), &length);
  }
  ~UdpPair() {
    close(from);
    close(to);
  }
  std::vector<std::string> Received() {
    std::vector<std::string> got;
    char buffer[2048];
    for (;;) {
      ssize_t n = recv(to, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return got;
      got.emplace_back(buffer, static_cast<size_t>(n));
    }
  }
};

struct Totals {
  uint64_t bytes = 0, datagrams = 0;
};

// Datagrams keep their bounds and order, also where runs of equal ones
// leave as one segmented send; what one loop turn adds leaves at
// its end, a full batch at once; the owner hears what the kernel took.
TEST(DatagramBatch, SendsEachTurnsDatagramsInOrderAndAFullBatchAtOnce) {
  UdpPair udp;
  GMainContext* context = g_main_context_new();
  Totals totals;
  {
    DatagramBatch batch(context);
    batch.OnSent(
        [](void* data, DatagramBatch::Sent sent) {
          static_cast<Totals*>(data)->bytes += sent.bytes;
          static_cast<Totals*>(data)->datagrams += sent.datagrams;
        },
        &totals);
    EXPECT_FALSE(batch.Add("x", 1)) << "no target yet: the caller sends";
    batch.Target(udp.from, reinterpret_cast<sockaddr*>(&udp.to_address), sizeof udp.to_address);

    // Runs of equal sizes, a shorter one ending a run, a larger one after.
    std::vector<std::string> turn = {"one", std::string(1200, 'a'), std::string(1200, 'b'), std::string(700, 'c'),
                                     std::string(1200, 'd'), std::string(1300, 'e')};
    for (const auto& d : turn) ASSERT_TRUE(batch.Add(d.data(), d.size()));
    EXPECT_TRUE(udp.Received().empty()) << "nothing leaves before the turn ends";
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(udp.Received(), turn);
    EXPECT_EQ(totals.datagrams, 6u);
    EXPECT_EQ(totals.bytes, 3u + 1200 + 1200 + 700 + 1200 + 1300);

    for (size_t i = 0; i < DatagramBatch::kMaxCount; ++i)
      ASSERT_TRUE(batch.Add(std::to_string(i).data(), std::to_string(i).size()));
    auto full = udp.Received();
    ASSERT_EQ(full.size(), DatagramBatch::kMaxCount) << "a full batch leaves without waiting for the turn";
    for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i], std::to_string(i));

    EXPECT_FALSE(batch.Add(std::string(DatagramBatch::kMaxDatagram + 1, 'x').data(), DatagramBatch::kMaxDatagram + 1));
    ASSERT_TRUE(batch.Add("last", 4));
    batch.Target(-1, nullptr, 0);
    EXPECT_EQ(udp.Received(), std::vector<std::string>{"last"}) << "turning the batch off sends what is pending";
    EXPECT_FALSE(batch.Add("y", 1));
  }
  // The batch's source went with it: the loop has nothing left to run.
  EXPECT_FALSE(g_main_context_iteration(context, FALSE));
  g_main_context_unref(context);
}

}  // namespace
}  // namespace brindlemo::webrtc
