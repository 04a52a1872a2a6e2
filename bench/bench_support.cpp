/*
 * Turns the command line into Options, and provides the scratch folder, test data, clock
 * arithmetic and output lines that the measurements rely on. TempDir removes its folder on a
 * normal exit, while RemoveOnInterrupt does so from a thread of its own when a signal ends the
 * program. The two hold the same path but do not know of each other, so the caller has to destroy
 * the watcher before the folder's owner.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace brindlemo::bench {

namespace fs = std::filesystem;

namespace {

// errno is cleared first because strtoll leaves it alone on success; a non-zero value then means
// out of range. Text after the digits, as in "12x", stops end short of the terminator. Empty text
// needs its own test, since end is at the terminator there too.
Result<int64_t> ParsePositive(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v <= 0) {
    return Error(fmt::format("{}: want a positive whole number, got \"{}\"", flag, text));
  }
  return static_cast<int64_t>(v);
}

}  // namespace

std::string Usage() {
  return "usage: brindlemo_bench [--size-mib N] [--workers N] [--only engine|hashing|e2ee] [--verbose]\n"
         "  --size-mib N   size of the test file in MiB (default 1024)\n"
         "  --workers N    threads for encrypted seed building (default: the builder's own)\n"
         "  --only engine  plain transfer against libtorrent used directly, and the hashing below\n"
         "  --only hashing plain hashing of the file against sha1sum, and of a folder of 20,000 small\n"
         "                 files and one large one against libtorrent's torrent creation\n"
         "  --only e2ee    encrypted seed building against AES-256-GCM+SHA-1, encrypted transfer against plain\n"
         "  --verbose      keep the program's own log lines (standard error)\n";
}

// --help does not stop the parsing, so a bad argument after it is still an error.
Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // "--size-mib=64" is split into "--size-mib" and "64", so both spellings go through the same
    // branches below.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Takes the value after "=" if there was one, even an empty one; otherwise it uses up the
    // following argument by advancing the loop's own index.
    auto next = [&]() -> Result<std::string> {
      if (has_value) return value;
      if (i + 1 >= argc) return Error(arg + ": missing value");
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--size-mib" || arg == "--workers") {
      auto text = next();
      if (!text.ok()) return text.error();
      auto n = ParsePositive(arg, *text);
      if (!n.ok()) return n.error();
      if (arg == "--size-mib") {
        o.size_mib = *n;
      } else {
        // Capped at 256 before the narrowing to int, so a huge number cannot wrap.
        o.workers = static_cast<int>(std::min<int64_t>(*n, 256));
      }
    } else if (arg == "--only") {
      auto got = next();
      if (!got.ok()) return got.error();
      const std::string& text = *got;
      if (text == "engine") {
        // Hashing stays on here, as the usage text says.
        o.run_e2ee = false;
      } else if (text == "hashing") {
        o.run_engine = false;
        o.run_e2ee = false;
      } else if (text == "e2ee") {
        o.run_engine = false;
        o.run_hashing = false;
      } else {
        return Error("--only: want engine, hashing or e2ee, got \"" + text + "\"");
      }
    } else {
      return Error("unknown argument \"" + arg + "\"");
    }
  }
  return o;
}

Result<TempDir> TempDir::Make(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return Error("finding the temporary folder: " + ec.message());
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds the
  // real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::FromErrno("mkdtemp " + tmpl, errno);
  return TempDir(tmpl);
}

// A moved-from object has an empty path, so just the last holder removes the folder. Errors are
// dropped because a destructor has nobody to report them to.
TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The signals are blocked before the thread starts, because sigwait needs them blocked and the new
// thread inherits the mask. The mask stays in place after this object is gone. The set is captured
// by value since the thread outlives this constructor.
RemoveOnInterrupt::RemoveOnInterrupt(std::string path) : path_(std::move(path)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // the owner's "stop watching"
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this, set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || sig == SIGUSR1) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    std::fprintf(stderr, "brindlemo_bench: interrupted; removed %s\n", path_.c_str());
    // Ends the process at once, without running main's destructors, which is why the folder is
    // removed just above. SIGINT (2) gives exit code 130, SIGTERM (15) gives 143.
    std::_Exit(128 + sig);
  });
}

// Wakes the watcher out of sigwait and joins it, so it cannot touch path_ after the member is
// gone.
RemoveOnInterrupt::~RemoveOnInterrupt() {
  pthread_kill(watcher_.native_handle(), SIGUSR1);
  watcher_.join();
}

Status WriteRandomFile(const std::string& path, int64_t size, uint64_t seed) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Error("creating the folder of " + path + ": " + ec.message());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  std::vector<uint64_t> block(1 << 20);  // 8 MiB
  // A xorshift generator would stay at zero for ever if it started there, so the lowest bit is
  // set. Seeds 4 and 5 therefore give the same file.
  uint64_t x = seed | 1;
  for (int64_t done = 0; done < size;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The last block is cut to what is left: 20 MiB is written as 8, 8 and 4.
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(block.size() * 8)));
    const char* p = reinterpret_cast<const char*>(block.data());
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(fd, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Saved first because close may change errno.
        int e = errno;
        ::close(fd);
        return Error::FromErrno("write " + path, e);
      }
      off += static_cast<size_t>(w);
    }
    done += static_cast<int64_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return Error::FromErrno("close " + path, errno);
  return {};
}

// Errors are ignored; a path that does not exist is fine.
void RemoveAndSync(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  ::sync();
}

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Gives 0 for a zero time, so no division by zero reaches the report. 1 GiB in 2 s is about 537.
double MBps(int64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }

void Detail(const std::string& line) {
  std::fprintf(stderr, "  %s\n", line.c_str());
  std::fflush(stderr);
}

void Ratio(const std::string& name, double ratio, const std::string& detail) {
  std::printf("%s: %.3f (%s)\n", name.c_str(), ratio, detail.c_str());
  std::fflush(stdout);
}

}  // namespace brindlemo::bench
