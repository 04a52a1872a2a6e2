// The libcurl layer against the scripted loopback server.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <thread>

#include "client/service/http_client.h"
#include "support/fixture_http.h"

namespace brindlemo::client {
namespace {

using testing::FixtureHttpServer;
using testing::FixtureResponse;

// A 404 is still an ok() result: only a failure to get a response at all is an error. The request
// names no method, so this also pins GET as the default. The header goes out as X-Thing and is
// found as x-thing.
TEST(ServerHttpClient, StatusTextHeadersAndBody) {
  FixtureHttpServer server;
  server.Enqueue({.Status = 404, .Headers = {{"X-Thing", "yes"}}, .Body = "missing"});
  HttpClient client;
  auto resp = client.Do(Context::Background(), {.Url = server.Url() + "/a?b=c"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 404);
  EXPECT_EQ(resp->status, "404 Not Found");
  EXPECT_EQ(resp->body, "missing");
  EXPECT_EQ(resp->headers.find("x-thing")->second, "yes");
  // An ASSERT, as the two lines below index the first request and would read past an empty list.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Method, "GET");
  EXPECT_EQ(server.Requests()[0].Target, "/a?b=c");
}

// libcurl adds a form Content-Type to a body set through its POST options, and may add Expect:
// 100-continue. Neither header may reach the server unless the caller set it.
TEST(ServerHttpClient, GetWithBodyCarriesNoContentType) {
  FixtureHttpServer server;
  HttpClient client;
  auto resp = client.Do(Context::Background(), {.Method = "GET", .Url = server.Url() + "/r", .Body = "{\"a\":1}"});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Body, "{\"a\":1}");
  EXPECT_EQ(req.Headers.count("Content-Type"), 0u);
  EXPECT_EQ(req.Headers.count("Expect"), 0u);
}

TEST(ServerHttpClient, StreamedRequestBodyOfKnownLength) {
  FixtureHttpServer server;
  HttpClient client;
  // 300 KiB in slices, so the body spans many read callbacks.
  const size_t total = 300 * 1024;
  size_t sent = 0;
  size_t biggest_slice = 0;
  HttpRequest req{.Method = "POST", .Url = server.Url() + "/up"};
  req.Headers.emplace("Content-Type", "application/octet-stream");
  req.ContentLength = total;
  // Fills as much of buf as is still owed and returns 0 once sent reaches total. Each byte depends
  // on its absolute position, so a slice that is lost or sent twice changes what stands at a given
  // offset. The lambda refers to locals of this test, which outlive the Do call.
  req.BodyStream = [&](std::span<char> buf) -> Result<size_t> {
    biggest_slice = std::max(biggest_slice, buf.size());
    size_t n = std::min(buf.size(), total - sent);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (sent + i) % 26);
    sent += n;
    return n;
  };
  auto resp = client.Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  auto got = server.Requests().at(0);
  EXPECT_EQ(got.Headers.find("Content-Length")->second, std::to_string(total));
  ASSERT_EQ(got.Body.size(), total);
  // Offset 307199 is 9 modulo 26, so the last byte must be 'j'.
  EXPECT_EQ(got.Body[total - 1], static_cast<char>('a' + (total - 1) % 26));
  // With slices of at most 64 KiB, 300 KiB takes at least five calls of the source.
  EXPECT_LE(biggest_slice, 64u * 1024);
}

// The source fails before giving any of the 1000 bytes it announced. Its own error must be found
// in the chain of the returned one, so a caller can tell a local read failure from a network
// failure.
TEST(ServerHttpClient, BodySourceErrorIsTheRequestsCause) {
  FixtureHttpServer server;
  HttpClient client;
  HttpRequest req{.Method = "POST", .Url = server.Url() + "/up", .ContentLength = 1000};
  req.BodyStream = [](std::span<char>) -> Result<size_t> { return Error("reading piece 3"); };
  auto resp = client.Do(Context::Background(), std::move(req));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Find([](const Error& e) { return e.Message() == "reading piece 3"; }), nullptr)
      << resp.error().Text();
}

TEST(ServerHttpClient, StreamedResponseReadsInPieces) {
  FixtureHttpServer server;
  std::string big(3 * 1024 * 1024 + 17, 'x');  // past the read-ahead limit
  // A different last byte shows that the tail arrived, which the size alone would not.
  big.back() = 'z';
  server.Enqueue({.Status = 206, .Body = big});
  HttpClient client;
  auto stream = client.Open(Context::Background(), {.Url = server.Url() + "/file"});
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  EXPECT_EQ((*stream)->Status(), "206 Partial Content");
  std::string got;
  char buf[1000];
  // A read of 0 bytes is the end of the body. The length is no multiple of 1000, so at least one
  // read fills only part of buf, and just *n bytes may be taken from it.
  for (;;) {
    auto n = (*stream)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got.back(), 'z');
}

