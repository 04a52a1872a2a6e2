/*
 * Starts the Python relay, optionally inside a network namespace, and reads the address it chose
 * from the first line of its output. The constructor blocks until that line arrives, the output
 * ends or a wait times out; the destructor kills and reaps the child.
 */
#include "support/relay_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/netns.h"

namespace brindlemo::testing {

RelayStandin::RelayStandin(const std::string& host, const std::string& ns) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const std::string script = std::string(BRINDLEMO_SOURCE_DIR) + "/tools/relay-standin/relay.py";
  auto spawn = [&] {
    // Runs either on this thread or on RunInNamespace's, which is joined before pid_ is read.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, STDERR_FILENO);
      ::execlp("python3", "python3", script.c_str(), "--host", host.c_str(), "--port", "0",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  };
  // A child forked on a thread inside a namespace lives in that namespace.
  if (ns.empty()) {
    spawn();
  } else if (!RunInNamespace(ns, spawn).ok()) {
    pid_ = -1;
  }
  ::close(out[1]);
  // First line: "listening <ip>:<port>". Python start-up is bounded by the poll.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[128];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // The parent closed its write end above, so a child that exits early shows up here as end of
    // file.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const auto at = line.find("listening ");
  if (at != std::string::npos) address_ = line.substr(at + 10, line.find('\n') - at - 10);
}

RelayStandin::~RelayStandin() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace brindlemo::testing
