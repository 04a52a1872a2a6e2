/*
 * Tests the WebSocket client in two parts: splitting tracker URLs into their pieces, and deciding
 * which TLS servers to accept. For the second part a small server with a freshly made certificate
 * runs on its own thread, while the client runs on an io_context driven by another. Promises carry
 * the results back to the test thread: the client's first outcome, open or closed, and the first
 * message the server received.
 */
#include "webtorrent/ws_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "e2e/test_process.h"

namespace brindlemo::webtorrent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Covers the default ports 80 and 443, brackets removed from an IPv6 host, and a fragment dropped
// from the target. A query without a path gets a slash in front, so ?x becomes /?x. User info,
// port 0, ports above 65535 and ports with trailing letters are refused.
TEST(WsUrl, ParsesWebSocketUrlsOnly) {
  const struct {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port, target;
  } cases[] = {
      {"ws://tracker.example/announce", true, false, "tracker.example", "80", "/announce"},
      {"wss://tracker.example", true, true, "tracker.example", "443", "/"},
      {"wss://tracker.example:8443/a?b=c#frag", true, true, "tracker.example", "8443", "/a?b=c"},
      {"ws://[::1]:8000?x", true, false, "::1", "8000", "/?x"},
      {"http://tracker.example/announce", false},
      {"ws://", false},
      {"ws://user@tracker.example/", false},
      {"ws://tracker.example:0/", false},
      {"ws://tracker.example:99999/", false},
      {"ws://tracker.example:8x/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseWsUrl(c.url);
    ASSERT_EQ(u.ok(), c.ok);
    // Rows that must fail leave their other fields at defaults, and a failed result has no value
    // to read.
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A WebSocket server over TLS with a certificate for IP 127.0.0.1 that no
// system store trusts. Takes one connection and keeps its first message.
class TlsTracker {
 public:
  // The constructor makes a self-signed certificate, binds a loopback port and starts the server
  // thread. If openssl cannot be run or fails, ok() stays false and no thread exists.
  explicit TlsTracker(const std::string& dir) : tls_(asio::ssl::context::tls_server) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=test "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir +
                      "/cert.pem 2>/dev/null";
    ok_ = std::system(cmd.c_str()) == 0;
    if (!ok_) return;
    cert_ = ReadAll(dir + "/cert.pem");
    tls_.use_certificate_chain_file(dir + "/cert.pem");
    tls_.use_private_key_file(dir + "/key.pem", asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system choose a free port, which port() reads back. Listening starts before
    // the thread does, so a client may connect as soon as the constructor returns.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    // TCP accept, TLS handshake, WebSocket upgrade and one read, all blocking. A failure in any of
    // them throws, and the handler turns it into an empty message, so the promise is fulfilled
    // either way.
    thread_ = std::thread([this] {
      try {
        tcp::socket s(io_);
        acceptor_.accept(s);
        beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(s), tls_);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        ws.accept();
        beast::flat_buffer buf;
        ws.read(buf);
        message_.set_value(beast::buffers_to_string(buf.data()));
      } catch (...) {
        message_.set_value("");
      }
    });
  }
  ~TlsTracker() {
    // Without a certificate the thread was never started, and joining such a thread would throw.
    if (!ok_) return;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // The thread uses the members through this, so it has to end before they are destroyed.
    thread_.join();
  }
  bool ok() const { return ok_; }
  const std::string& cert() const { return cert_; }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The first message, or "" when the connection failed.
  std::string Message() {
    // Call this once per tracker: get() uses up the future, and waiting on it again would be
    // undefined. The text "timeout" keeps a silent server apart from a failed connection.
    return future_.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? future_.get() : "timeout";
  }

 private:
  bool ok_ = false;
  std::string cert_;
  asio::io_context io_;
  asio::ssl::context tls_;
  // Declaration order matters here: the acceptor needs io_, and the future below is taken from
  // message_, so each must come after what it uses.
  tcp::acceptor acceptor_{io_};
  std::promise<std::string> message_;
  std::future<std::string> future_ = message_.get_future();
  std::thread thread_;
};

// The certificate must chain to a trusted authority and name the host.
TEST(WsConnection, TlsTrackerMustBeTrustedAndMatchTheHost) {
  const struct {
    const char* name;
    bool trust_test_cert;
    const char* host;
    bool opens;
  } cases[] = {
      {"certificate not in the store", false, "127.0.0.1", false},
      {"trusted, name matches", true, "127.0.0.1", true},
      {"trusted, other name", true, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    TlsTracker tracker(dir.path());
    ASSERT_TRUE(tracker.ok()) << "openssl could not make a test certificate";
    asio::io_context io;
    // Keeps run() from returning before the first handler is posted.
    auto work = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });

    WsOptions options;
    if (c.trust_test_cert) options.extra_ca_pem = tracker.cert();
    auto url = ParseWsUrl("wss://" + std::string(c.host) + ":" + std::to_string(tracker.port()) + "/announce");
    ASSERT_TRUE(url.ok());
    std::promise<std::string> outcome;
    WsConnection::Handlers h;
    std::shared_ptr<WsConnection> conn;
    std::atomic<bool> decided{false};  // the server hanging up after an open is not the outcome
    // The promise accepts one value and a second would throw, so the first handler to flip the
    // flag decides. The handlers hold references to locals, which is why the thread is joined
    // before the end of each round.
    h.on_open = [&] {
      if (!decided.exchange(true)) outcome.set_value("open");
    };
    h.on_closed = [&](const Error& e) {
      if (!decided.exchange(true)) outcome.set_value("closed: " + e.Text());
    };
    // The connection is created and used on the loop thread. Sending right away, before it has
    // opened, checks that the message is kept until then.
    asio::post(io, [&] {
      conn = ConnectWebSocket(io, *url, options, h);
      conn->Send("hello");
    });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string how = result.get();
    if (c.opens) {
      EXPECT_EQ(how, "open");
      EXPECT_EQ(tracker.Message(), "hello");
    } else {
      // The failure must come from the handshake; a refused TCP connection, for example, would
      // prove nothing about certificates.
      EXPECT_NE(how.find("TLS handshake"), std::string::npos) << how;
      EXPECT_EQ(tracker.Message(), "");
    }
    // Close is posted first, then the guard is released, so run() can finish its remaining work
    // and return for the join.
    asio::post(io, [&] { conn->Close(); });
    work.reset();
    thread.join();
  }
}

}  // namespace
}  // namespace brindlemo::webtorrent
