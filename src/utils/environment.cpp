/*
 * Chooses the service deployment by name and works out the folders the program uses. The folders
 * start from GetHomeDir, are joined and cleaned by JoinSlashPath, and are kept in one static value
 * that the accessors return by reference. Environments, in contrast, are built anew on each call.
 */
#include "utils/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "utils/log.h"

#ifndef BRINDLEMO_LIVE_SERVER_URL
#error "BRINDLEMO_LIVE_SERVER_URL must be set by the build"
#endif
#ifndef BRINDLEMO_TEST_SERVER_URL
#error "BRINDLEMO_TEST_SERVER_URL must be set by the build"
#endif
#ifndef BRINDLEMO_DOCKER_SERVER_URL
#error "BRINDLEMO_DOCKER_SERVER_URL must be set by the build"
#endif

namespace brindlemo::utils {
namespace {

// Port of the service on a developer's machine.
constexpr int kLocalServerPort = 8000;

struct DataPaths {
  std::string home;
  std::string data;
  std::string torrents;
  std::string log_file;
  std::string downloads;
};

// The function-local static is built on first use, so even a call from another file's static
// initializer gets finished paths.
const DataPaths& Paths() {
  static const DataPaths paths = [] {
    DataPaths p;
    p.home = GetHomeDir();
    p.data = JoinSlashPath({p.home, ".brindlemo"});
    p.torrents = JoinSlashPath({p.data, "torrents"});
    p.log_file = JoinSlashPath({p.data, "brindlemo.log"});
    p.downloads = JoinSlashPath({p.home, "Downloads"});
    return p;
  }();
  return paths;
}

// The paths are fixed when the program starts, before any thread could
// change HOME; a warning about the home folder goes to the initial logger.
[[maybe_unused]] const bool kPathsComputedAtStart = (Paths(), true);

}  // namespace

std::string Environment::PieceCompletionDir(const std::string& base) const {
  if (Name == "live") return base;
  return JoinSlashPath({base, "piece-completion-" + Name});
}

Environment DockerEnvironment() {
  const char* www = std::getenv("WWW_SERVER");
  return Environment{"docker", www != nullptr ? www : BRINDLEMO_DOCKER_SERVER_URL, "docker.db"};
}

bool ServiceIsLocal(const Environment& env) {
  return env.Name == "local" || env.Name == "docker" || env.Name == "unittest";
}

Environment GetEnvironment(std::string_view name) {
  Environment env;
  if (name == "test") {
    env = Environment{"test", BRINDLEMO_TEST_SERVER_URL, "test.db"};
  } else if (name == "local") {
    env = Environment{"local", "http://127.0.0.1:8000", "local.db"};
  } else if (name == "docker") {
    env = DockerEnvironment();
  } else if (name == "unittest") {
    env = Environment{"unittest", fmt::format("http://127.0.0.1:{}", kLocalServerPort), "unittest.db"};
  } else {
    // An unknown name lands here too, and Name then reads "live" rather than the text passed in.
    env = Environment{"live", BRINDLEMO_LIVE_SERVER_URL, "brindlemo.db"};
  }
  Log().Debugf("Using environment: {}. Server: {}", env.Name, env.ServerUrl);
  return env;
}

std::string GetHomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // Returns its error code directly. A user without an entry gives 0 with found left null, so the
  // two cases get different messages. The strings in pw point into buf and are copied into the
  // result before buf goes away.
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') return found->pw_dir;
  Error err = rc != 0 ? Error::FromErrno("user: Current", rc)
                      : Error(fmt::format("user: Current: no home folder for uid {}", getuid()));
  Log().Warn(err.Text());
  return "/root";
}

const std::string& HomeDir() { return Paths().home; }
const std::string& AppDataDir() { return Paths().data; }
const std::string& TorrentsDir() { return Paths().torrents; }
const std::string& LogFilePath() { return Paths().log_file; }
const std::string& DefaultDownloadDir() { return Paths().downloads; }

// Splits at each slash and uses parts as a stack of views into path, so ".." can drop the name
// before it.
std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." that has no name to drop is kept in a relative path and discarded at the root:
      // "../a/../../b" gives "../../b", while "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Reached when a relative path cancels out, such as "a/.."; a rooted one still holds "/".
  if (out.empty()) return ".";
  return out;
}

std::string JoinSlashPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    // Skipping empties keeps a leading "" from making the result rooted: {"", "a"} gives "a". A
    // later element with a leading slash does not restart the path: {"a", "/b"} gives "a/b".
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanSlashPath(joined);
}

}  // namespace brindlemo::utils
