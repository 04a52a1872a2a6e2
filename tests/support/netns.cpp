/*
 * Builds throwaway network hosts by running the ip and tc command-line tools, and carries TCP
 * between them and the test's own namespace. HostPair makes two namespaces joined by a veth link,
 * and CutPeerPaths then adds traffic control to both ends of that link, so it needs a finished
 * pair. NetnsForwarder makes its listening socket inside a namespace but runs its threads in the
 * caller's; an accept thread starts one pump thread per connection, and a shared eventfd tells
 * them to stop. Entering a namespace is left to RunInNamespace, which uses a short-lived thread so
 * the caller stays where it was.
 */
#include "support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

namespace brindlemo::testing {

namespace {

// Runs a command line without a shell; its exit code (-1 when it could not run).
int Run(const std::vector<std::string>& args) {
  // Everything the child needs is made before the fork: after it, a child
  // of a threaded process may only make async-signal-safe calls.
  std::vector<char*> argv;
  // The pointers refer into args, which outlives the fork; execvp wants non-const pointers, hence
  // the cast.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; retrying keeps the child from being left as a zombie and
  // status from being read unset.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and gives -1; a command that could not be executed
  // gives 127 from the child's _exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// send may take part of the data, so the loop advances until all n bytes are gone. MSG_NOSIGNAL
// turns a closed peer into a false return instead of a SIGPIPE that would end the test process.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// Goes from the cheapest check to the decisive one: root alone is not enough in some containers,
// so a namespace is really made and deleted again. The process id in its name keeps concurrent
// probes apart.
std::string CanMakeHosts() {
  if (::geteuid() != 0) return "needs root to make network namespaces";
  if (Run({"ip", "-V"}) != 0) return "the ip tool is missing";
  std::string probe = "brmr-probe-" + std::to_string(::getpid());
  if (Run({"ip", "netns", "add", probe}) != 0) return "ip netns add is not allowed here";
  Run({"ip", "netns", "del", probe});
  return "";
}

// setns with CLONE_NEWNET moves just the calling thread, so the thread is thrown away afterwards
// and nothing has to switch back. f runs only once the switch has succeeded. The join comes before
// err is read, which also makes it fine for f to capture the caller's locals by reference.
Status RunInNamespace(const std::string& ns, const std::function<void()>& f) {
  std::optional<Error> err;
  std::thread t([&] {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) {
      err = Error::FromErrno("open namespace " + ns, errno);
      return;
    }
    if (::setns(nsfd, CLONE_NEWNET) != 0) {
      err = Error::FromErrno("setns " + ns, errno);
      ::close(nsfd);
      return;
    }
    ::close(nsfd);
    f();
  });
  t.join();
  if (err) return *err;
  return Ok();
}

std::string IpTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

Result<std::unique_ptr<HostPair>> HostPair::Make(const std::string& tag) {
  std::unique_ptr<HostPair> p(new HostPair());
  const int n = static_cast<int>(::getpid() % 200) + 20;
  // Namespace names are shared by the whole machine, while test processes
  // of separate suites (each in a process namespace of its own) can have
  // the same process id: a random part keeps their names apart.
  const std::string unique = tag + "-" + std::to_string(std::random_device{}() % 1000000);
  p->a_ = "brmr-a-" + unique;
  p->b_ = "brmr-b-" + unique;
  p->addrA_ = "10.77." + std::to_string(n) + ".1";
  p->addrB_ = "10.77." + std::to_string(n) + ".2";
  // Linux limits interface names to 15 characters; four letters and at most five digits stay well
  // below that.
  const std::string va = p->devA_ = "vbra" + std::to_string(::getpid() % 100000);
  const std::string vb = p->devB_ = "vbrb" + std::to_string(::getpid() % 100000);
  // Order matters: both namespaces must exist before the link is made across them, and the devices
  // before they get addresses and are brought up. Loopback starts down in a new namespace, so it
  // is raised too.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", p->a_},
      {"ip", "netns", "add", p->b_},
      {"ip", "link", "add", va, "netns", p->a_, "type", "veth", "peer", "name", vb, "netns", p->b_},
      {"ip", "-n", p->a_, "addr", "add", p->addrA_ + "/24", "dev", va},
      {"ip", "-n", p->b_, "addr", "add", p->addrB_ + "/24", "dev", vb},
      {"ip", "-n", p->a_, "link", "set", "lo", "up"},
      {"ip", "-n", p->b_, "link", "set", "lo", "up"},
      {"ip", "-n", p->a_, "link", "set", va, "up"},
      {"ip", "-n", p->b_, "link", "set", vb, "up"},
  };
  // On a failed step the early return destroys p, whose destructor deletes whichever namespaces
  // were already made.
  for (const auto& s : steps) {
    if (Run(s) != 0) {
      std::string line;
      for (const auto& a : s) line += a + " ";
      return Error("failed: " + line);
    }
  }
  return p;
}

// Deleting a namespace destroys the veth end inside it, and with it the other end, so the link
// needs no step of its own. The names are set before the first command runs, so a deletion may
// find nothing; its result is ignored.
HostPair::~HostPair() {
  if (!a_.empty()) Run({"ip", "netns", "del", a_});
  if (!b_.empty()) Run({"ip", "netns", "del", b_});
}

Result<std::unique_ptr<NetnsForwarder>> NetnsForwarder::Start(const std::string& ns, const std::string& bindIp,
                                                              int port, int upstreamPort) {
  std::unique_ptr<NetnsForwarder> f(new NetnsForwarder());
  f->upstreamPort_ = upstreamPort;
  // The listening socket belongs to the namespace it is made in; a helper
  // thread enters the host's namespace only to make it.
  std::optional<Error> err;
  int fd = -1;
  int boundPort = 0;
  Status entered = RunInNamespace(ns, [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, bindIp.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      err = Error::FromErrno("listen in " + ns, errno);
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // With port 0 the kernel picks the port at bind, so the real one is read back from the socket.
    boundPort = ntohs(a.sin_port);
  });
  if (!entered.ok()) return entered.error();
  if (err) return *err;
  f->listen_ = fd;
  f->port_ = boundPort;
  // Written once by the destructor and never read, so it stays readable and wakes the accept loop
  // and all the pumps.
  f->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started from the caller's thread, outside the namespace: the pumps it creates therefore reach
  // the upstream service on the caller's loopback.
  f->acceptor_ = std::thread([p = f.get()] { p->acceptLoop(); });
  return f;
}

NetnsForwarder::~NetnsForwarder() {
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // The accept loop ends first, so no pump can be added while the list is taken and joined. The
  // descriptors are closed last because the threads poll them until they return.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(listen_);
  ::close(stopFd_);
}

void NetnsForwarder::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping is checked before accepting, so a waiting connection does not start a new pump
    // during shutdown.
    if (fds[1].revents) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, c, clientIp = std::string(ip)] { pump(c, clientIp); });
  }
}

