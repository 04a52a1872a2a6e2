/*
 * Runs DoLoopbackRequest against a real socket that plays back fixed bytes, and checks which
 * replies count as a full response and which as one cut short. Each case starts its own server,
 * sends a GET to that server's port, then compares status and body or the exact error text. The
 * server's thread serves a single connection and is joined at destruction, so a client must
 * connect to each server before it goes out of scope.
 */
#include "client/localapi/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace brindlemo::client::localapi {
namespace {

using namespace std::chrono_literals;

// A listener on an ephemeral loopback port that takes one connection, reads
// the request, sends `reply` as it is and closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname reads it back
    // below.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started after listen, so a client that connects before accept runs waits in the backlog.
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // With MSG_NOSIGNAL a client that has already gone gives an error here, not a SIGPIPE that
      // would end the test program.
      if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    // The thread uses fd_ through this, so it has to finish before the socket is closed.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Without Content-Length the close marks the end of the body; with a length of 5 and only two
// bytes sent, the same close is an error.
TEST(LoopbackHttp, AnswersAndBrokenAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    const char* error;  // null: a response with status 200 and body "ok"
  } cases[] = {
      {"whole answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", nullptr},
      {"answer ended by close", "HTTP/1.1 200 OK\r\n\r\nok", nullptr},
      // A probed port whose listener closes without a byte.
      {"closed without answering", "", "unexpected EOF"},
      {"closed inside the header", "HTTP/1.1 200 OK\r\nContent-", "unexpected EOF"},
      {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.reply);
    LoopbackRequest req;
    req.port = server.port();
    req.target = "/ping";
    req.timeout = 10s;
    auto got = DoLoopbackRequest(req);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->status_code, 200);
      EXPECT_EQ(got->body, "ok");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "GET http://127.0.0.1:" + std::to_string(server.port()) + "/ping: " + c.error);
    }
  }
}

}  // namespace
}  // namespace brindlemo::client::localapi
