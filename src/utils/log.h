#pragma once
// The process-wide leveled logger with named fields.
//
// A Logger has a level, hooks (where records go) and an exit routine. The
// package logger can be replaced once by logging set-up; an Entry derived
// earlier stays bound to the Logger it came from, so lines derived before
// set-up keep going to standard error at info and never to the log file.
//
// A record passes the logger's level first, then goes to every hook that
// accepts its level, then to the logger's own output (if any) through the
// logger's formatter. Fatal records then run the exit routine with code 1.
//
// Usage:
//   auto log = utils::Log().WithField("share", id);
//   log.Infof("Manager started on port {}", port);
//   log.WithError(err).Warn("could not save share");
//
// Safe from any thread.

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/log_text_formatter.h"
#include "utils/result.h"
#include "utils/writer.h"

namespace brindlemo::utils {

enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Parses a level name in any letter case ("warn" and "warning" both work).
std::optional<Level> ParseLevel(std::string_view name);

struct Field {
  std::string key;
  std::string value;
};

struct Record {
  Level level;
  SystemTime time;
  std::string message;
  std::vector<Field> fields;  // in the order they were added
  std::source_location caller;
  // Whether lines show the caller (the logger reports callers).
  bool has_caller = false;
};

// Where records go. Fire runs on the logging thread, under no logger lock.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Accepts(Level level) const = 0;
  virtual void Fire(const Record& record) = 0;
  // Hands buffered lines to the operating system (before the process ends).
  virtual void Flush() {}
};

class Logger {
 public:
  using ExitFunc = std::function<void(int)>;
  explicit Logger(Level level);

  void SetLevel(Level level);
  Level GetLevel() const;
  bool Enabled(Level level) const { return level <= GetLevel(); }
  void AddHook(std::shared_ptr<Hook> hook);
  void SetExitFunc(ExitFunc f);
  // The logger's own output; null sends it nowhere (lines leave only
  // through hooks).
  void SetOutput(std::shared_ptr<Writer> out);
  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> GetFormatter() const;
  // Whether records carry the place of the log call.
  void SetReportCaller(bool on);

  // Sends the record to every hook that accepts its level (after the level
  // filter), then to the output, then, for fatal records, runs the exit
  // routine with code 1 (also when the level filtered the record out).
  void Emit(Record record);
  // Flushes every hook and the output.
  void Flush();
  // Runs the exit routine.
  void Exit(int code);

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  Level level_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  ExitFunc exit_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<const Formatter> formatter_;
  bool report_caller_ = false;
};

// A format string that also records where the log call was made.
template <class... Args>
struct LogFormat {
  template <class S>
  consteval LogFormat(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : fmt(s), caller(loc) {}
  fmt::format_string<Args...> fmt;
  std::source_location caller;
};

struct LogText {
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  LogText(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), caller(loc) {}
  std::string_view text;
  std::source_location caller;
};

// A logger together with fields. Cheap to copy.
class Entry {
 public:
  explicit Entry(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  Entry WithField(std::string key, std::string value) const;
  template <class V>
  Entry WithField(std::string key, const V& value) const {
    return WithField(std::move(key), fmt::format("{}", value));
  }
  Entry WithError(const Error& err) const { return WithField("error", err.Text()); }
  const std::shared_ptr<Logger>& GetLogger() const { return logger_; }
  const std::vector<Field>& Fields() const { return fields_; }
  bool Enabled(Level level) const { return logger_->Enabled(level); }

  void Log(Level level, LogText msg) const { Emit(level, std::string(msg.text), msg.caller); }
  void Panic(LogText msg) const { Log(Level::Panic, msg); }
  void Fatal(LogText msg) const { Log(Level::Fatal, msg); }
  void Error(LogText msg) const { Log(Level::Error, msg); }
  void Warn(LogText msg) const { Log(Level::Warn, msg); }
  void Info(LogText msg) const { Log(Level::Info, msg); }
  void Debug(LogText msg) const { Log(Level::Debug, msg); }
  void Trace(LogText msg) const { Log(Level::Trace, msg); }

#define BR_LOGF(Name, Lvl)                                                               \
  template <class... Args>                                                               \
  void Name(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) const {          \
    if (!Enabled(Level::Lvl) && Level::Lvl > Level::Fatal) return;                      \
    Emit(Level::Lvl, fmt::format(f.fmt, std::forward<Args>(args)...), f.caller);         \
  }
  BR_LOGF(Panicf, Panic)
  BR_LOGF(Fatalf, Fatal)
  BR_LOGF(Errorf, Error)
  BR_LOGF(Warnf, Warn)
  BR_LOGF(Infof, Info)
  BR_LOGF(Debugf, Debug)
  BR_LOGF(Tracef, Trace)
#undef BR_LOGF

 private:
  void Emit(Level level, std::string message, const std::source_location& caller) const;
  std::shared_ptr<Logger> logger_;
  std::vector<Field> fields_;
};

// The current package logger (the initial one until logging set-up replaces it).
std::shared_ptr<Logger> StandardLogger();
// Replaces the package logger; entries derived before keep the old one.
void SetStandardLogger(std::shared_ptr<Logger> logger);
// An entry without fields on the current package logger.
inline Entry Log() { return Entry(StandardLogger()); }

// Flushes standard output, standard error and the package logger's hooks
// (the log file) and ends the process at once with `code`, without running
// static destructors under live threads.
[[noreturn]] void ExitProcess(int code);

}  // namespace brindlemo::utils
