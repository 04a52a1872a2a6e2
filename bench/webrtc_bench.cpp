// The WebRTC benchmark: data channels between two connections of our WebRTC
// layer over loopback, each side in its own process (so each side's CPU
// time is its own). Reports MiB/s and CPU-seconds per GiB on each side for
// one channel, the total for 8 channels at once, and the process's thread
// count with 1 and with 50 open connections. One line per figure on
// standard output.
//
//   brindlemo_webrtc_bench [--size-mib N]   (default 256 per run)

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "utils/log.h"
#include "webrtc/event_loop.h"

using namespace brindlemo;
using namespace brindlemo::webrtc;

namespace {

// The shared payload and the largest single Send. The last piece of a target may be shorter.
constexpr size_t kChunk = 64 * 1024;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User and system time of the whole process so far, all threads together, so callers subtract an
  // earlier reading. 1 s + 500000 us user and 0 s + 250000 us system give 1.75.
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int ThreadCount() {
  // The kernel writes one "Threads:" line with the count after a tab, which stoi skips. Without
  // that line the result is -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Frames between the two processes: a kind letter, a connection number and
// a text, length-prefixed.
struct Frame {
  char kind = 0;
  uint32_t id = 0;
  std::string text;
};

// Keeps the four writes of one frame together, since loop callbacks and the main thread both send
// on the same socket. After the fork each process has its own copy.
std::mutex g_write_mutex;

bool WriteAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // A stream socket may take only part of the data, so the loop goes on from where the last
    // write stopped.
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    // End of stream counts as failure, even when part of the data has been read.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void SendFrame(int fd, const Frame& f) {
  std::lock_guard lock(g_write_mutex);
  // On the wire: 1 byte of kind, 4 of id, 4 of length, then the text. "268435456" in an 'R' frame
  // thus takes 9 + 9 = 18 bytes. Integers go in host order, as both ends run on one machine.
  uint32_t size = static_cast<uint32_t>(f.text.size());
  WriteAll(fd, &f.kind, 1);
  WriteAll(fd, &f.id, 4);
  WriteAll(fd, &size, 4);
  WriteAll(fd, f.text.data(), size);
}

bool ReadFrame(int fd, Frame& f) {
  uint32_t size = 0;
  if (!ReadAll(fd, &f.kind, 1) || !ReadAll(fd, &f.id, 4) || !ReadAll(fd, &size, 4)) return false;
  // A length of 0 is valid: ReadAll then returns true without touching the socket.
  f.text.resize(size);
  return ReadAll(fd, f.text.data(), size);
}

// The receiving process: answers offers, counts bytes, and reports its CPU
// time once the announced number of bytes has arrived.
int RunReceiver(int fd) {
  auto loop = EventLoop::Start();
  if (!loop.ok()) return 1;
  std::map<uint32_t, std::shared_ptr<PeerConnection>> connections;
  std::atomic<uint64_t> received{0};
  // Starts at the largest value so that nothing can be reported before the first 'R' frame sets a
  // real total.
  std::atomic<uint64_t> expected{~0ull};
  std::atomic<double> cpu_start{0};
  std::atomic<bool> reported{false};
  Frame f;
  // Also ends at end of stream, once the sending process is gone. That needs this process to have
  // closed its own copy of the sender's end after the fork.
  while (ReadFrame(fd, f)) {
    if (f.kind == 'O') {
      PeerConnectionCallbacks callbacks;
      callbacks.on_message = [&, fd](std::string_view data, bool) {
        // fetch_add returns the total before this message, hence the second data.size(). The
        // exchange lets one message per run send 'D', even if several connections cross the total
        // together.
        if (received.fetch_add(data.size()) + data.size() >= expected.load() && !reported.exchange(true))
          SendFrame(fd, {'D', 0, fmt::format("{}", CpuSeconds() - cpu_start.load())});
      };
      auto pc = (*loop)->CreatePeerConnection({}, callbacks);
      uint32_t id = f.id;
      pc->AcceptOffer(f.text, [fd, id](Result<std::string> answer) {
        // A failed answer goes back as empty text, which Connect takes as failure; without a frame
        // the sender would keep waiting.
        SendFrame(fd, {'A', id, answer.ok() ? *answer : ""});
      });
      connections[id] = pc;
    } else if (f.kind == 'R') {
      // The counters are reset before 'r' goes out, and the sender starts no payload until it has
      // read 'r', so no byte of the new run is counted against old values.
      reported = false;
      received = 0;
      cpu_start = CpuSeconds();
      expected = std::stoull(f.text);
      SendFrame(fd, {'r', 0, ""});
    } else if (f.kind == 'C') {
      for (auto& [id, pc] : connections) pc->Close();
      connections.clear();
    } else if (f.kind == 'T') {
      SendFrame(fd, {'t', 0, std::to_string(ThreadCount())});
    } else if (f.kind == 'Q') {
      break;
    }
  }
  return 0;
}

class Sender {
 public:
  Sender(EventLoop& loop, int fd) : loop_(loop), fd_(fd) {
    // A fixed seed gives the same payload bytes in every run.
    std::mt19937_64 rng(42);
    payload_.resize(kChunk);
    for (auto& c : payload_) c = static_cast<char>(rng());
  }

