/*
 * Answers whether a path exists, finds the newest modification time under it, looks programs up in
 * PATH and starts them detached. Opening a path in the desktop chains these: FindExecutable yields
 * the opener's path, then SpawnDetached forks twice and execs it, while a close-on-exec pipe
 * carries the errno of a failure back. The folder walk reads a folder's names in full and closes
 * it before descending, so recursion holds no directory open.
 */
#include "utils/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "utils/log.h"

extern char** environ;

namespace brindlemo::utils {

namespace {

SystemTime MTime(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Error::FromErrno("open " + path, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Error::FromErrno("readdirent " + path, err);
  std::sort(names.begin(), names.end());
  return names;
}

// Only async-signal-safe calls between fork and exec: the process may have
// other threads holding locks.
[[noreturn]] void ChildFail(int pipe_fd, int err) {
  // An int is far below PIPE_BUF, so the parent reads the whole errno or nothing, never a part.
  ssize_t ignored = ::write(pipe_fd, &err, sizeof(err));
  (void)ignored;
  ::_exit(127);
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Result<SystemTime> GetLastModificationTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return MTime(st);

  auto names = ReadDirNames(path);
  if (!names.ok()) return names.error();
  SystemTime latest{};
  for (const auto& name : *names) {
    std::string child = path + "/" + name;
    struct stat cst;
    // lstat, unlike the stat on the path itself, does not follow links: a link to a folder counts
    // by its own time and is not entered, so a link loop cannot trap the recursion.
    if (::lstat(child.c_str(), &cst) != 0) {
      Error err = Error::FromErrno("lstat " + child, errno);
      Log().Errorf("error getting file info: {} {}", child, err.Text());
      return err;
    }
    SystemTime t;
    if (S_ISDIR(cst.st_mode)) {
      auto sub = GetLastModificationTime(child);
      if (!sub.ok()) {
        Log().Errorf("error getting last modification time: {}", sub.error().Text());
        return sub.error();
      }
      t = *sub;
    } else {
      t = MTime(cst);
    }
    latest = std::max(latest, t);
  }
  return latest;
}

Result<std::string> FindExecutable(const std::string& name) {
  auto not_found = [&] { return Error("exec: \"" + name + "\": executable file not found in $PATH"); };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return Error::FromErrno("exec: \"" + name + "\"", errno);
  }
  const char* env = std::getenv("PATH");
  std::string dirs = env ? env : "";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    // With "/a::/b" the entries are "/a", "" and "/b", so x is tried as /a/x, ./x and /b/x.
    std::string_view dir = std::string_view(dirs).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry means the current folder.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    struct stat st;
    // Folders carry execute bits too, so access alone would accept a folder of that name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return not_found();
}

Status SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is prepared before fork.
  std::vector<std::string> argv_store;
  // argv[0] is the last path component; with no slash rfind gives npos, npos + 1 wraps to 0 and
  // the whole string is kept.
  argv_store.push_back(program.substr(program.rfind('/') + 1));
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, since a later push_back could move the
  // strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Error::FromErrno("open /dev/null", errno);
  // Reports the errno of a failed fork or exec; closes unread on success
  // because both ends are close-on-exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(devnull);
    return Error::FromErrno("pipe", err);
  }

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(devnull);
    ::close(report[0]);
    ::close(report[1]);
    return Error::FromErrno("fork", err);
  }
  if (child == 0) {
    ::close(report[0]);
    pid_t grandchild = ::fork();
    if (grandchild < 0) ChildFail(report[1], errno);
    if (grandchild > 0) ::_exit(0);  // the parent reaps us now; init adopts the grandchild
    ::setsid();
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // Descriptors the program must not inherit (sockets, the database).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The signal mask and ignored signals outlive exec, so the program would otherwise start with
    // this process's blocked signals and SIGPIPE setting.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv.data(), environ);
    ChildFail(report[1], errno);
  }

  ::close(report[1]);
  ::close(devnull);
  int status = 0;
  // The intermediate child exits right after its own fork, so this wait does not last as long as
  // the program.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int child_err = 0;
  ssize_t n;
  // The parent's write end is closed by now, so the read ends with 0 bytes once exec closes the
  // last copy, or with sizeof(int) bytes holding an errno. Keeping that end open would block here
  // forever.
  while ((n = ::read(report[0], &child_err, sizeof(child_err))) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(child_err))) {
    return Error::FromErrno("exec " + program, child_err);
  }
  return Ok();
}

Status OpenFileInDefaultApp(const std::string& path) {
  auto fail = [](const Error& cause) {
    Log().Warnf("error opening file: {}", cause.Text());
    return Wrap("error opening file", cause);
  };
  auto opener = FindExecutable("xdg-open");
  if (!opener.ok()) return fail(opener.error());
  // A path starting with "-" would be read as an option.
  std::string arg = path.starts_with("-") ? "./" + path : path;
  Status started = SpawnDetached(*opener, {arg});
  if (!started.ok()) return fail(started.error());
  return Ok();
}

}  // namespace brindlemo::utils
