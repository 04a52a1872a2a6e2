#pragma once
// A log hook for tests that keeps every line it sees, as "message
// key=value ..." or, when made with Prefix::kLevel, "level message
// key=value ...", so a test can look for a line or make sure a secret never
// shows.
//
// Owned by the test (shared with the logger it hooks into); every method is
// safe from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log.h"

namespace brindlemo::testing {

class LogCapture : public utils::Hook {
 public:
  enum class Prefix { kNone, kLevel };
  explicit LogCapture(Prefix prefix = Prefix::kNone) : prefix_(prefix) {}

  bool Accepts(utils::Level) const override { return true; }
  void Fire(const utils::Record& r) override {
    std::string line = prefix_ == Prefix::kLevel ? std::string(utils::LevelName(r.level)) + " " : std::string();
    line += r.message;
    for (const auto& f : r.fields) line += " " + f.key + "=" + f.value;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line, each ending in a newline.
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }
  bool Contains(const std::string& text) const { return All().find(text) != std::string::npos; }
  // How many lines hold `needle`.
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  const Prefix prefix_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::string> lines_;
};

// Hooks a LogCapture into the standard logger (every level) while it
// lives, so lines logged anywhere in the process are kept; the previous
// logger comes back at its end. One at a time per process.
class ProcessLogCapture {
 public:
  explicit ProcessLogCapture(LogCapture::Prefix prefix = LogCapture::Prefix::kNone)
      : capture(std::make_shared<LogCapture>(prefix)), previous_(utils::StandardLogger()) {
    auto logger = std::make_shared<utils::Logger>(utils::Level::Trace);
    logger->AddHook(capture);
    utils::SetStandardLogger(logger);
  }
  ~ProcessLogCapture() { utils::SetStandardLogger(previous_); }
  const std::shared_ptr<LogCapture> capture;

 private:
  std::shared_ptr<utils::Logger> previous_;
};

}  // namespace brindlemo::testing
