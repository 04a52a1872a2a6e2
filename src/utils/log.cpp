/*
 * Carries a log record from an Entry through its Logger to the hooks and the output, and ends the
 * process for fatal and panic records. An Entry's Emit stamps the time and hands a Record to the
 * Logger, which offers it to the hooks first, then formats and writes it. Logger settings sit
 * behind mu_, while a separate mutex guards the pointer to the process-wide logger.
 */
#include "utils/log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace brindlemo::utils {

namespace {

// Indexed by Level's number in both directions, so order and count must match the enum; a lower
// number is graver.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Before logging set-up: plain key=value lines on standard error at info.
std::shared_ptr<Logger> MakeInitialLogger() {
  auto logger = std::make_shared<Logger>(Level::Info);
  logger->SetOutput(StderrWriter());
  return logger;
}

std::mutex g_logger_mu;
// A function-local static is built on first use, so logging from another file's static initializer
// works.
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

Logger::Logger(Level level)
    : level_(level), exit_([](int code) { ExitProcess(code); }), formatter_(std::make_shared<TextFormatter>()) {}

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

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<const Formatter> Logger::GetFormatter() const {
  std::lock_guard lock(mu_);
  return formatter_;
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  report_caller_ = on;
}

void Logger::Emit(Record record) {
  std::vector<std::shared_ptr<Hook>> hooks;
  std::shared_ptr<Writer> out;
  std::shared_ptr<const Formatter> formatter;
  {
    std::lock_guard lock(mu_);
    // A record above the threshold leaves the copies empty and reaches no hook or output: at info
    // (4), debug (5) is dropped. A fatal or panic record still ends the process below.
    if (record.level <= level_) {
      hooks = hooks_;
      out = out_;
      formatter = formatter_;
    }
    record.has_caller = report_caller_;
  }
  for (auto& h : hooks) {
    if (h->Accepts(record.level)) h->Fire(record);
  }
  if (out && formatter) {
    auto written = out->Write(formatter->Format(record));
    if (!written.ok()) {
      std::string msg = "Failed to write to log, " + written.error().Text() + "\n";
      // Straight to stderr: logging this through the logger would meet the same failing writer
      // again.
      std::fwrite(msg.data(), 1, msg.size(), stderr);
    }
  }
  if (record.level == Level::Fatal) Exit(1);
  if (record.level == Level::Panic) std::abort();
}

void Logger::Flush() {
  std::vector<std::shared_ptr<Hook>> hooks;
  std::shared_ptr<Writer> out;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
    out = out_;
  }
  for (auto& h : hooks) h->Flush();
  if (out) out->Flush();
}

void Logger::Exit(int code) {
  ExitFunc exit;
  {
    std::lock_guard lock(mu_);
    exit = exit_;
  }
  // Called with mu_ released, because ExitProcess flushes the standard logger, which may be this
  // one and takes mu_ again.
  if (exit) exit(code);
}

Entry Entry::WithField(std::string key, std::string value) const {
  Entry e = *this;
  // Replaces in place: a=1 b=2 with a set to 3 gives a=3 b=2, and the original entry is unchanged.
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

void ExitProcess(int code) {
  // _Exit runs no destructors or atexit handlers, so buffered output could be lost without these
  // flushes.
  StandardLogger()->Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace brindlemo::utils
