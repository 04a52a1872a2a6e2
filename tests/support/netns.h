#pragma once
// Two "hosts" for multi-host tests: a pair of named network namespaces
// joined by a veth link (10.77.<n>.1 and 10.77.<n>.2), and a TCP forwarder
// that makes a service running in the test's own namespace reachable at an
// address inside a host namespace (and so, over the link, from the other
// host). Tracker announces passing the forwarder carry the caller's address
// ("ip="), since the service only sees the forwarder's loopback address.
//
// Needs root in the test's namespace (ip netns, setns); CanMakeHosts says
// why not. Owned by one test; the destructors remove what they made.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/result.h"

namespace brindlemo::testing {

// The path of iproute2's "ip" ("ip" itself when not found where expected),
// for command lines such as "ip netns exec".
std::string IpTool();

// Empty when the test may make namespaces, else the reason it cannot.
std::string CanMakeHosts();

// Runs `f` on a thread of its own inside namespace `ns` and waits for it.
// Sockets, and threads, that `f` makes belong to that namespace for life.
Status RunInNamespace(const std::string& ns, const std::function<void()>& f);

class HostPair {
 public:
  // Makes the two namespaces and their link; `tag` keeps names unique.
  static Result<std::unique_ptr<HostPair>> Make(const std::string& tag);
  ~HostPair();

  std::string NameA() const { return a_; }
  std::string NameB() const { return b_; }
  std::string AddrA() const { return addrA_; }
  std::string AddrB() const { return addrB_; }
  // The link's device in A and in B.
  std::string DevA() const { return devA_; }
  std::string DevB() const { return devB_; }

 private:
  HostPair() = default;
  std::string a_, b_, addrA_, addrB_, devA_, devB_;
};

// Cuts every direct BitTorrent path between the two hosts, TCP and uTP,
// while WebRTC passes: TCP is dropped both ways except to or from
// `keepTcpPorts` (services the hosts reach over the link), and so is every
// uTP connection request (a UDP datagram whose first byte is 0x41, ST_SYN
// of uTP version 1; STUN and DTLS never begin so). With `rateKbit` above 0
// what passes is held to that rate each way. Done with traffic control on
// the link's devices (the machine has no packet filter tools): what is
// sorted into a class whose queue holds nothing is dropped. Gone with the
// link.
Status CutPeerPaths(const HostPair& hosts, const std::vector<int>& keepTcpPorts, int rateKbit = 0);

class NetnsForwarder {
 public:
  // Listens on `bindIp`:`port` (0: any free port) inside namespace `ns`
  // and forwards each connection to 127.0.0.1:`upstreamPort` here.
  static Result<std::unique_ptr<NetnsForwarder>> Start(const std::string& ns, const std::string& bindIp, int port,
                                                       int upstreamPort);
  ~NetnsForwarder();
  int Port() const { return port_; }

 private:
  NetnsForwarder() = default;
  void acceptLoop();
  void pump(int client, std::string clientIp);

  int listen_ = -1;
  int stopFd_ = -1;  // eventfd, readable once stopping
  int port_ = 0;
  int upstreamPort_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::thread> conns_;
};

}  // namespace brindlemo::testing
