#include "client/localapi/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sstream>

namespace brindlemo::client::localapi {

namespace http = boost::beast::http;

namespace {

// Owns the descriptor for the length of a request, so each early return closes it; a negative
// value, from a failed socket call, is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left before the deadline for poll, -1 for none, 0 when past.
int LeftMs(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until the socket is ready or the deadline has passed. The time left is worked out afresh
// in each round, so interrupting signals cannot stretch the limit.
Status WaitFor(int fd, short events, const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  for (;;) {
    int ms = LeftMs(deadline);
    if (deadline && ms == 0) return Error("i/o timeout");
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::FromErrno("poll", errno);
    if (r == 0) return Error("i/o timeout");
    // The returned events are not examined: an error or hang-up also counts as ready, and the
    // caller's next socket call reports it.
    return Ok();
  }
}

}  // namespace

Result<utils_web::HttpResponse> DoLoopbackRequest(const LoopbackRequest& req) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One point in time for the whole exchange: with a limit of 2000 ms, a connect that takes 500 ms
  // leaves 1500 ms for sending and reading.
  if (req.timeout) deadline = std::chrono::steady_clock::now() + *req.timeout;
  const std::string where = req.method + " http://127.0.0.1:" + std::to_string(req.port) + req.target;

  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Wrap(where, Error::FromErrno("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(req.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable once the
    // attempt has ended, well or badly, and SO_ERROR then tells which.
    if (errno != EINPROGRESS) return Wrap(where, Error::FromErrno("dial tcp", errno));
    if (auto st = WaitFor(fd.get(), POLLOUT, deadline); !st.ok()) return Wrap(where, st.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Wrap(where, Error::FromErrno("dial tcp", err));
  }

  http::request<http::string_body> msg{http::string_to_verb(req.method), req.target, 11};
  msg.set(http::field::host, "127.0.0.1:" + std::to_string(req.port));
  msg.set(http::field::user_agent, "brindlemo");
  if (!req.content_type.empty()) msg.set(http::field::content_type, req.content_type);
  msg.set(http::field::connection, "close");
  // Applied after the defaults, and set replaces a field of the same name, so the caller's Host or
  // Connection wins.
  for (const auto& [k, v] : req.headers) msg.set(k, v);
  msg.body() = req.body;
  msg.prepare_payload();
  std::ostringstream os;
  os << msg;
  std::string out = os.str();
  std::string_view rest = out;
  while (!rest.empty()) {
    if (auto st = WaitFor(fd.get(), POLLOUT, deadline); !st.ok()) return Wrap(where, st.error());
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // Readiness can be gone by the time of the call; EAGAIN simply leads back to WaitFor.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Wrap(where, Error::FromErrno("write", errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }

  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(64u << 20);
  // An answer to HEAD may state a Content-Length but has no body; without this the parser would
  // wait for bytes that never come.
  if (req.method == "HEAD") parser.skip(true);
  boost::beast::flat_buffer buf;
  while (!parser.is_done()) {
    if (auto st = WaitFor(fd.get(), POLLIN, deadline); !st.ok()) return Wrap(where, st.error());
    auto space = buf.prepare(16384);
    ssize_t n = ::recv(fd.get(), space.data(), space.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Wrap(where, Error::FromErrno("read", errno));
    }
    boost::system::error_code ec;
    if (n == 0) {
      // A listener that closes without a byte (a port probed while its
      // program stops) ends no message; the parser wants some bytes first.
      if (!parser.got_some()) return Wrap(where, Error("unexpected EOF"));
      // End of stream is a valid end for a body that carries no length. If a stated length was not
      // reached, the answer counts as cut off.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return Wrap(where, Error("unexpected EOF"));
      break;
    }
    buf.commit(static_cast<size_t>(n));
    while (buf.size() > 0 && !parser.is_done()) {
      size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      // The bytes so far end inside an element; they stay in `buf` and are parsed again together
      // with the next read.
      if (ec == http::error::need_more) break;
      if (ec) return Wrap(where, Error("malformed HTTP response: " + ec.message()));
      if (used == 0) break;
    }
  }
  auto& res = parser.get();
  utils_web::HttpResponse out_res;
  out_res.status_code = static_cast<int>(res.result_int());
  out_res.status = utils_web::StatusText(out_res.status_code);
  for (const auto& f : res) out_res.headers.emplace(std::string(f.name_string()), std::string(f.value()));
  out_res.body = std::move(res.body());
  return out_res;
}

}  // namespace brindlemo::client::localapi
