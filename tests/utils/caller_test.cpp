/*
 * Checks how the user and process behind the client end of a TCP connection are found.
 * LoopbackConnection supplies real sockets: its constructor binds and listens, then this process
 * or a forked child connects, and Accept fills in the two endpoints that the lookup takes. The
 * matching rules are tested apart from that on fixed kernel table text, where rows of other users
 * can be arranged at will. The remaining tests cover the helpers that go from a pid or a port to
 * an owner, and their error texts.
 */
#include "utils/caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/utils_log_capture.h"

namespace brindlemo::utils {
namespace {

// Ports are turned from network to host order, and addresses to text, the form the lookup takes. A
// family other than AF_INET is read as IPv6, so callers must pass one of the two.
Endpoint EndpointOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    return {buf, ntohs(a->sin_port)};
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
  return {buf, ntohs(a->sin6_port)};
}

// A loopback listener, a client connected to it and the accepted socket;
// `server` and `peer` are what the accepting side sees.
struct LoopbackConnection {
  // -1 marks a socket not opened yet, which the destructor skips; a test may stop before
  // connecting or accepting.
  int listener = -1, client = -1, accepted = -1;
  Endpoint server, peer;

  // Set-up without connecting, so a test can connect from another process.
  explicit LoopbackConnection(int family = AF_INET) {
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(*a);
    }
    // Once listen succeeds the kernel completes connections into the backlog by itself. That lets
    // one thread call ConnectHere and then Accept without blocking itself.
    bound = ::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(listener, 4) == 0;
    // getsockname needs the full capacity again, since len held the size of one family's address.
    // The call replaces the requested port 0 with the real one, which clients need.
    len = sizeof(ss);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
    addr = ss;
    addr_len = len;
  }
  ~LoopbackConnection() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ConnectHere() {
    client = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return ::connect(client, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0;
  }
  bool Accept() {
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&ss), &len);
    server = EndpointOf(ss);
    // The previous call shrank len to the size it wrote, so it is reset before the next.
    len = sizeof(ss);
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&ss), &len);
    peer = EndpointOf(ss);
    return true;
  }

  bool bound = false;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
};

TEST(CallerLookupTest, FindsOwnerOfRealLoopbackConnection) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    LoopbackConnection conn(family);
    if (!conn.bound) {
      // Only IPv6 may be missing on a host; a failed IPv4 bind fails the test.
      ASSERT_EQ(family, AF_INET6) << "IPv4 loopback must work";
      continue;  // IPv6 disabled on this host
    }
    ASSERT_TRUE(conn.ConnectHere());
    ASSERT_TRUE(conn.Accept());

    auto owner = LookupConnectionOwner(conn.server, conn.peer);
    ASSERT_TRUE(owner.ok()) << owner.error().Text();
    EXPECT_EQ(owner->uid, ::getuid());
    EXPECT_EQ(owner->pid, ::getpid());
    auto name = UserNameFromUid(::getuid());
    // A uid without an account name is expected as its decimal number.
    EXPECT_EQ(owner->user_name, name.ok() ? *name : std::to_string(::getuid()));

    // The peer's port is the client socket's local port, and that socket belongs to this very
    // process.
    EXPECT_EQ(GetPidFromRemotePort(conn.peer.port).value_or(-1), ::getpid());
  }
}

TEST(CallerLookupTest, UnknownConnectionOrAddressIsAnError) {
  LoopbackConnection conn;
  ASSERT_TRUE(conn.ConnectHere());
  ASSERT_TRUE(conn.Accept());
  Endpoint wrong_port = conn.peer;
  // Picks a port sure to differ from the real one: 1, or 2 if the peer happens to have 1.
  wrong_port.port = static_cast<uint16_t>(conn.peer.port == 1 ? 2 : 1);
  EXPECT_FALSE(LookupConnectionOwner(conn.server, wrong_port).ok());
  Endpoint wrong_ip = conn.peer;
  wrong_ip.ip = "127.0.0.2";
  EXPECT_FALSE(LookupConnectionOwner(conn.server, wrong_ip).ok());
  // Host names are not resolved; the lookup wants a numeric address and names the bad text in its
  // error.
  auto bad = LookupConnectionOwner(conn.server, {"localhost", conn.peer.port});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "not an IP address: localhost");
}

