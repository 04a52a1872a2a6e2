// Beast is used only here: its parser reads requests and its serializer
// writes answers, while the sockets are plain POSIX descriptors, so every
// blocking wait is a poll that Close can wake and that carries the header
// time limit.
#include "client/localapi/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "utils/log.h"

namespace brindlemo::client::localapi {

namespace http = boost::beast::http;

namespace {

std::string AddrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// The answer buffered in memory until the handler returns; local API answers
// are small.
using BufferedWriter = utils_web::RecordingResponseWriter;

// Writes all of `data`, looping because send may take only part of it. There is no time limit
// here: a peer that stops reading holds the task until Close shuts the socket down, which makes
// send fail and this return false.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the whole process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Turns the recorded answer into wire bytes. `version` uses Beast's numbering, where 11 is
// HTTP/1.1 and 10 is HTTP/1.0.
std::string Serialize(const BufferedWriter& w, unsigned version, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(w.status));
  for (const auto& [k, v] : w.headers) res.insert(k, v);
  res.body() = w.body;
  res.keep_alive(keep_alive);
  // Has to follow the body assignment, because it derives Content-Length from the body; on a
  // kept-alive connection the client needs that length to find the end of the answer.
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

// Used when a request could not be parsed. The position in the byte stream is then unknown, so the
// answer announces that the connection closes.
std::string PlainAnswer(int status, std::string_view text) {
  BufferedWriter w;
  w.status = status;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = std::string(text);
  return Serialize(w, 11, false);
}

}  // namespace

// Tasks and shutdown: Serve starts one accept task, which starts one task per connection. `mu_`
// guards the listener, the closed flag and the connection list, while `stop_fd_` is watched by
// every poll. Nothing joins a running task while holding `mu_`, since both kinds of task take that
// mutex themselves.
class HttpServer::Impl {
 public:
  Impl(Handler handler, Options options) : handler_(std::move(handler)), options_(options) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    (void)Close();
    // Closed only after Close has joined the tasks, because they poll this descriptor until they
    // end.
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Status Listen(const std::string& ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::FromErrno("socket", errno);
    // Lets the port be bound again while old connections from an earlier run still linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
      ::close(fd);
      return Error("listen tcp " + ip + ":" + std::to_string(port) + ": not an IPv4 address");
    }
    std::string where = "listen tcp " + ip + ":" + std::to_string(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // errno is saved first, because the close that follows may overwrite it.
      int err = errno;
      ::close(fd);
      return Error::FromErrno(where + ": bind", err);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return Error::FromErrno(where + ": listen", err);
    }
    // The member is set only after bind and listen have both succeeded, so a failed attempt leaves
    // it as it was and the caller can go on to the next port.
    std::lock_guard lock(mu_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = fd;
    return Ok();
  }

