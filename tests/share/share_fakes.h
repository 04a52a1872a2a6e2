/*
 * Stands in for the three interfaces a share is built with, so a test drives a share and then
 * reads back what it asked for. The store and the service keep their records behind a mutex,
 * because shares may call them from their own tasks while the test thread sets answers or reads
 * logs. Where a test has to wait for a call, the call also goes through a Channel, which NextSave
 * and NextReport block on. The fixture passes the fakes to each share by address, so its teardown
 * stops and joins the shares while the fakes still exist.
 */
#pragma once
// Fakes of the seams a share reaches the manager through (row store,
// service, application), recording what the share asked and answering from
// state, plus a fixture that builds shares bound to them and to a fake
// clock. Used by the share tests only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/share/share_info.h"
#include "client/share/share_lifecycle.h"
#include "support/fake_engine.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/sync.h"

namespace brindlemo::client::testing {

// Bounded wait for a condition that another thread makes true.
inline bool Eventually(const std::function<bool()>& pred, Duration timeout = std::chrono::seconds(5)) {
  // The deadline runs on the real steady clock, not on a FakeClock, so a wait ends even when a
  // test never advances its fake time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Hands out row ids from 1 upwards and keeps each saved row twice: in a queue to wait on and in a
// list to count.
class FakeShareStore : public ShareStore {
 public:
  Result<uint64_t> SaveShare(const DBShare& row) override {
    // Only a row with ID 0 draws a new id. A first save with ID 0 returns 1, and saving again with
    // ID 1 returns 1 without using up the next number.
    uint64_t id = row.ID != 0 ? row.ID : nextId_++;
    // The row is queued as the share passed it, so a first save still shows ID 0; the new id
    // travels only in the return value.
    saves_.TrySend(row);
    std::lock_guard lock(mu_);
    // Each save is appended, also a repeated one of the same id: saving one share twice makes
    // Count 2.
    rows_.push_back(row);
    return id;
  }
  // The next saved row, or none within the timeout.
  std::optional<DBShare> NextSave(Duration timeout = std::chrono::seconds(5)) {
    if (WaitAnyFor({&saves_}, timeout) != 0) return std::nullopt;
    return saves_.TryReceive();
  }
  // Saves not yet taken by NextSave. Taking one lowers this number but not Count.
  size_t Pending() const { return saves_.Size(); }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return rows_.size();
  }

 private:
  std::atomic<uint64_t> nextId_{1};
  Channel<DBShare> saves_{1024};
  mutable std::mutex mu_;
  std::vector<DBShare> rows_;
};

// Answers stay in force until they are replaced, so repeated queries get the same reply. Each
// query is logged before the reply is chosen, which means failed queries appear in the logs too.
class FakeShareService : public ShareService {
 public:
  Result<messages::ShareInfoResponse> GetShareInfo(const std::string& shareUrl) override {
    std::lock_guard lock(mu_);
    asked_.push_back(shareUrl);
    // A set error goes before the answer. Fail leaves the old answer in place, and only a new
    // Answer clears the error.
    if (error_) return *error_;
    return answer_;
  }
  Result<messages::TorrentInfoResponse> GetTorrentInfo(const std::string& shareUrl,
                                                      const std::string& infoHash) override {
    std::lock_guard lock(mu_);
    // Both arguments go into one string with a space between them, so a test compares a single
    // value such as "abc123 0123".
    torrentInfoAsked_.push_back(shareUrl + " " + infoHash);
    if (torrentInfoError_) return *torrentInfoError_;
    return torrentInfo_;
  }
  std::optional<messages::PeersInfoResponse> GetPeersInfo(const std::string& infoHash,
                                                          const std::string& peerId) override {
    std::lock_guard lock(mu_);
    peersAsked_.push_back(infoHash + " " + peerId);
    // This query has no error form; it returns none until AnswerPeers sets a value.
    return peers_;
  }
  void DownloadFinished(const std::string& infoHash) override {
    {
      std::lock_guard lock(mu_);
      finished_.push_back(infoHash);
    }
    // Sent after the hash is in finished_ and the lock is released, so a test woken by NextReport
    // already finds the hash in Finished().
    reports_.TrySend(infoHash);
  }

