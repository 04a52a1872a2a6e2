#pragma once
// Test helper: swaps the process logger for one at debug level that keeps
// every line in memory, and puts the old one back when it goes away.

#include <mutex>
#include <string>
#include <vector>

#include "utils/log.h"

namespace brindlemo::test_support {

class CapturedLog {
 public:
  struct Line {
    utils::Level level;
    std::string message;
  };

  CapturedLog() : previous_(utils::StandardLogger()) {
    auto logger = std::make_shared<utils::Logger>(utils::Level::Trace);
    logger->AddHook(hook_);
    utils::SetStandardLogger(logger);
  }
  ~CapturedLog() { utils::SetStandardLogger(previous_); }

  std::vector<Line> Lines() const { return hook_->Lines(); }
  // Messages of the given level, in order.
  std::vector<std::string> At(utils::Level level) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  // Every message joined, for "never appears" checks.
  std::string All() const {
    std::string out;
    for (auto& l : Lines()) out += l.message + "\n";
    return out;
  }

 private:
  class Hook : public utils::Hook {
   public:
    bool Accepts(utils::Level) const override { return true; }
    void Fire(const utils::Record& r) override {
      std::lock_guard lock(mu_);
      lines_.push_back({r.level, r.message});
    }
    std::vector<Line> Lines() const {
      std::lock_guard lock(mu_);
      return lines_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<Line> lines_;
  };

  std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();
  std::shared_ptr<utils::Logger> previous_;
};

}  // namespace brindlemo::test_support
