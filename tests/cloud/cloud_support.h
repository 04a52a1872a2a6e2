#pragma once
// Helpers of the cloud transfer tests: a log hook that keeps every line, a
// share bound to fakes and a fake clock with such a logger, piece bytes
// that tell their piece apart, and a raw TCP server that answers one
// scripted exchange and then holds a connection without reading it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/share/share_info.h"
#include "client/share/share_lifecycle.h"
#include "share/share_fakes.h"
#include "support/fake_engine.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace brindlemo::client::testing {

// Log lines with their level first ("warning cloud HTTP ...").
class CaptureHook : public brindlemo::testing::LogCapture {
 public:
  CaptureHook() : LogCapture(Prefix::kLevel) {}
};

// The byte at `offset` of piece `piece`.
inline char PieceByte(int piece, int64_t offset) { return static_cast<char>((piece * 31 + offset * 7) & 0xff); }
inline std::string PieceBytes(int piece, int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) s[static_cast<size_t>(i)] = PieceByte(piece, i);
  return s;
}

// Shares for the cloud transfers: "abc123" with a magnet link, an uploader
// token and an upload endpoint as the test asks, logging into `hook`.
class CloudShareFixture : public ShareFixture {
 protected:
  CloudShareFixture() {
    auto logger = std::make_shared<utils::Logger>(utils::Level::Trace);
    logger->SetOutput(nullptr);
    logger->AddHook(hook);
    SetShareLogger(std::move(logger));
  }

  std::shared_ptr<ShareInfo> MakeShare(const std::string& uploaderToken, const std::string& endpoint) {
    auto share = ShareFixture::MakeShare();
    share->EditFields([&](ShareFields& f) {
      f.UploaderToken = uploaderToken;
      f.MagnetLink = "magnet:?xt=urn:btih:0000000000000000000000000000000000000000";
      f.HTTPUploadEndpoint = endpoint;
    });
    return share;
  }

  std::shared_ptr<CaptureHook> hook = std::make_shared<CaptureHook>();
};

// Accepts connections on 127.0.0.1: the first `answered` ones get `answer`
// after their request head and body (by Content-Length) are read; later
// ones are held open and never read, like a store that stopped reading.
class SilentServer {
 public:
  SilentServer(int answered, std::string answer) : answered_(answered), answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (int i = 0;; ++i) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (i >= answered_) {
        held_.push_back(c);
        continue;
      }
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int answered_;
  std::string answer_;
  std::thread thread_;
  std::vector<int> held_;  // touched by the server thread only until it is joined
};

}  // namespace brindlemo::client::testing