void NetnsForwarder::pump(int client, std::string clientIp) {
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(up);
    ::close(client);
    return;
  }
  // The first request line of each connection names the path; an announce
  // gets the host's link address added.
  std::string head;
  bool headDone = false;
  bool clientDone = false;
  char buf[16384];
  for (;;) {
    // A client that finished sending still gets the whole answer.
    pollfd fds[3] = {{clientDone ? -1 : client, POLLIN, 0}, {up, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    if (fds[0].revents) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        clientDone = true;
        ::shutdown(up, SHUT_WR);
        continue;
      }
      if (!headDone) {
        head.append(buf, static_cast<size_t>(n));
        size_t eol = head.find("\r\n");
        // The request line may arrive in pieces, so bytes are held back until its end is seen. At
        // 65536 bytes without a line end the data is passed on unchanged rather than buffered
        // further.
        if (eol == std::string::npos && head.size() < 65536) continue;
        headDone = true;
        if (eol != std::string::npos && head.compare(0, 13, "GET /announce") == 0) {
          size_t sp = head.find(' ', 4);
          if (sp != std::string::npos && sp < eol) {
            const bool hasQuery = head.substr(4, sp - 4).find('?') != std::string::npos;
            head.insert(sp, std::string(hasQuery ? "&" : "?") + "ip=" + clientIp);
          }
        }
        if (!WriteAll(up, head.data(), head.size())) break;
      } else if (!WriteAll(up, buf, static_cast<size_t>(n))) {
        break;
      }
    }
    if (fds[1].revents) {
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      // The upstream side decides when the connection ends: once it closes or fails, both sockets
      // are closed.
      if (n <= 0) break;
      if (!WriteAll(client, buf, static_cast<size_t>(n))) break;
    }
  }
  ::close(up);
  ::close(client);
}

