#pragma once
// Test pieces for the relay client: a scripted relay socket (the other side
// of the control protocol, driven by the test), a plain socket standing in
// for the engine, a log capture and a bounded wait.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "udp_forward_client/udp_forwarder_packet.h"
#include "udp_forward_client/udp_socket.h"
#include "utils/log.h"

namespace brindlemo::udp_forward_client::testing {

// A UDP socket on 127.0.0.1 with reads bounded by a deadline.
class TestSocket {
 public:
  TestSocket();
  ~TestSocket();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // One datagram, or nullopt when none came within the timeout.
  std::optional<std::pair<std::string, SockAddr>> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // The next datagram that is a control datagram with this action (others
  // are skipped), or nullopt on time-out.
  std::optional<std::pair<std::string, SockAddr>> ReceiveAction(const std::string& action,
                                                               std::chrono::milliseconds timeout = std::chrono::seconds(2));
  void SendTo(const std::string& datagram, const SockAddr& to);
  void SendTo(const UdpForwarderPacket& packet, const SockAddr& to);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Routes the process logger (at trace) into a list of lines for the life of
// the object.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  utils::Entry Entry() const;
  bool Contains(const std::string& text) const;
  // Waits (bounded) until a line containing the text appears.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;
  std::vector<std::string> Lines() const;

 private:
  class Capture;
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<utils::Logger> logger_;
  std::shared_ptr<utils::Logger> previous_;
};

// Polls a condition until it holds or the bounded wait ends.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace brindlemo::udp_forward_client::testing
