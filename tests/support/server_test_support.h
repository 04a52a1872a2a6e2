#pragma once
// Shared pieces of the service client's tests: a log capture, an in-memory
// settings store, a clock whose waits return at once, and the stand-in
// service process.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/service/server_requests.h"
#include "support/log_capture.h"
#include "utils/clock.h"
#include "utils/log.h"

namespace brindlemo::testing {

// Routes both the given entry's logger and the process logger into one
// capture for the life of the object (the JSON response routine logs
// through the process logger).
class CapturedLogs {
 public:
  CapturedLogs() : capture(std::make_shared<LogCapture>()), logger_(std::make_shared<utils::Logger>(utils::Level::Trace)) {
    logger_->AddHook(capture);
    previous_ = utils::StandardLogger();
    utils::SetStandardLogger(logger_);
  }
  ~CapturedLogs() { utils::SetStandardLogger(previous_); }
  utils::Entry Entry() const { return utils::Entry(logger_); }
  std::shared_ptr<LogCapture> capture;

 private:
  std::shared_ptr<utils::Logger> logger_;
  std::shared_ptr<utils::Logger> previous_;
};

// Settings kept in memory, with the validity each write gave; the share
// operations of the database are not used by the service client.
class MemorySettings : public client::DBHandlerInterface {
 public:
  Status ClearAllSettings() override { return Ok(); }
  Status ClearPersistedKeyFragments() override { return Ok(); }
  Result<std::vector<client::DBShare>> GetAllShares() override { return std::vector<client::DBShare>{}; }
  Result<std::optional<client::DBShare>> GetShare(const std::string&) override { return std::optional<client::DBShare>{}; }
  Result<std::optional<client::DBShare>> GetShareByInfoHash(const std::string&) override {
    return std::optional<client::DBShare>{};
  }
  Status InitDB() override { return Ok(); }
  Status RemoveShare(const std::string&) override { return Ok(); }
  Status RemoveShareByHash(const std::string&) override { return Error("not supported"); }
  Result<uint64_t> SaveShare(const client::DBShare&) override { return uint64_t{1}; }
  Status SetSetting(const std::string& name, const std::string& value) override {
    return SetSettingWithExpiration(name, value, std::chrono::hours(24 * 365));
  }
  std::string GetSetting(const std::string& name, const std::string& def) override {
    std::lock_guard lock(mu_);
    auto it = values.find(name);
    if (it == values.end() || it->second.validity <= std::chrono::nanoseconds(0)) return def;
    return it->second.value;
  }
  Status SetSettingWithExpiration(const std::string& name, const std::string& value,
                                  std::chrono::nanoseconds validity) override {
    std::lock_guard lock(mu_);
    values[name] = {value, validity};
    ++writes;
    return Ok();
  }
  struct Entry {
    std::string value;
    std::chrono::nanoseconds validity;
  };
  std::mutex mu_;
  std::map<std::string, Entry> values;
  int writes = 0;
};

// A clock whose timers fire at once; it records each wait asked of it.
class InstantClock : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> After(Duration d) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    auto t = std::make_shared<Timer>();
    t->Fire();
    return t;
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Duration> waits_;
};

// The stand-in service (tools/service-standin/standin.py) on a free
// loopback port, started for one test and killed at its end.
class StandinProcess {
 public:
  explicit StandinProcess(std::vector<std::string> extraArgs = {});
  ~StandinProcess();
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the stand-in logged so far (its standard error).
  std::string Log() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::string log_path_;
};

}  // namespace brindlemo::testing
