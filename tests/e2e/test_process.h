#pragma once
// Test support for process-level tests: a private network namespace per
// test, a temporary HOME, and a child process of the real binary whose
// output is collected while it runs.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindlemo::testing {

// The manager's executable, built with the tests.
inline const std::string kBinary = BRINDLEMO_BINARY;

// Moves the calling thread (and whatever it starts later) into a fresh
// network namespace with only loopback up, so that tests that use the fixed
// manager ports do not meet each other when run in parallel. False (and the
// test keeps the current namespace) when the system does not allow it.
bool EnterPrivateNetwork();

// A temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // The path of `sub` inside the folder.
  std::string operator/(const std::string& sub) const { return path_ + "/" + sub; }

 private:
  std::string path_;
};

// A running child process with its standard output and error collected.
class ChildProcess {
 public:
  // Starts `args` (args[0] is the program) with the current environment, DHT,
  // local discovery and WebTorrent off (DISABLE_DHT, BRINDLEMO_QUIET_ENGINE,
  // DISABLE_WEBTORRENT), plus `env` (a value of nullopt removes the variable).
  ChildProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env);
  ~ChildProcess();  // kills and reaps a child that still runs

  // The exit code once the process ended within the time-out; a process
  // killed by a signal gives 128 + the signal number.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Waits until `text` appears in standard output or error.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int sig);
  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  void Reader(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::string out_, err_;
  int open_streams_ = 2;
  std::thread out_reader_, err_reader_;
};

// Runs the binary to its end (bounded) in HOME = `home`; the exit code, or -1
// on time-out.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};
RunResult RunBinary(const std::vector<std::string>& args, const std::string& home,
                    std::map<std::string, std::optional<std::string>> env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace brindlemo::testing
