#pragma once
// When a torrent removed from the engine is really gone: the engine has
// taken it out of the session, every storage it opened has been released
// (libtorrent releases a storage only once no disk job of the torrent is
// left), and no job recording its piece completion is still running. Only
// then may its files and records be deleted without the engine writing
// them again.
//
// One per torrent, shared by the torrent, its storage slots and its
// completion-record jobs; safe from any thread.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/sync.h"

namespace brindlemo::torrentclient {

class RemovalLatch {
 public:
  void StorageOpened() { Change([](RemovalLatch& l) { ++l.storages_; }); }
  void StorageReleased() { Change([](RemovalLatch& l) { --l.storages_; }); }
  void JobStarted() { Change([](RemovalLatch& l) { ++l.jobs_; }); }
  void JobEnded() { Change([](RemovalLatch& l) { --l.jobs_; }); }
  // The session no longer holds the torrent: no storage opens after this.
  void RemovedFromSession() { Change([](RemovalLatch& l) { l.removed_ = true; }); }
  // The engine has ended: whatever it held is gone.
  void EngineEnded() {
    Change([](RemovalLatch& l) {
      l.removed_ = true;
      l.storages_ = 0;
      l.jobs_ = 0;
    });
  }

  // Hands `fn` to the thread that ends the last completion-record job
  // running or queued now, and returns true; returns false, keeping `fn`
  // untouched, when there is none. A storage closes this way after the
  // records of the pieces that passed before its release.
  bool AfterJobs(std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    if (jobs_ <= 0) return false;
    after_jobs_.push_back(std::move(fn));
    return true;
  }

  Notification& Done() { return done_; }

 private:
  template <class F>
  void Change(F f) {
    bool fire;
    std::vector<std::function<void()>> after;
    {
      std::lock_guard lock(mu_);
      f(*this);
      if (jobs_ <= 0) after.swap(after_jobs_);
      fire = removed_ && storages_ <= 0 && jobs_ <= 0;
    }
    for (auto& fn : after) fn();
    if (fire) done_.Fire();
  }

  std::mutex mu_;
  // Guarded by mu_.
  int storages_ = 0;
  int jobs_ = 0;
  bool removed_ = false;
  std::vector<std::function<void()>> after_jobs_;
  Notification done_;
};

}  // namespace brindlemo::torrentclient