  // Opens `count` more connections to the receiver.
  bool Connect(int count) {
    // Connections are negotiated one at a time: the next offer waits for this answer, so the
    // answer's id need not be matched.
    for (int i = 0; i < count; ++i) {
      auto ch = std::make_shared<Channel>();
      uint32_t id = next_id_++;
      PeerConnectionCallbacks callbacks;
      // The callbacks hold ch by shared pointer, so a late event still finds its Channel after
      // CloseAll has cleared the list. Pump sends nothing here while target equals sent.
      callbacks.on_open = [this, ch] {
        Update([&] { ch->open = true; });
        Pump(*ch);
      };
      callbacks.on_buffered_amount_low = [this, ch] { Pump(*ch); };
      callbacks.on_close = [this, ch](const std::string& reason) {
        Update([&] { ch->closed = true; });
        if (!ch->closing) std::fprintf(stderr, "connection closed: %s\n", reason.c_str());
      };
      ch->pc = loop_.CreatePeerConnection({}, callbacks);
      ch->pc->CreateOffer([this, id](Result<std::string> offer) {
        if (offer.ok()) SendFrame(fd_, {'O', id, *offer});
      });
      Frame answer;
      if (!ReadFrame(fd_, answer) || answer.kind != 'A' || answer.text.empty()) return false;
      if (!ch->pc->AcceptAnswer(answer.text).ok()) return false;
      channels_.push_back(ch);
    }
    // Waits for every channel in the list, earlier ones too: Connect(49) after Connect(1) returns
    // true only with 50 open.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (auto& ch : channels_)
        if (!ch->open) return false;
      return true;
    });
  }

  // Sends `per_channel` bytes on each open channel at once; returns seconds,
  // this side's CPU seconds and the receiver's.
  struct Run {
    double seconds, cpu_sender, cpu_receiver;
  };
  Result<Run> Transfer(uint64_t per_channel) {
    // Announces the sum over the channels, since the receiver counts bytes without telling
    // channels apart: 8 channels of 64 MiB give 536870912.
    SendFrame(fd_, {'R', 0, std::to_string(per_channel * channels_.size())});
    Frame f;
    if (!ReadFrame(fd_, f) || f.kind != 'r') return Error("receiver did not get ready");
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (auto& ch : channels_) {
      {
        std::lock_guard lock(ch->pump_mutex);
        // The target is cumulative, so a further transfer on the same channel sends per_channel
        // bytes more. The lock is needed because a buffer callback may be in Pump already.
        ch->target = ch->sent + per_channel;
      }
      loop_.Post([this, ch] { Pump(*ch); });
    }
    if (!ReadFrame(fd_, f) || f.kind != 'D') return Error("receiver did not report");
    // The clock stops when 'D' arrives, so the time covers delivery to the receiver and not just
    // queuing here.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return Run{seconds, CpuSeconds() - cpu0, std::stod(f.text)};
  }

  void CloseAll() {
    for (auto& ch : channels_) {
      // Set before Close, so that on_close finds it and prints no message.
      ch->closing = true;
      ch->pc->Close();
    }
    channels_.clear();
    SendFrame(fd_, {'C', 0, ""});
  }

  int ReceiverThreads() {
    SendFrame(fd_, {'T', 0, ""});
    Frame f;
    return ReadFrame(fd_, f) ? std::stoi(f.text) : -1;
  }

 private:
  struct Channel {
    std::shared_ptr<PeerConnection> pc;
    // Written through Update and read by Connect under mutex_.
    bool open = false, closed = false;
    std::atomic<bool> closing{false};  // closed on purpose: no complaint
    std::mutex pump_mutex;
    uint64_t sent = 0, target = 0;  // guarded by pump_mutex
  };

  template <class F>
  void Update(F f) {
    {
      // Changing the flag under the mutex keeps Connect from missing the wake-up between its check
      // and its sleep.
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }

  // Any thread: the channel's own loop thread when SCTP has room again,
  // the first loop thread to start a transfer.
  void Pump(Channel& ch) {
    std::lock_guard lock(ch.pump_mutex);
    while (ch.sent < ch.target) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, ch.target - ch.sent));
      // A refused chunk is not counted in sent, so the next on_buffered_amount_low offers it
      // again. A target of 150000 goes out as 65536, 65536 and 18928 bytes.
      if (!ch.pc->Send(std::string_view(payload_.data(), n))) return;
      ch.sent += n;
    }
  }

  EventLoop& loop_;
  int fd_;
  std::string payload_;
  // Keeps counting after CloseAll, so an id is not reused in the receiver's map.
  uint32_t next_id_ = 1;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "brindlemo_webrtc_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 256;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size-mib") == 0 && i + 1 < argc) size_mib = std::stoull(argv[++i]);
    else return Fail("usage: brindlemo_webrtc_bench [--size-mib N]");
  }
  utils::StandardLogger()->SetLevel(utils::Level::Warn);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return Fail("socketpair failed");
  // Forks before an event loop exists, because fork copies only the calling thread; each process
  // then starts its own loop.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::_exit(RunReceiver(fds[1]));
  }
  ::close(fds[1]);
  int fd = fds[0];
  int status = 0;
  {
    auto loop = EventLoop::Start();
    if (!loop.ok()) return Fail(loop.error().Text());
    Sender sender(**loop, fd);
    const uint64_t bytes = size_mib << 20;
    // For the default 256 MiB, bytes is 268435456 and gib is 0.25.
    const double gib = static_cast<double>(bytes) / (1ull << 30);

    if (!sender.Connect(1)) return Fail("one channel did not open");
    auto one = sender.Transfer(bytes);
    if (!one.ok()) return Fail(one.error().Text());
    double one_rate = size_mib / one->seconds;
    std::printf("one channel: %.1f MiB/s (target >= 60); CPU-s per GiB: sender %.2f, receiver %.2f\n", one_rate,
                one->cpu_sender / gib, one->cpu_receiver / gib);
    sender.CloseAll();

    if (!sender.Connect(8)) return Fail("8 channels did not open");
    // A quarter of the size on each of 8 channels makes twice the size in total (64 MiB each, 512
    // MiB for 256), hence the factors of 2 below.
    auto eight = sender.Transfer(bytes / 4);
    if (!eight.ok()) return Fail(eight.error().Text());
    double eight_rate = 2.0 * size_mib / eight->seconds;
    std::printf("8 channels at once: %.1f MiB/s in total, %.2fx one channel (target >= 1.5x); CPU-s per GiB: "
                "sender %.2f, receiver %.2f\n",
                eight_rate, eight_rate / one_rate, eight->cpu_sender / (2 * gib), eight->cpu_receiver / (2 * gib));
    sender.CloseAll();

    if (!sender.Connect(1)) return Fail("one connection did not open");
    int threads_one = ThreadCount(), receiver_one = sender.ReceiverThreads();
    if (!sender.Connect(49)) return Fail("50 connections did not open");
    int threads_fifty = ThreadCount(), receiver_fifty = sender.ReceiverThreads();
    std::printf("threads with 1 / 50 open connections: sender %d / %d, receiver %d / %d (target: equal)\n",
                threads_one, threads_fifty, receiver_one, receiver_fifty);
    std::fflush(stdout);
    sender.CloseAll();
    // Ends the receiver's loop so that the wait for the child can return.
    SendFrame(fd, {'Q', 0, ""});
  }
  ::waitpid(child, &status, 0);
  return 0;
}
