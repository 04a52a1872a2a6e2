#pragma once
// Shared pieces of the benchmark program: its command line, a temporary
// folder removed on exit, incompressible test files, timing and the report
// lines. Used only by the benchmark program's main thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "utils/result.h"

namespace brindlemo::bench {

struct Options {
  int64_t size_mib = 1024;
  // Threads for encrypted seed building; 0: the builder's own default.
  int workers = 0;
  bool run_engine = true;   // plain transfer against libtorrent
  bool run_hashing = true;  // plain hashing against sha1sum and libtorrent's torrent creation
  bool run_e2ee = true;    // seed building against AES-GCM+SHA-1, encrypted transfer against plain
  bool verbose = false;  // keep the program's own log lines
  bool help = false;

  int64_t SizeBytes() const { return size_mib * 1024 * 1024; }
};

// Parses "--size-mib N", "--workers N", "--only engine|hashing|e2ee", "--verbose", "--help".
Result<Options> ParseOptions(int argc, char** argv);
std::string Usage();

// A fresh folder below the system's temporary folder (TMPDIR), removed with
// everything in it when this object goes.
class TempDir {
 public:
  static Result<TempDir> Make(const std::string& prefix);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& sub) const { return path_ + "/" + sub; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes a folder when the program is interrupted (SIGINT, SIGTERM) and
// ends it. Made on the main thread before any other thread starts, so every
// later thread leaves those signals to it; its thread ends with the object.
class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(std::string path);
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
  std::string path_;
  std::thread watcher_;
};

// Writes `size` pseudo-random (incompressible) bytes to `path`.
Status WriteRandomFile(const std::string& path, int64_t size, uint64_t seed);

// Removes a path and everything below it, then flushes the file system so
// dirty pages of one run do not slow the next.
void RemoveAndSync(const std::string& path);

using SteadyClock = std::chrono::steady_clock;
double SecondsSince(SteadyClock::time_point start);

// Decimal megabytes per second.
double MBps(int64_t bytes, double seconds);

// A progress or detail line (standard error, so standard output holds only
// the ratio lines).
void Detail(const std::string& line);
// One result line on standard output: "<name>: <ratio> (<detail>)".
void Ratio(const std::string& name, double ratio, const std::string& detail);

}  // namespace brindlemo::bench
