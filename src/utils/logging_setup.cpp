/*
 * Builds the client logger and installs it once per process. NewClientLogger fixes the level from
 * the environment, then attaches up to three hooks, each pairing a level mask with a writer and a
 * formatter. A record that passes the logger's level goes to each hook whose mask holds that
 * level, so the masks alone decide which of the file, standard error and standard output receive
 * it. InitClientLogging supplies the real console writers and guards the installation with a mutex
 * and a flag.
 */
#include "utils/logging_setup.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include "utils/progress_bar.h"
#include "utils/rotating_file.h"

namespace brindlemo::utils {
namespace {

// Sets one bit per level, at the position of its enum value: Panic to Warn are 0 to 3, giving 1 +
// 2 + 4 + 8 = 15. Accepts shifts the wanted bit down, so Info (4) on that mask yields 15 >> 4 = 0
// and is refused.
unsigned LevelMask(std::initializer_list<Level> levels) {
  unsigned mask = 0;
  for (Level l : levels) mask |= 1u << static_cast<unsigned>(l);
  return mask;
}

// Formats records of the chosen levels and writes them to a writer.
class WriterHook : public Hook {
 public:
  WriterHook(unsigned levels, std::shared_ptr<Writer> w, std::shared_ptr<const Formatter> formatter)
      : levels_(levels), w_(std::move(w)), formatter_(std::move(formatter)) {}
  bool Accepts(Level level) const override { return (levels_ >> static_cast<unsigned>(level)) & 1u; }
  void Fire(const Record& record) override {
    auto written = w_->Write(formatter_->Format(record));
    // A failed write is reported straight to stderr, because logging it could lead back into this
    // same hook. The record is not retried.
    if (!written.ok()) {
      std::string msg = "Failed to fire hook: " + written.error().Text() + "\n";
      std::fwrite(msg.data(), 1, msg.size(), stderr);
    }
  }
  void Flush() override { w_->Flush(); }

 private:
  const unsigned levels_;
  const std::shared_ptr<Writer> w_;
  const std::shared_ptr<const Formatter> formatter_;
};

std::mutex g_setup_mu;
bool g_setup_done = false;  // guarded by g_setup_mu

}  // namespace

CallerText CallerPrettyfier(const CallFrame& frame) {
  std::string_view path = frame.file;
  std::string base;
  if (path.empty()) {
    base = ".";
  } else {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) {
      base = "/";
    } else {
      auto slash = path.rfind('/');
      base = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
  }
  return CallerText{"", fmt::format("{}:{}", base, frame.line)};
}

void applyEnvLogLevel(Logger& logger) {
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") logger.SetLevel(Level::Info);
  // Read after CI so that it takes precedence: with CI "true" and LOG_LEVEL "trace" the level ends
  // at trace. A name that does not parse leaves the earlier level in place.
  const char* level = std::getenv("LOG_LEVEL");
  if (level != nullptr && *level != '\0') {
    if (auto parsed = ParseLevel(level)) logger.SetLevel(*parsed);
  }
}

std::shared_ptr<Logger> NewClientLogger(const ClientLoggingOptions& options) {
  auto logger = std::make_shared<Logger>(Level::Debug);
  applyEnvLogLevel(*logger);
  logger->SetReportCaller(options.verbose);

  if (!options.log_file_path.empty()) {
    RotatingFileOptions file;
    file.filename = options.log_file_path;
    file.max_size_bytes = options.log_file_max_bytes;
    file.max_backups = 1;
    file.compress = true;
    file.clock = options.clock;
    TextFormatterOptions plain;
    plain.time_layout = TimeLayout::kMicros;
    auto writer = std::make_shared<RotatingFile>(std::move(file));
    // The file exists from set-up on, whether or not a line reaches it.
    if (auto opened = writer->Open(); !opened.ok()) {
      // A failed open does not stop set-up: the file hook is still added below, and the console
      // hooks do not depend on it.
      std::string msg = "Failed to open log file, " + opened.error().Text() + "\n";
      std::fwrite(msg.data(), 1, msg.size(), stderr);
    }
    logger->AddHook(std::make_shared<WriterHook>(
        LevelMask({Level::Panic, Level::Fatal, Level::Error, Level::Warn, Level::Info, Level::Debug}), writer,
        std::make_shared<TextFormatter>(plain)));
  }

  // The hooks already carry the lines, so an output here would print them a second time.
  logger->SetOutput(nullptr);

  TextFormatterOptions console;
  console.force_colors = true;
  console.disable_level_truncation = true;
  // When this is set, the two time stamp options below have no effect.
  console.disable_timestamp = !options.verbose;
  console.full_timestamp = true;
  console.time_layout = TimeLayout::kMicros;
  console.caller_prettyfier = CallerPrettyfier;
  auto console_formatter = std::make_shared<TextFormatter>(console);

  // This mask and the one below share no level, so a record appears at most once on the console.
  // Without `verbose`, debug and trace match neither, and debug lines can reach only the log file.
  logger->AddHook(std::make_shared<WriterHook>(
      LevelMask({Level::Panic, Level::Fatal, Level::Error, Level::Warn}),
      std::make_shared<progressAwareWriter>(options.stderr_writer), console_formatter));
  logger->AddHook(std::make_shared<WriterHook>(
      options.verbose ? LevelMask({Level::Trace, Level::Info, Level::Debug}) : LevelMask({Level::Info}),
      std::make_shared<progressAwareWriter>(options.stdout_writer), console_formatter));

  logger->SetFormatter(console_formatter);
  return logger;
}

void InitClientLogging(bool verbose, const std::string& logFilePath) {
  // Held through the whole set-up, so a concurrent second caller waits and then finds the flag
  // set. The flag is set last, which means an exception on the way leaves set-up open to another
  // attempt.
  std::lock_guard lock(g_setup_mu);
  if (g_setup_done) return;
  ClientLoggingOptions options;
  options.verbose = verbose;
  options.log_file_path = logFilePath;
  options.stdout_writer = StdoutWriter();
  options.stderr_writer = StderrWriter();
  SetStandardLogger(NewClientLogger(options));
  g_setup_done = true;
}

}  // namespace brindlemo::utils
