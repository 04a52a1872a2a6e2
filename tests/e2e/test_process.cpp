/*
 * Starts programs as child processes, gathers what they print while they run, and reports how they
 * ended. The constructor settles the environment, forks, and starts one reader thread per output
 * pipe; both threads append under one mutex and wake waiters through a shared condition variable.
 * WaitForOutput waits on the gathered text, while WaitExit polls for the end of the process, keeps
 * its code and gives the readers time to drain. RunBinary joins these steps for a program that is
 * run to its end.
 */
#include "e2e/test_process.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace brindlemo::testing {

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // The socket is just a handle for the ioctl calls. It belongs to the namespace it was created
  // in, so it has to come after unshare.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the X characters in place, so path_ is taken from tmpl
  // afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "brindlemo-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ChildProcess::ChildProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Managers started by tests keep their engine on loopback and quiet, and
  // WebTorrent off unless the test's `env` turns it on.
  merged["DISABLE_DHT"] = "true";
  merged["BRINDLEMO_QUIET_ENGINE"] = "true";
  merged["DISABLE_WEBTORRENT"] = "true";
  // Applied last, so a test's values win over the inherited ones and the defaults above: nullopt
  // for BRINDLEMO_QUIET_ENGINE takes that default out again.
  for (auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  // envp and argv point into these strings, so env_strings must be complete before the first
  // data() call. Building it all before the fork leaves the child with plain system calls, as
  // other threads may hold locks at that moment.
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children, which would otherwise hold a
  // write end open and delay end of file. The dup2 copies at 1 and 2 do not carry the flag and
  // survive execve.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_reader_ = std::thread([this, fd = out[0]] { Reader(fd, &out_); });
  err_reader_ = std::thread([this, fd = err[0]] { Reader(fd, &err_); });
}

ChildProcess::~ChildProcess() {
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(5));
  }
  // The readers use this object's mutex and strings, so they must end before the members are
  // destroyed.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::Reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // Counted down after the last append, so open_streams_ == 0 means that both strings are
  // complete.
  --open_streams_;
  cv_.notify_all();
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so later calls answer from the stored code.
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The output is complete once both pipes reached their end.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return open_streams_ == 0; });
      return exit_code_;
    }
    // Checked after the poll, so a time-out of zero still looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // waitpid has no time-out; a short pause between polls of a child that
    // is expected to end soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait also ends when both pipes close, so that a child that died early does not use up the
  // whole time-out; the text is therefore searched once more for the result.
  return cv_.wait_for(lock, timeout, [&] {
    return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos || open_streams_ == 0;
  }) && (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos);
}

void ChildProcess::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (!exit_code_) ::kill(pid_, sig);
}

std::string ChildProcess::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

RunResult RunBinary(const std::vector<std::string>& args, const std::string& home,
                    std::map<std::string, std::optional<std::string>> env, std::chrono::milliseconds timeout) {
  env["HOME"] = home;
  ChildProcess p(args, env);
  RunResult r;
  auto code = p.WaitExit(timeout);
  // On a time-out the code is -1, the output is what has arrived so far, and p's destructor kills
  // the child on return.
  r.code = code.value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace brindlemo::testing