// The fault the two-endpoint match prevents: another user's socket with the
// caller's port number listed first.
TEST(CallerLookupTest, MatchesBothEndpointsNotThePortAlone) {
  // Each address is a 32-bit word printed from little-endian memory, so 0100007F is 127.0.0.1.
  // Ports are plain hex: D431 is 54321 and 1F72 is 8050.
  const char* tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      // 127.0.0.2:54321 -> 127.0.0.1:80, another user's
      "   0: 0200007F:D431 0100007F:0050 01 00000000:00000000 00:00000000 00000000  1001        0 111 1\n"
      // 127.0.0.1:8050 -> 127.0.0.1:54321: the manager's accepted socket
      "   1: 0100007F:1F72 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1002        0 222 1\n"
      // 127.0.0.1:54321 -> 127.0.0.1:8050 in TIME_WAIT, listed with uid 0: not an owner
      "   2: 0100007F:D431 0100007F:1F72 06 00000000:00000000 03:00000000 00000000     0        0 0 1\n"
      // 127.0.0.1:54321 -> 127.0.0.1:8050: the caller
      "   3: 0100007F:D431 0100007F:1F72 01 00000000:00000000 00:00000000 00000000  1000        0 333 1\n";
  // An IPv6 address is four such words, each with its bytes reversed: FFFF0000 stands for the
  // bytes 00 00 ff ff of a mapped IPv4 address.
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      // [::ffff:127.0.0.1]:40000 -> [::ffff:127.0.0.1]:8050 from a dual-stack socket
      "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F72 01 00000000:00000000 "
      "00:00000000 00000000  1003        0 444 1\n"
      // [::1]:40001 -> [::1]:8050
      "   1: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F72 01 00000000:00000000 "
      "00:00000000 00000000  1004        0 555 1\n";
  auto rows = caller_detail::ParseTcpTable(tcp, false);
  auto rows6 = caller_detail::ParseTcpTable(tcp6, true);
  // Four rows means the parser drops the heading but keeps the TIME_WAIT row, so passing over that
  // row is left to FindCallerRow.
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_EQ(rows6.size(), 2u);
  rows.insert(rows.end(), rows6.begin(), rows6.end());

  // A row matches when its local end is the peer and its remote end is the server. For the first
  // case row 0 has the port but another address, row 1 has the ends swapped and row 2 is in
  // TIME_WAIT, which leaves row 3 with uid 1000. Mapped and bracketed spellings must find the same
  // rows.
  struct Case {
    Endpoint server, peer;
    int want_uid;  // -1: no match
  } cases[] = {
      {{"127.0.0.1", 8050}, {"127.0.0.1", 54321}, 1000},
      {{"127.0.0.1", 8051}, {"127.0.0.1", 54321}, -1},
      {{"127.0.0.1", 8050}, {"127.0.0.2", 54321}, -1},
      {{"127.0.0.1", 8050}, {"127.0.0.1", 40000}, 1003},
      {{"::ffff:127.0.0.1", 8050}, {"::ffff:127.0.0.1", 40000}, 1003},
      {{"::1", 8050}, {"::1", 40001}, 1004},
      {{"[::1]", 8050}, {"[::1]", 40001}, 1004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer.ip + ":" + std::to_string(c.peer.port));
    const auto* row = caller_detail::FindCallerRow(rows, c.server, c.peer);
    if (c.want_uid < 0) {
      EXPECT_EQ(row, nullptr);
    } else {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->uid, static_cast<uint32_t>(c.want_uid));
    }
  }
}

TEST(CallerLookupTest, ReportsTheUidOfAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  LoopbackConnection conn;
  ASSERT_TRUE(conn.bound);
  // The child reports on ready whether it connected, then waits on done. The parent lets it go by
  // closing its end of done, which the child reads as end of file.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  constexpr uid_t kNobody = 65534;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls: the test process has other threads.
    ::close(ready[0]);
    ::close(done[1]);
    char ok = 0;
    // The group has to change first: after setuid gives up root, setgid would be refused.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      int s = ::socket(conn.addr.ss_family, SOCK_STREAM, 0);
      if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&conn.addr), conn.addr_len) == 0) ok = 1;
    }
    ssize_t w = ::write(ready[1], &ok, 1);
    (void)w;
    char c;
    ssize_t r = ::read(done[0], &c, 1);  // keep the connection until the parent looked
    (void)r;
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char ok = 0;
  // The child writes its byte on failure too. Should it die earlier, the closed pipe makes read
  // return 0 and the test fails without hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  if (ok != 1) {
    ::close(done[1]);
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "cannot switch to uid 65534 here (user namespace)";
  }
  ASSERT_TRUE(conn.Accept());
  // Must run before done is closed, because the child then exits and its socket no longer has an
  // owner to find.
  auto owner = LookupConnectionOwner(conn.server, conn.peer);
  ::close(done[1]);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  // Checked only after the child has been released and reaped, so a failed lookup leaves no
  // process behind.
  ASSERT_TRUE(owner.ok()) << owner.error().Text();
  EXPECT_EQ(owner->uid, kNobody);
  EXPECT_EQ(owner->pid, child);
  EXPECT_NE(owner->uid, CurrentUserId());
}

TEST(UserLookupTest, CurrentUserAndProcessOwner) {
  std::string me = GetUserName();
  EXPECT_FALSE(me.empty());
  auto by_pid = GetUsernameFromPid(::getpid());
  ASSERT_TRUE(by_pid.ok()) << by_pid.error().Text();
  EXPECT_EQ(*by_pid, me);

  test_support::CapturedLog log;
  // 0x7ffffff0 is 2147483632, far above the highest pid Linux hands out, so no process can have
  // it.
  auto missing = GetUsernameFromPid(0x7ffffff0);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto warnings = log.At(Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("error getting process for pid 2147483632: ")) << warnings[0];
}

TEST(UserLookupTest, PortWithoutSocketNamesTheLikelyCause) {
  auto pid = GetPidFromRemotePort(1);  // port 1 is privileged and unused in tests
  ASSERT_FALSE(pid.ok());
  // The text offers another user as a likely cause even though no socket exists here, so it is a
  // hint and not a finding.
  EXPECT_EQ(pid.error().Text(), "no process found for port 1. Process is started by a different user?");
}

}  // namespace
}  // namespace brindlemo::utils
