/*
 * One thread serves one connection at a time: it reads a whole request, records it, sends the next
 * answer and closes. A delayed or hanging answer therefore holds up later clients. The test's
 * thread and the server share the script, the default answer and the recorded requests under one
 * mutex. Stopping goes through an eventfd that is polled beside the sockets, so the destructor can
 * interrupt a wait and join the thread.
 */
#include "support/fixture_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace brindlemo::testing {
namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

FixtureHttpServer::FixtureHttpServer() {
  default_.Body = "{}";
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fixture server: cannot listen on 127.0.0.1");
  }
  // The bind used port 0, so the port the system chose has to be read back.
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because Serve uses both descriptors straight away.
  thread_ = std::thread([this] { Serve(); });
}

FixtureHttpServer::~FixtureHttpServer() {
  // Nothing reads the eventfd, so it stays readable and every later poll, in Handle as well as in
  // Serve, sees the stop.
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof(one));
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string FixtureHttpServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FixtureHttpServer::Enqueue(FixtureResponse r) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(r));
}

void FixtureHttpServer::SetDefault(FixtureResponse r) {
  std::lock_guard lock(mu_);
  default_ = std::move(r);
}

std::vector<FixtureRequest> FixtureHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Waits until `fd` can be read; false on stop or time-out.
bool FixtureHttpServer::WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  // The stop wins even when data is waiting. A hang-up also counts as readable, which leaves it to
  // recv to report the end.
  if (n <= 0 || (fds[1].revents & POLLIN)) return false;
  return true;
}

void FixtureHttpServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void FixtureHttpServer::Handle(int fd) {
  // Every wait for the client is bounded so a stuck test cannot hang here.
  constexpr std::chrono::milliseconds kClientWait{5000};
  std::string data;
  char buf[16384];
  size_t head_end;
  // Searches all the data again after each read, so a blank line split between two reads is still
  // found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!WaitReadable(fd, kClientWait)) return;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  FixtureRequest req;
  std::string head = data.substr(0, head_end);
  // Body bytes that came in together with the head; the 4 skips the blank line.
  std::string rest = data.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // position 4.
  size_t sp2 = request_line.rfind(' ');
  req.Method = request_line.substr(0, sp1);
  req.Target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    // Splits at the first colon, so "Host: localhost:80" keeps "localhost:80" as its value. A line
    // without a colon is skipped.
    if (colon != std::string::npos) req.Headers.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    pos = e + 2;
  }
  auto header = [&](const std::string& name) -> std::string {
    auto it = req.Headers.find(name);
    return it == req.Headers.end() ? "" : it->second;
  };
  auto read_more = [&]() -> bool {
    if (!WaitReadable(fd, kClientWait)) return false;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    rest.append(buf, static_cast<size_t>(n));
    return true;
  };
  if (Lower(header("Transfer-Encoding")) == "chunked") {
    std::string body;
    for (;;) {
      size_t e;
      while ((e = rest.find("\r\n")) == std::string::npos) {
        if (!read_more()) return;
      }
      // Parsing stops at the first character that is not a hex digit, so a chunk extension after
      // the size is ignored.
      size_t size = std::strtoul(rest.substr(0, e).c_str(), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n", e is 1 and 10
      // bytes are needed, with the data starting at 3.
      while (rest.size() < e + 2 + size + 2) {
        if (!read_more()) return;
      }
      body += rest.substr(e + 2, size);
      rest.erase(0, e + 2 + size + 2);
      if (size == 0) break;
    }
    req.Body = std::move(body);
  } else {
    // A missing header gives an empty string, which parses as 0, so the body is empty and nothing
    // more is read.
    size_t length = std::strtoul(header("Content-Length").c_str(), nullptr, 10);
    while (rest.size() < length) {
      if (!read_more()) return;
    }
    req.Body = rest.substr(0, length);
  }

  FixtureResponse resp;
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer goes out, so a client that has its response can rely on
    // Requests() holding the request.
    requests_.push_back(req);
    if (!script_.empty()) {
      resp = std::move(script_.front());
      script_.pop_front();
    } else {
      resp = default_;
    }
  }
  if (resp.Hang) {
    // Until the client hangs up (readable at end of stream) or the stop.
    while (WaitReadable(fd, std::chrono::milliseconds(60000))) {
      if (::recv(fd, buf, sizeof(buf), 0) <= 0) return;
    }
    return;
  }
  if (resp.Delay.count() > 0) {
    pollfd stop = {stop_fd_, POLLIN, 0};
    // Polling only the stop descriptor is a sleep that the destructor can cut short; in that case
    // the client gets no answer.
    if (::poll(&stop, 1, static_cast<int>(resp.Delay.count())) > 0) return;
  }
  std::string status = utils_web::StatusText(resp.Status);
  if (!resp.Reason.empty()) status = std::to_string(resp.Status) + " " + resp.Reason;
  std::string out = "HTTP/1.1 " + status + "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : resp.Headers) {
    if (Lower(k) == "content-type") has_type = true;
    out += k + ": " + v + "\r\n";
  }
  if (!has_type) out += "Content-Type: application/json\r\n";
  // The length is that of the scripted body even for HEAD, where the body itself is left out.
  // Connection: close tells the client that each connection carries one request.
  out += "Content-Length: " + std::to_string(resp.Body.size()) + "\r\nConnection: close\r\n\r\n";
  if (req.Method != "HEAD") out += resp.Body;
  WriteAll(fd, out);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace brindlemo::testing
