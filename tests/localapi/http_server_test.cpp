// The local API's HTTP server: the header time limit, a slow body, and a
// close that does not wait for idle or stalled callers.
#include "client/localapi/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "e2e/test_process.h"

namespace brindlemo::client::localapi {
namespace {

using namespace std::chrono_literals;

constexpr int kApiPort = 8042;

int Connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kApiPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};  // a bound on every read below, so a fault fails instead of hanging
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::EnterPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
    HttpServer::Options options;
    options.header_timeout = 300ms;
    server_ = std::make_unique<HttpServer>(
        [](utils_web::ResponseWriter& w, const Request& r) { w.Write("got " + r.Method + " " + r.Body); }, options);
    ASSERT_TRUE(server_->Listen("127.0.0.1", kApiPort).ok());
    server_->Serve();
  }
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, CallerThatSendsNoHeaderIsCutOff) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(fd), "");  // closed without an answer
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 4s);
  ::close(fd);
}

TEST_F(HttpServerTest, SlowBodyAfterHeaderIsStillServed) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  const std::string head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(500ms);  // longer than the header limit: the body has none
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  std::string answer = ReadAll(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_NE(answer.find("got POST hello"), std::string::npos) << answer;
  ::close(fd);
}

TEST_F(HttpServerTest, CloseEndsIdleAndHalfSentConnections) {
  int idle = Connect();
  int half = Connect();
  ASSERT_GE(idle, 0);
  ASSERT_GE(half, 0);
  ASSERT_EQ(::write(half, "GET / HTTP/1.1\r\nHo", 18), 18);
  std::this_thread::sleep_for(20ms);  // let both connections reach their tasks
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(ReadAll(idle), "");
  EXPECT_EQ(ReadAll(half), "");
  EXPECT_LT(Connect(), 0);  // nothing listens any more
  EXPECT_TRUE(server_->Close().ok());
  ::close(idle);
  ::close(half);
}

}  // namespace
}  // namespace brindlemo::client::localapi
