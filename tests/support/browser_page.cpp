/*
 * Runs the two sides of a browser test: a loopback HTTP server on a background thread and a
 * headless Chromium child process that loads a page. Serve accepts one connection at a time and
 * Handle reads the whole request, calls the test's handler and writes the reply, so a slow handler
 * delays the next request. The handler runs on the server's thread and must guard state it shares
 * with the test. Destroying either object waits for its thread or process to end.
 */
#include "support/browser_page.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <vector>

namespace brindlemo::testing {

using namespace std::chrono_literals;

PageServer::PageServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still zero at bind, so the kernel picks a free one and getsockname reads it back.
  // If listening fails, port_ stays 0 and no thread is started.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

PageServer::~PageServer() {
  // The flag is set before the shutdown so that the loop sees it once poll wakes. The descriptor
  // is closed only after the join, because Serve uses it until then.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void PageServer::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 200 ms limit bounds how long the loop can go without looking at stop_.
    if (::poll(&p, 1, 200) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Handle(c);
    ::close(c);
  }
}

void PageServer::Handle(int c) {
  std::string in;
  char buf[65536];
  size_t header_end = std::string::npos, body_size = 0;
  while (true) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    // The search covers everything received so far, so a blank line split between two reads is
    // still found. Once it is found, the headers are not parsed again.
    if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = in.substr(0, header_end);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto cl = lower.find("content-length:");
      // The header name with its colon is 15 characters and stoul skips the space after it, so
      // "content-length: 12" gives 12. Without the header the body size stays 0.
      if (cl != std::string::npos) body_size = std::stoul(lower.substr(cl + 15));
    }
    if (header_end != std::string::npos && in.size() >= header_end + 4 + body_size) break;
  }
  auto sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
  std::string method = in.substr(0, sp1), target = in.substr(sp1 + 1, sp2 - sp1 - 1);
  // "/report?x=1" becomes "/report"; with no question mark, find returns npos and the whole target
  // is kept.
  std::string path = target.substr(0, target.find('?'));
  std::string body = handler_(method, path, in.substr(header_end + 4, body_size));
  std::string type = path == "/" ? "text/html" : "text/plain";
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: no-store\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // One write may take only part of the reply, so the loop goes on from where it stopped.
  for (size_t at = 0; at < out.size();) {
    ssize_t n = ::write(c, out.data() + at, out.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

Chromium::Chromium(const std::string& binary, const std::string& url, const std::string& profile,
                   const std::string& log) {
  std::vector<std::string> args = {binary,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--allow-loopback-in-peer-connection",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                                   "--user-data-dir=" + profile,
                                   url};
  // argv points into the strings of args, which must not change from here on. Both are built
  // before the fork so the child has nothing to allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Parent and child both set the group, so it exists whichever of them runs first.
  if (pid_ > 0) ::setpgid(pid_, pid_);
}

Chromium::~Chromium() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // Waits up to 100 times 20 ms, about two seconds, for a normal exit. The group kill that follows
  // also reaches helpers that outlived the main process.
  for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(20ms);
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Checks without blocking. A browser that could not be executed shows up as "exit status 127", the
// code the child leaves with when execv returns.
std::string Chromium::Exited() {
  int status = 0;
  if (pid_ <= 0) return "fork failed";
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return "";
  pid_ = -1;
  return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "killed by a signal";
}

std::string TailOfFile(const std::string& path, size_t max) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // With a max of 4000, a 10000-byte file yields the bytes from offset 6000. A file that can't be
  // opened gives an empty string.
  return out.size() > max ? out.substr(out.size() - max) : out;
}

}  // namespace brindlemo::testing
