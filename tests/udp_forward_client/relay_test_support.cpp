/*
 * Gives relay client tests loopback UDP endpoints and a view of the log. Reads go through poll, so
 * a silent peer ends in nullopt and not in a hang; waiting for one control action repeats that
 * read against a single deadline. The log part swaps the process-wide logger for its own and puts
 * the old one back on destruction, so nested instances must end in reverse order. Other threads
 * may log meanwhile, which is why the list is locked and handed out as a copy.
 */
#include "relay_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace brindlemo::udp_forward_client::testing {

TestSocket::TestSocket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays 0 here, so the kernel picks a free one and getsockname has to read it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

TestSocket::~TestSocket() { ::close(fd_); }

std::optional<std::pair<std::string, SockAddr>> TestSocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // UDP's length field has 16 bits, so no datagram is larger than this buffer and none is cut
  // short.
  std::string buf(65535, '\0');
  SockAddr from;
  // The length goes in as capacity and comes back as the real address size, which SendTo later
  // passes on.
  from.len = sizeof from.storage;
  const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.storage), &from.len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return std::make_pair(buf, from);
}

std::optional<std::pair<std::string, SockAddr>> TestSocket::ReceiveAction(const std::string& action,
                                                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Skipped datagrams use up the same time budget. The cast cuts toward zero, so less than 1 ms
    // ends the wait; a negative value must not reach poll, which would then wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto got = Receive(left);
    if (!got) return std::nullopt;
    UdpForwarderPacket p;
    if (IsControlDatagram(got->first) && p.FromJson(got->first).ok() && p.Action == action) return got;
  }
}

void TestSocket::SendTo(const std::string& datagram, const SockAddr& to) {
  ASSERT_GE(::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage), to.len), 0);
}

void TestSocket::SendTo(const UdpForwarderPacket& packet, const SockAddr& to) {
  auto text = packet.AsJson();
  ASSERT_TRUE(text.ok());
  SendTo(*text, to);
}

class LogLines::Capture : public utils::Hook {
 public:
  bool Accepts(utils::Level) const override { return true; }
  void Fire(const utils::Record& r) override {
    std::string line = std::string(utils::LevelName(r.level)) + " " + r.message;
    for (const auto& f : r.fields) line += " " + f.key + "=" + f.value;
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogLines::LogLines()
    : capture_(std::make_shared<Capture>()), logger_(std::make_shared<utils::Logger>(utils::Level::Trace)) {
  logger_->AddHook(capture_);
  logger_->SetOutput(nullptr);
  previous_ = utils::StandardLogger();
  utils::SetStandardLogger(logger_);
}

LogLines::~LogLines() { utils::SetStandardLogger(previous_); }

utils::Entry LogLines::Entry() const { return utils::Entry(logger_); }

std::vector<std::string> LogLines::Lines() const {
  std::lock_guard lock(capture_->mu);
  return capture_->lines;
}

bool LogLines::Contains(const std::string& text) const {
  for (const auto& l : Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogLines::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Contains(text); }, timeout);
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // Tested after the condition, so even a zero timeout evaluates the condition once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brindlemo::udp_forward_client::testing