// One client is used for all three rounds, so an abandoned 8 MiB transfer must neither block the
// destructor nor spoil the next request.
TEST(ServerHttpClient, DroppingAStreamMidBodyAbortsIt) {
  FixtureHttpServer server;
  server.SetDefault({.Body = std::string(8 * 1024 * 1024, 'y')});
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto stream = client.Open(Context::Background(), {.Url = server.Url()});
    ASSERT_TRUE(stream.ok());
    char buf[100];
    ASSERT_TRUE((*stream)->Read(buf).ok());
  }  // each stream is destroyed with most of its body unread
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(ServerHttpClient, ReadAllLimit) {
  FixtureHttpServer server;
  server.Enqueue({.Body = std::string(100, 'a')});
  HttpClient client;
  auto stream = client.Open(Context::Background(), {.Url = server.Url()});
  ASSERT_TRUE(stream.ok());
  // 100 bytes against a limit of 10 is an error, not a result cut to 10 bytes.
  auto all = (*stream)->ReadAll(10);
  ASSERT_FALSE(all.ok());
}

// Each case sets one limit and leaves the other at its default, so each must end the wait by
// itself. The bound of 3 s is ten times the 300 ms limit, which leaves room for a slow machine.
TEST(ServerHttpClient, TimeOutsBoundASilentServer) {
  struct Case {
    const char* name;
    HttpClientOptions options;
  };
  for (const Case& c : {Case{"whole request", {.Timeout = std::chrono::milliseconds(300)}},
                        Case{"response headers", {.ResponseHeaderTimeout = std::chrono::milliseconds(300)}}}) {
    SCOPED_TRACE(c.name);
    FixtureHttpServer server;
    server.Enqueue({.Hang = true});
    HttpClient client(c.options);
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(Context::Background(), {.Url = server.Url()});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(resp.ok());
    EXPECT_LT(took, std::chrono::seconds(3));
  }
}

TEST(ServerHttpClient, CancelThroughContext) {
  FixtureHttpServer server;
  server.Enqueue({.Hang = true});
  HttpClient client;
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel(Error("cloud HTTP download stalled"));
  });
  auto resp = client.Do(ctx, {.Url = server.Url()});
  // Joined before the ASSERT: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(resp.ok());
  // The caller gets the text given to Cancel as it is, with no transport error wrapped around it.
  EXPECT_EQ(resp.error().Text(), "cloud HTTP download stalled");
}

TEST(ServerHttpClient, RedirectsOnlyToHttp) {
  FixtureHttpServer target;
  target.Enqueue({.Body = "arrived"});
  FixtureHttpServer server;
  // The three redirects are used up in this order: the first by the request that is followed, the
  // file and ftp ones by the loop below.
  server.Enqueue({.Status = 302, .Headers = {{"Location", target.Url() + "/there"}}});
  server.Enqueue({.Status = 302, .Headers = {{"Location", "file:///etc/passwd"}}});
  server.Enqueue({.Status = 302, .Headers = {{"Location", "ftp://127.0.0.1/x"}}});
  HttpClient client;
  auto followed = client.Do(Context::Background(), {.Url = server.Url() + "/start"});
  ASSERT_TRUE(followed.ok()) << followed.error().Text();
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(target.Requests().at(0).Target, "/there");
  for (int i = 0; i < 2; ++i) {
    auto refused = client.Do(Context::Background(), {.Url = server.Url() + "/start"});
    // A refused redirect has to fail the request, not hand back the 302. The message reads the
    // response only when the expectation fails, which is when there is one.
    EXPECT_FALSE(refused.ok()) << refused->status << " " << refused->body;
  }
  // A non-http scheme is refused outright too.
  EXPECT_FALSE(client.Do(Context::Background(), {.Url = "file:///etc/hostname"}).ok());
}

TEST(ServerHttpClient, LoopbackBypassesTheProxy) {
  FixtureHttpServer server;
  // A proxy that is not there: any request sent through it would fail.
  std::string proxy = "http://127.0.0.2:1";
  // Set before the client is made and the request sent, so the variables are in place whenever
  // they are read.
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("HTTP_PROXY", proxy.c_str(), 1);
  HttpClient client;
  auto resp = client.Do(Context::Background(), {.Url = server.Url() + "/direct"});
  // Cleared before the first ASSERT, since an early return would leave the proxy set for later
  // tests in this process.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(server.Requests().at(0).Target, "/direct");
}

TEST(ServerHttpClient, ConnectionRefusedIsAnError) {
  int port;
  {
    // The inner block closes the server, which leaves a port number that was just in use and now
    // has no listener.
    FixtureHttpServer gone;
    port = gone.Port();
  }
  HttpClient client({.ConnectTimeout = std::chrono::milliseconds(2000)});
  auto resp = client.Do(Context::Background(), {.Url = "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_FALSE(resp.ok());
  EXPECT_FALSE(resp.error().Text().empty());
}

TEST(ServerHttpClient, QueryEncoding) {
  // A space becomes a plus sign, é is escaped as its two UTF-8 bytes C3 A9, and the tilde stays as
  // it is.
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  // The pairs come out sorted by key, not in the order given.
  EXPECT_EQ(EncodeQuery({{"share_url", "x"}, {"app_version", "4.5.0"}}), "app_version=4.5.0&share_url=x");
}

}  // namespace
}  // namespace brindlemo::client
