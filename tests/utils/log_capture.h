#pragma once
// Test helpers: a hook that keeps every record it sees, a scope that
// installs a capturing package logger, and a scope that sets or unsets one
// environment variable.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/log.h"

namespace brindlemo::utils::testing {

class CaptureHook : public Hook {
 public:
  bool Accepts(Level) const override { return true; }
  void Fire(const Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // "level: message" of every record, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(std::string(LevelName(r.level)) + ": " + r.message);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Installs a package logger at `level` that only captures; restores the
// previous one on destruction. Its exit routine records the code instead of
// ending the process.
class ScopedCaptureLogger {
 public:
  explicit ScopedCaptureLogger(Level level = Level::Trace)
      : previous_(StandardLogger()), logger_(std::make_shared<Logger>(level)), hook_(std::make_shared<CaptureHook>()) {
    logger_->AddHook(hook_);
    logger_->SetExitFunc([this](int code) { exit_code_ = code; });
    SetStandardLogger(logger_);
  }
  ~ScopedCaptureLogger() { SetStandardLogger(previous_); }
  ScopedCaptureLogger(const ScopedCaptureLogger&) = delete;
  ScopedCaptureLogger& operator=(const ScopedCaptureLogger&) = delete;

  const CaptureHook& hook() const { return *hook_; }
  std::vector<std::string> Lines() const { return hook_->Lines(); }
  std::optional<int> exit_code() const { return exit_code_; }
  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  std::shared_ptr<Logger> previous_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<CaptureHook> hook_;
  std::optional<int> exit_code_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_.c_str(), v->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brindlemo::utils::testing
