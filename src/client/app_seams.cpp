#include "client/app_seams.h"

#include "utils/text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace brindlemo::client {

Environment GetEnvironment(const std::string& name) {
  Environment env;
  if (name == "test") {
    env = {"test", BRINDLEMO_TEST_SERVER_URL, "test.db"};
  } else if (name == "local") {
    env = {"local", "http://127.0.0.1:8000", "local.db"};
  } else if (name == "docker") {
    const char* www = std::getenv("WWW_SERVER");
    env = {"docker", www ? www : BRINDLEMO_DOCKER_SERVER_URL, "docker.db"};
  } else if (name == "unittest") {
    env = {"unittest", fmt::format("http://127.0.0.1:{}", 8000), "unittest.db"};
  } else {
    env = {"live", BRINDLEMO_LIVE_SERVER_URL, "brindlemo.db"};
  }
  utils::Log().Debugf("Using environment: {}. Server: {}", env.Name, env.ServerUrl);
  return env;
}

DataPaths GetDataPaths() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    home = "/root";
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  DataPaths p;
  p.Home = home;
  p.DataDir = home + "/.brindlemo";
  p.TorrentsDir = p.DataDir + "/torrents";
  p.LogFile = p.DataDir + "/brindlemo.log";
  p.DownloadDir = home + "/Downloads";
  return p;
}

namespace {

// Console and file output of the process logger until the real logging
// set-up is wired in: the same streams per level, plain key=value text.
class StreamHook : public utils::Hook {
 public:
  StreamHook(std::FILE* out, utils::Level lowest, utils::Level highest)
      : out_(out), lowest_(lowest), highest_(highest) {}
  bool Accepts(utils::Level level) const override { return level >= lowest_ && level <= highest_; }
  void Fire(const utils::Record& r) override {
    std::string line = fmt::format("level={} msg={}", utils::LevelName(r.level), r.message);
    for (const auto& f : r.fields) line += fmt::format(" {}={}", f.key, f.value);
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::mutex mu_;
  std::FILE* out_;
  utils::Level lowest_, highest_;
};

std::atomic<bool> g_logging_set_up{false};

}  // namespace

void InitClientLogging(bool verbose, const std::string& logFile) {
  if (g_logging_set_up.exchange(true)) return;
  auto logger = std::make_shared<utils::Logger>(utils::Level::Debug);
  if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") logger->SetLevel(utils::Level::Info);
  if (const char* lvl = std::getenv("LOG_LEVEL"); lvl && *lvl) {
    if (auto l = utils::ParseLevel(lvl)) logger->SetLevel(*l);
  }
  logger->AddHook(std::make_shared<StreamHook>(stderr, utils::Level::Panic, utils::Level::Warn));
  logger->AddHook(std::make_shared<StreamHook>(stdout, utils::Level::Info,
                                               verbose ? utils::Level::Trace : utils::Level::Info));
  if (!logFile.empty()) {
    if (std::FILE* f = std::fopen(logFile.c_str(), "a")) {
      logger->AddHook(std::make_shared<StreamHook>(f, utils::Level::Panic, utils::Level::Debug));
    }
  }
  utils::SetStandardLogger(logger);
  utils::Log().Debug("logging set-up is a stand-in: plain text, no rotation");
}

void FailOnError(const Status& status, std::string_view context) {
  if (status.ok()) return;
  utils::Log().Fatalf("{}: {}", context, status.error().Text());
  // The fatal level ends the process; this is only reached when a test
  // replaced the exit routine.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

bool DefaultEnvBool(const char* name, bool def) {
  const char* v = std::getenv(name);
  if (!v) return def;
  std::string_view s(v);
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  utils::Log().Warnf("Could not parse {} as bool: {}", name,
                     fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(s)));
  return def;
}

std::string UserNameOfUid(uint32_t uid) {
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_name) {
    return result->pw_name;
  }
  return std::to_string(uid);
}

std::string GetUserName() {
  passwd pw{};
  passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_name) {
    return result->pw_name;
  }
  utils::Log().Warnf("could not get current user: {}", "user lookup failed");
  return "unknown";
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool IsURL(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 1);
  return !rest.empty() && rest.front() == '/';
}

std::string RandomString(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  while (out.size() < n) {
    std::vector<unsigned char> bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) continue;
    for (unsigned char b : bytes) {
      if (b >= 248) continue;
      out += kAlphabet[b % 62];
      if (out.size() == n) break;
    }
  }
  return out;
}

namespace {

class StandInDatabase : public AppDatabase {
 public:
  StandInDatabase(const utils::Entry& log, std::string path) : path_(std::move(path)) {
    log.Debugf("database handler not wired in yet: settings live in memory only ({})", path_);
  }
  Status InitDB() override { return Ok(); }
  std::string GetSetting(const std::string& name, const std::string& def) override {
    std::lock_guard lock(mu_);
    auto it = settings_.find(name);
    return it == settings_.end() ? def : it->second;
  }
  Status SetSetting(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu_);
    settings_[name] = value;
    return Ok();
  }
  std::vector<std::string> RecordedShareIds() override { return {}; }
  Status Close() override { return Ok(); }

 private:
  std::string path_;
  std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::string> settings_;
};

class StandInEngine : public EngineClient {
 public:
  StandInEngine(const utils::Entry& log, const std::string& peerId) {
    log.Debugf("engine client not wired in yet: no torrents, not listening (peer id {})", peerId);
  }
  int ListenPort() const override { return 0; }
  std::shared_ptr<EngineTorrent> FindTorrent(const std::array<uint8_t, 20>&) const override { return nullptr; }
  std::vector<std::shared_ptr<EngineTorrent>> Torrents() const override { return {}; }
  Status Close() override { return Ok(); }
};

class StandInService : public ServiceClient {
 public:
  explicit StandInService(const utils::Entry& log) {
    log.Debug("service client not wired in yet: no requests to the service");
  }
};

class StandInRelay : public RelayClient {
 public:
  explicit StandInRelay(const utils::Entry& log) {
    log.Debug("UDP forwarding client not wired in yet: no relay");
  }
  void Stop() override {}
};

}  // namespace

std::unique_ptr<AppDatabase> NewStandInDatabase(const utils::Entry& log, const std::string& path) {
  return std::make_unique<StandInDatabase>(log, path);
}
std::unique_ptr<EngineClient> NewStandInEngine(const utils::Entry& log, const std::string& peerId) {
  return std::make_unique<StandInEngine>(log, peerId);
}
std::unique_ptr<ServiceClient> NewStandInService(const utils::Entry& log) {
  return std::make_unique<StandInService>(log);
}
std::unique_ptr<RelayClient> NewStandInRelay(const utils::Entry& log) {
  return std::make_unique<StandInRelay>(log);
}

}  // namespace brindlemo::client
