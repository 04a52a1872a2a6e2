// Interoperation with a browser: headless Chromium loads a page from a small
// HTTP endpoint of this test, whose RTCPeerConnection data channel connects
// to our WebRTC layer, offering in one row and answering in the other. Both
// sides send random bytes and the page reports SHA-256 digests of what it
// sent and received. Fails with the reason when Chromium cannot start.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "utils/files.h"
#include "webrtc/event_loop.h"
#include "webrtc/peer_harness.h"

namespace brindlemo::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::DescriptionWait;

constexpr size_t kBytesEachWay = 4 << 20;

const char* kPage = R"html(<!doctype html><meta charset="utf-8"><script>
const N = %BYTES%, CHUNK = 65536;
const mode = new URLSearchParams(location.search).get('mode');
async function post(path, body) {
  const r = await fetch(path, {method: 'POST', body});
  return r.text();
}
function gathered(pc) {
  return new Promise(ok => {
    if (pc.iceGatheringState === 'complete') return ok();
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') ok(); });
  });
}
async function hex(bytes) {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, b => b.toString(16).padStart(2, '0')).join('');
}
function run(dc) {
  dc.binaryType = 'arraybuffer';
  const sent = new Uint8Array(N);
  for (let i = 0; i < N; i += 65536) crypto.getRandomValues(sent.subarray(i, Math.min(N, i + 65536)));
  const received = new Uint8Array(N);
  let got = 0, at = 0, reported = false;
  const finish = async () => {
    if (reported || got < N || at < N) return;
    reported = true;
    await post('/result', JSON.stringify({sent: await hex(sent), received: await hex(received), got}));
  };
  dc.onmessage = e => {
    const b = new Uint8Array(e.data);
    if (got + b.length > N) { post('/result', JSON.stringify({error: 'too many bytes'})); return; }
    received.set(b, got);
    got += b.length;
    finish();
  };
  dc.bufferedAmountLowThreshold = 1 << 20;
  const pump = () => {
    while (at < N && dc.bufferedAmount < 4 << 20) {
      dc.send(sent.subarray(at, Math.min(N, at + CHUNK)));
      at = Math.min(N, at + CHUNK);
    }
    finish();
  };
  dc.onbufferedamountlow = pump;
  if (dc.readyState === 'open') pump(); else dc.onopen = pump;
}
(async () => {
  try {
    const pc = new RTCPeerConnection();
    if (mode === 'offer') {
      run(pc.createDataChannel('bt'));
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      const answer = await post('/offer', pc.localDescription.sdp);
      await pc.setRemoteDescription({type: 'answer', sdp: answer});
    } else {
      pc.ondatachannel = e => run(e.channel);
      const offer = await (await fetch('/our-offer')).text();
      await pc.setRemoteDescription({type: 'offer', sdp: offer});
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered(pc);
      await post('/answer', pc.localDescription.sdp);
    }
  } catch (e) {
    post('/result', JSON.stringify({error: String(e)}));
  }
})();
</script>)html";

// A one-thread HTTP/1.1 server on 127.0.0.1: one request per connection,
// answered by `handler` (method, path, body) -> body.
class PageServer {
 public:
  using Handler = std::function<std::string(const std::string&, const std::string&, const std::string&)>;
  explicit PageServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Handle(c);
      ::close(c);
    }
  }
  void Handle(int c) {
    std::string in;
    char buf[65536];
    size_t header_end = std::string::npos, body_size = 0;
    while (true) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = in.substr(0, header_end);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto cl = lower.find("content-length:");
        if (cl != std::string::npos) body_size = std::stoul(lower.substr(cl + 15));
      }
      if (header_end != std::string::npos && in.size() >= header_end + 4 + body_size) break;
    }
    auto sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    std::string method = in.substr(0, sp1), target = in.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target.substr(0, target.find('?'));
    std::string body = handler_(method, path, in.substr(header_end + 4, body_size));
    std::string type = path == "/" ? "text/html" : "text/plain";
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: no-store\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::write(c, out.data() + at, out.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Headless Chromium on one page, in a process group of its own so that its
// helpers end with it. Loopback-only namespaces need the two WebRTC flags.
class Chromium {
 public:
  Chromium(const std::string& binary, const std::string& url, const std::string& profile, const std::string& log) {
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
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Chromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(20ms);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, WNOHANG);
  }
  // Empty while running, else how it ended.
  std::string Exited() {
    int status = 0;
    if (pid_ <= 0) return "fork failed";
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return "";
    pid_ = -1;
    return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "killed by a signal";
  }

 private:
  pid_t pid_ = -1;
};

std::string Sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
}