  void Serve() {
    std::lock_guard lock(mu_);
    // Does nothing without a listener, when the accept task already runs, or after Close.
    if (listen_fd_ < 0 || accept_thread_.joinable() || closed_) return;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  Status Close() {
    std::thread accept;
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ok();
      closed_ = true;
      // The counter is written once and never read back, so the descriptor stays readable and
      // wakes every present and later poll, not just one of them.
      uint64_t one = 1;
      (void)::write(stop_fd_, &one, sizeof one);
      for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
      accept = std::move(accept_thread_);
    }
    // Joined without the lock, since AcceptLoop may be waiting for `mu_`. Once it has ended no
    // connection can be added, so the list taken next is complete.
    if (accept.joinable()) accept.join();
    {
      std::lock_guard lock(mu_);
      // Splicing moves the list nodes without changing their addresses; the connection tasks still
      // hold references to their Conn.
      conns.splice(conns.end(), conns_);
      if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
      }
    }
    for (auto& c : conns) {
      // Waits for a running handler to return. The descriptor is closed after the join, so its
      // number cannot be reused while the task still works with it.
      if (c.thread.joinable()) c.thread.join();
      ::close(c.fd);
    }
    return Ok();
  }

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    // Atomic because the connection task sets it without holding `mu_`.
    std::atomic<bool> done{false};
  };

  void AcceptLoop() {
    int lfd;
    {
      std::lock_guard lock(mu_);
      lfd = listen_fd_;
    }
    for (;;) {
      pollfd fds[2] = {{lfd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        utils::Log().Errorf("ListenAndServe(): {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;  // the caller went away; keep serving
      sockaddr_in local{};
      socklen_t llen = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
      // Held until the thread object is stored, so neither ReapLocked nor Close can see a
      // half-built entry.
      std::lock_guard lock(mu_);
      ReapLocked();
      // Close may have run between the poll and this point; its shutdown pass would have missed
      // this new socket, so it is dropped here.
      if (closed_) {
        ::close(fd);
        return;
      }
      auto& c = conns_.emplace_back();
      c.fd = fd;
      c.thread = std::thread([this, &c, remote = AddrText(peer), localAddr = AddrText(local)] {
        ServeConnection(c.fd, remote, localAddr);
        ::shutdown(c.fd, SHUT_RDWR);
        // Set last: from here on ReapLocked may join the task. The shutdown before it shows the
        // peer the end at once, although the descriptor stays open until reaping or Close.
        c.done = true;
      });
    }
  }

  // Joins finished connection tasks; mu_ held.
  void ReapLocked() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done.load()) {
        it->thread.join();
        ::close(it->fd);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  enum class ReadResult { kData, kClosed, kTimeout, kStopped };

  // Waits for bytes until the deadline (none when `deadline` is null).
  ReadResult ReadSome(int fd, boost::beast::flat_buffer& buf,
                      const std::chrono::steady_clock::time_point* deadline) {
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        // The remaining time is cut to whole milliseconds, so under 1 ms counts as expired: with
        // 1.7 ms left the poll waits 1 ms, and the next round sees 0 and times out.
        if (left.count() <= 0) return ReadResult::kTimeout;
        timeout_ms = static_cast<int>(left.count());
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ReadResult::kClosed;
      }
      // Checked before the socket, so a stop wins even when request bytes are waiting.
      if (fds[1].revents) return ReadResult::kStopped;
      if (r == 0) continue;  // deadline re-checked above
      auto space = buf.prepare(16384);
      ssize_t n = ::recv(fd, space.data(), space.size(), 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return ReadResult::kClosed;
      }
      if (n == 0) return ReadResult::kClosed;
      buf.commit(static_cast<size_t>(n));
      return ReadResult::kData;
    }
  }

  void ServeConnection(int fd, const std::string& remote, const std::string& local) {
    // Lives across requests: bytes of a following request that arrived with the current one stay
    // here for the next parser.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Lets one put call go on from the header into the body instead of stopping at the header's
      // end.
      parser.eager(true);
      parser.body_limit(options_.body_limit);
      auto header_deadline = std::chrono::steady_clock::now() + options_.header_timeout;
      bool eof = false;
      while (!parser.is_done()) {
        if (buf.size() > 0) {
          boost::system::error_code ec;
          size_t used = parser.put(buf.data(), ec);
          buf.consume(used);
          // The parser only lacks input, which is no failure. If it also consumed nothing, control
          // falls through to ReadSome for more bytes.
          if (ec == http::error::need_more) ec = {};
          if (ec) {
            if (ec == http::error::body_limit) {
              SendAll(fd, PlainAnswer(413, "request body too large"));
            } else {
              SendAll(fd, PlainAnswer(400, "400 Bad Request"));
            }
            return;
          }
          if (parser.is_done()) break;
          if (used > 0) continue;
        }
        // The limit covers idle time between requests and the header lines; once the header is
        // complete the body may take as long as it likes.
        const auto* deadline = parser.is_header_done() ? nullptr : &header_deadline;
        switch (ReadSome(fd, buf, deadline)) {
          case ReadResult::kData:
            break;
          case ReadResult::kClosed:
            if (parser.is_header_done()) {
              boost::system::error_code ec;
              // A close after the header is acceptable only if the parser regards the message as
              // complete; a body cut short gives an error and the connection is dropped
              // unanswered.
              parser.put_eof(ec);
              if (!ec && parser.is_done()) break;
            }
            eof = true;
            break;
          case ReadResult::kTimeout:
          case ReadResult::kStopped:
            return;
        }
        if (eof) return;
      }

      auto& msg = parser.get();
      Request req;
      req.Method = std::string(msg.method_string());
      req.RequestURI = std::string(msg.target());
      auto q = req.RequestURI.find('?');
      // For "/prepare-progress?id=ab" the mark is at index 17, giving the path "/prepare-progress"
      // and the query "id=ab". Without a mark, substr takes the whole target.
      req.Path = req.RequestURI.substr(0, q);
      if (q != std::string::npos) req.RawQuery = req.RequestURI.substr(q + 1);
      for (const auto& f : msg) req.Header.emplace(std::string(f.name_string()), std::string(f.value()));
      req.Body = std::move(msg.body());
      req.RemoteAddr = remote;
      req.LocalAddr = local;

      BufferedWriter w;
      try {
        handler_(w, req);
      } catch (const std::exception& e) {
        utils::Log().Errorf("local API handler failed: {}", e.what());
        // Discards whatever the handler had recorded before it threw, so the client gets an empty
        // 500 and not half an answer.
        w = BufferedWriter();
        w.status = 500;
      }
      bool keep_alive = msg.keep_alive();
      {
        std::lock_guard lock(mu_);
        if (closed_) keep_alive = false;
      }
      if (!SendAll(fd, Serialize(w, msg.version(), keep_alive)) || !keep_alive) return;
    }
  }

  Handler handler_;
  Options options_;
  int stop_fd_ = -1;

  std::mutex mu_;
  // Guarded by mu_.
  int listen_fd_ = -1;
  bool closed_ = false;
  std::thread accept_thread_;
  // A list, because each connection task keeps a reference to its element while others are added
  // and erased.
  std::list<Conn> conns_;
};

HttpServer::HttpServer(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}
// Defined here, where Impl is complete, as the unique_ptr's deleter requires.
HttpServer::~HttpServer() = default;
Status HttpServer::Listen(const std::string& ip, int port) { return impl_->Listen(ip, port); }
void HttpServer::Serve() { impl_->Serve(); }
Status HttpServer::Close() { return impl_->Close(); }

}  // namespace brindlemo::client::localapi