// The queues act on what a device sends, so the same rules go on both ends of the link to cover
// both directions.
Status CutPeerPaths(const HostPair& hosts, const std::vector<int>& keepTcpPorts, int rateKbit) {
  // An htb class must have a rate, so "no limit" is expressed as one far above what the tests
  // need.
  const std::string rate = rateKbit > 0 ? std::to_string(rateKbit) + "kbit" : "10gbit";
  for (const auto& [ns, dev] : {std::pair{hosts.NameA(), hosts.DevA()}, std::pair{hosts.NameB(), hosts.DevB()}}) {
    const std::vector<std::string> tc = {"tc", "-n", ns};
    auto with = [&](std::vector<std::string> rest) {
      std::vector<std::string> line = tc;
      line.insert(line.end(), rest.begin(), rest.end());
      return line;
    };
    // 1:10 carries what passes, 1:20 drops.
    std::vector<std::vector<std::string>> steps = {
        with({"qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "10"}),
        with({"class", "add", "dev", dev, "parent", "1:", "classid", "1:10", "htb", "rate", rate}),
        with({"class", "add", "dev", dev, "parent", "1:", "classid", "1:20", "htb", "rate", "10gbit"}),
        with({"qdisc", "add", "dev", dev, "parent", "1:20", "handle", "20:", "pfifo", "limit", "0"}),
    };
    const std::vector<std::string> filter = {"filter", "add", "dev", dev, "parent", "1:", "protocol", "ip"};
    auto rule = [&](const std::string& prio, std::vector<std::string> match, const std::string& flow) {
      std::vector<std::string> line = with(filter);
      line.insert(line.end(), {"prio", prio, "u32"});
      line.insert(line.end(), match.begin(), match.end());
      line.insert(line.end(), {"flowid", flow});
      steps.push_back(line);
    };
    // A kept port is matched as destination for requests and as source for answers. With port 8080
    // served on A, B's packets pass B's device by dport and A's replies pass A's device by sport.
    for (int port : keepTcpPorts) {
      for (const char* dir : {"dport", "sport"}) {
        rule("1", {"match", "ip", "protocol", "6", "0xff", "match", "ip", dir, std::to_string(port), "0xffff"}, "1:10");
      }
    }
    // Filters are tried from the lowest prio number up, so the kept ports at prio 1 are let
    // through before this rule drops the remaining TCP.
    rule("2", {"match", "ip", "protocol", "6", "0xff"}, "1:20");
    // The UDP payload's first byte, behind a 20-byte IP header.
    rule("3", {"match", "ip", "protocol", "17", "0xff", "match", "u8", "0x45", "0xff", "at", "0", "match", "u8", "0x41",
               "0xff", "at", "28"},
         "1:20");
    for (const auto& s : steps) {
      if (Run(s) != 0) {
        std::string line;
        for (const auto& a : s) line += a + " ";
        return Error("failed: " + line);
      }
    }
  }
  return Ok();
}

}  // namespace brindlemo::testing