  void Answer(messages::ShareInfoResponse r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
    error_.reset();
  }
  void Fail(Error e) {
    std::lock_guard lock(mu_);
    error_ = std::move(e);
  }
  void AnswerTorrentInfo(messages::TorrentInfoResponse r) {
    std::lock_guard lock(mu_);
    torrentInfo_ = std::move(r);
    torrentInfoError_.reset();
  }
  void FailTorrentInfo(Error e) {
    std::lock_guard lock(mu_);
    torrentInfoError_ = std::move(e);
  }
  void AnswerPeers(std::optional<messages::PeersInfoResponse> r) {
    std::lock_guard lock(mu_);
    peers_ = std::move(r);
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> TorrentInfoAsked() const {
    std::lock_guard lock(mu_);
    return torrentInfoAsked_;
  }
  std::vector<std::string> PeersAsked() const {
    std::lock_guard lock(mu_);
    return peersAsked_;
  }
  std::vector<std::string> Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Waits for the next download_completed report.
  std::optional<std::string> NextReport(Duration timeout) {
    if (WaitAnyFor({&reports_}, timeout) != 0) return std::nullopt;
    return reports_.TryReceive();
  }

 private:
  mutable std::mutex mu_;
  messages::ShareInfoResponse answer_;
  std::optional<Error> error_;
  messages::TorrentInfoResponse torrentInfo_;
  std::optional<Error> torrentInfoError_;
  std::optional<messages::PeersInfoResponse> peers_;
  std::vector<std::string> asked_;
  std::vector<std::string> torrentInfoAsked_;
  std::vector<std::string> peersAsked_;
  std::vector<std::string> finished_;
  Channel<std::string> reports_{64};
};

// Counts and logs the calls a share makes to its application. The plain fields storeError,
// persisted and onLoad are not guarded by mu, so set them before a share task can read them.
class FakeShareApp : public ShareApp {
 public:
  WaitGroup& GracefulShutdownWG() override { return wg; }
  Status StoreTorrentInfo(ShareInfo& share) override {
    // Counts failed stores as well, since the error is looked at afterwards.
    ++stores;
    if (storeError) return *storeError;
    return Ok();
  }
  bool EnableFileWatcher() override { return true; }
  // Twenty characters, the fixed length of a BitTorrent peer id.
  std::string PeerId() override { return "brndTESTTESTTESTTEST"; }
  std::optional<double> PersistedProgressPercentage(ShareInfo&) override { return persisted; }
  void LoadTorrentInfo(const std::shared_ptr<ShareInfo>& share) override {
    ++loads;
    Note("LoadTorrentInfo");
    // Runs without mu held, so the hook may itself call Note or Calls.
    if (onLoad) onLoad(share);
  }
  void ResumeCloudHTTPUpload(const std::shared_ptr<ShareInfo>&) override { Note("ResumeCloudHTTPUpload"); }
  void StartMagnetPollingLoop(const std::shared_ptr<ShareInfo>&) override {
    ++magnetLoops;
    Note("StartMagnetPollingLoop");
  }
  void StartFileWatcher(const std::shared_ptr<ShareInfo>&, std::shared_ptr<Context> ctx) override {
    // Must come before the lock below: Note takes mu itself, and locking a std::mutex twice on one
    // thread would hang.
    Note("StartFileWatcher");
    std::lock_guard lock(mu);
    // Only the latest context is kept; holding it lets a test inspect it after the call has
    // returned.
    watcherCtx = std::move(ctx);
  }
  void Note(const std::string& step) {
    std::lock_guard lock(mu);
    calls.push_back(step);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void DownloadContents(const std::shared_ptr<ShareInfo>&, const std::shared_ptr<torrentclient::Torrent>&) override {
    contents.TrySend(true);
  }

  WaitGroup wg;
  std::atomic<int> stores{0};
  std::optional<Error> storeError;
  std::optional<double> persisted;
  std::atomic<int> loads{0};
  std::atomic<int> magnetLoops{0};
  std::function<void(const std::shared_ptr<ShareInfo>&)> onLoad;
  std::mutex mu;
  std::shared_ptr<Context> watcherCtx;
  std::vector<std::string> calls;
  Channel<bool> contents{64};
};

// Builds shares bound to the fakes and a fake clock; stops them and waits
// for their tasks at the end of each test.
class ShareFixture : public ::testing::Test {
 protected:
  std::shared_ptr<ShareInfo> MakeShare(const std::string& shareUrl = "abc123", const std::string& fileName = "report.pdf") {
    ShareEnv env;
    if (logger_) env.Log = utils::Entry(logger_);
    // The share gets plain addresses of fixture members, so it must not run past the end of the
    // test.
    env.clock = &clock;
    env.store = &store;
    env.service = &service;
    env.app = &app;
    auto share = ShareInfo::New(env);
    share->EditFields([&](ShareFields& f) {
      f.ShareUrl = shareUrl;
      f.FileName = fileName;
    });
    // The fixture keeps its own reference, so TearDown reaches a share even after the test has
    // dropped its pointer.
    shares_.push_back(share);
    return share;
  }

  // Shares made from here on log to `logger` instead of the process logger.
  void SetShareLogger(std::shared_ptr<utils::Logger> logger) { logger_ = std::move(logger); }

  void TearDown() override {
    for (auto& s : shares_) {
      // Stop comes first because the join waits for tasks that may run until they are told to end.
      s->Stop();
      EXPECT_TRUE(s->JoinTasks()) << "a share task did not end after the stop";
    }
  }

  FakeClock clock;
  FakeShareStore store;
  FakeShareService service;
  FakeShareApp app;

 private:
  std::shared_ptr<utils::Logger> logger_;
  // Declared after the fakes, so these references are released before the fakes are destroyed.
  std::vector<std::shared_ptr<ShareInfo>> shares_;
};

}  // namespace brindlemo::client::testing