TEST(WebRtcBrowser, ChromiumDataChannelExchangesBytesInBothOfferDirections) {
  auto chromium = utils::FindExecutable("chromium");
  ASSERT_TRUE(chromium.ok()) << "chromium is not installed: " << chromium.error().Text();
  auto loop = EventLoop::Start();
  ASSERT_TRUE(loop.ok()) << loop.error().Text();

  for (std::string mode : {"offer", "answer"}) {
    SCOPED_TRACE("browser makes the " + mode);
    // Our side: random bytes out, everything received kept.
    std::mutex mutex;
    std::condition_variable changed;
    std::string received, result, close_reason;
    std::string sent(kBytesEachWay, '\0');
    std::mt19937_64 rng(mode.size());
    for (auto& c : sent) c = static_cast<char>(rng());
    size_t at = 0;
    std::shared_ptr<PeerConnection> pc;

    auto pump = [&] {
      while (at < sent.size()) {
        size_t n = std::min<size_t>(64 * 1024, sent.size() - at);
        if (!pc->Send(std::string_view(sent).substr(at, n))) return;
        at += n;
      }
    };
    PeerConnectionCallbacks callbacks;
    callbacks.on_open = pump;
    callbacks.on_buffered_amount_low = pump;
    callbacks.on_message = [&](std::string_view data, bool) {
      std::lock_guard lock(mutex);
      received.append(data);
    };
    callbacks.on_close = [&](const std::string& reason) {
      {
        std::lock_guard lock(mutex);
        close_reason = reason;
      }
      changed.notify_all();
    };
    pc = (*loop)->CreatePeerConnection({}, callbacks);

    DescriptionWait our_offer;
    if (mode == "answer") pc->CreateOffer(our_offer.Callback());
    std::string page = kPage;
    page.replace(page.find("%BYTES%"), 7, std::to_string(kBytesEachWay));
    PageServer server([&](const std::string& method, const std::string& path, const std::string& body) -> std::string {
      if (path == "/") return page;
      if (path == "/our-offer") {
        auto sdp = our_offer.Get();
        return sdp.ok() ? *sdp : "";
      }
      if (path == "/offer") {
        DescriptionWait answer;
        pc->AcceptOffer(body, answer.Callback());
        auto sdp = answer.Get();
        return sdp.ok() ? *sdp : "";
      }
      if (path == "/answer") {
        auto accepted = pc->AcceptAnswer(body);
        return accepted.ok() ? "ok" : accepted.error().Text();
      }
      if (path == "/result") {
        {
          std::lock_guard lock(mutex);
          result = body;
        }
        changed.notify_all();
      }
      return "";
    });
    ASSERT_GT(server.Port(), 0);

    auto profile = std::filesystem::temp_directory_path() / ("brindlemo-chromium-" + std::to_string(::getpid()) + mode);
    std::filesystem::create_directories(profile);
    std::string log = profile.string() + ".log";
    {
      Chromium browser(*chromium, "http://127.0.0.1:" + std::to_string(server.Port()) + "/?mode=" + mode,
                       profile.string(), log);
      std::unique_lock lock(mutex);
      bool done = false;
      for (int i = 0; i < 900 && !done; ++i) {
        done = changed.wait_for(lock, 100ms, [&] { return !result.empty() && received.size() >= sent.size(); });
        if (!done && result.empty()) {
          lock.unlock();
          std::string exited = browser.Exited();
          lock.lock();
          ASSERT_EQ(exited, "") << "chromium could not run the page (" << exited << "):\n" << ReadFile(log);
        }
      }
      ASSERT_TRUE(done) << "page result: " << result << ", our side received " << received.size()
                        << " bytes, closed: " << close_reason << "\nchromium log:\n"
                        << ReadFile(log);
    }
    auto report = nlohmann::json::parse(result, nullptr, false);
    ASSERT_TRUE(report.is_object()) << result;
    ASSERT_FALSE(report.contains("error")) << result;
    EXPECT_EQ(report["got"], kBytesEachWay);
    EXPECT_EQ(report["received"], Sha256Hex(sent));
    EXPECT_EQ(report["sent"], Sha256Hex(received));
    auto stats = pc->Stats();
    EXPECT_EQ(stats["D1"]["bytesReceived"], kBytesEachWay);
    EXPECT_EQ(stats["D1"]["bytesSent"], kBytesEachWay);
    pc->Close();
    // The callbacks use this row's locals: wait for the last one.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return !close_reason.empty(); }));
    std::filesystem::remove_all(profile);
    std::filesystem::remove(log);
  }
}

}  // namespace
}  // namespace brindlemo::webrtc
