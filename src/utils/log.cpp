#include "utils/log.h"

#include <cstdio>
#include <cstdlib>

namespace brindlemo::utils {

namespace {

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// The initial logger's only output: plain text lines on standard error.
class StderrTextHook : public Hook {
 public:
  bool Accepts(Level) const override { return true; }
  void Fire(const Record& r) override {
    std::string line = fmt::format("level={} msg={}", LevelName(r.level), r.message);
    for (const auto& f : r.fields) line += fmt::format(" {}={}", f.key, f.value);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::shared_ptr<Logger> MakeInitialLogger() {
  auto logger = std::make_shared<Logger>(Level::Info);
  logger->AddHook(std::make_shared<StderrTextHook>());
  return logger;
}

std::mutex g_logger_mu;
std::shared_ptr<Logger>& CurrentLogger() {
  static std::shared_ptr<Logger> logger = MakeInitialLogger();
  return logger;
}

}  // namespace

std::string_view LevelName(Level level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "warn") return Level::Warn;
  for (int i = 0; i < 7; ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

Logger::Logger(Level level) : level_(level), exit_([](int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}) {}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

Level Logger::GetLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::SetExitFunc(ExitFunc f) {
  std::lock_guard lock(mu_);
  exit_ = std::move(f);
}

void Logger::Emit(Record record) {
  std::vector<std::shared_ptr<Hook>> hooks;
  ExitFunc exit;
  {
    std::lock_guard lock(mu_);
    if (record.level > level_) return;
    hooks = hooks_;
    exit = exit_;
  }
  for (auto& h : hooks) {
    if (h->Accepts(record.level)) h->Fire(record);
  }
  if (record.level == Level::Fatal && exit) exit(1);
  if (record.level == Level::Panic) std::abort();
}

Entry Entry::WithField(std::string key, std::string value) const {
  Entry e = *this;
  for (auto& f : e.fields_) {
    if (f.key == key) {
      f.value = std::move(value);
      return e;
    }
  }
  e.fields_.push_back({std::move(key), std::move(value)});
  return e;
}

void Entry::Emit(Level level, std::string message, const std::source_location& caller) const {
  logger_->Emit(Record{level, std::chrono::system_clock::now(), std::move(message), fields_, caller});
}

std::shared_ptr<Logger> StandardLogger() {
  std::lock_guard lock(g_logger_mu);
  return CurrentLogger();
}

void SetStandardLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_logger_mu);
  CurrentLogger() = std::move(logger);
}

}  // namespace brindlemo::utils
