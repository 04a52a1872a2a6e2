#pragma once
// TTLCache<T>: a string-keyed map whose entries expire a fixed time after
// they were last set. A read of an expired key removes it; a background
// task sweeps the whole map every five minutes until the cache is closed or
// destroyed.
//
// Values that can be closed (a `Close()` member, or a pointer-like value
// whose target has one) are closed when the sweep drops them as expired and
// when the cache is closed; Get and Delete never close a value.
//
// Owned by its creator; every operation is safe from any thread. The
// sweeping thread is joined by Close or the destructor.

#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <shared_mutex>

#include "utils/clock.h"
#include "utils/log.h"
#include "utils/sync.h"

namespace brindlemo::utils {

template <class T>
concept HasCloseMember = requires(T& v) { v.Close(); };
template <class T>
concept HasClosePointee = requires(T& v) {
  v->Close();
  static_cast<bool>(v);
};

template <class T>
class TTLCache {
 public:
  // How often expired entries are swept out; bounds how long an entry
  // nobody reads keeps its memory.
  static constexpr Duration kSweepInterval = std::chrono::minutes(5);

  // `capacity` is a hint for the number of entries.
  TTLCache(size_t capacity, Duration ttl, Clock& clock = Clock::Real()) : ttl_(ttl), clock_(clock) {
    data_.reserve(capacity);
    sweeper_ = std::thread([this] { SweepLoop(); });
  }

  ~TTLCache() { Close(); }
  TTLCache(const TTLCache&) = delete;
  TTLCache& operator=(const TTLCache&) = delete;

  // The value and true, or T{} and false when the key is absent or expired
  // (an expired entry is removed, not closed). Never extends an entry's life.
  std::pair<T, bool> Get(const std::string& key) {
    std::unique_lock lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return {T{}, false};
    if (clock_.Steady() > it->second.expires_at) {
      data_.erase(it);
      return {T{}, false};
    }
    return {it->second.value, true};
  }

  // Stores the value, expiring ttl from now; a replaced value is not closed.
  void Set(const std::string& key, T value) {
    std::unique_lock lock(mu_);
    data_.insert_or_assign(key, Item{std::move(value), clock_.Steady() + ttl_});
  }

  // Removes the key without closing its value.
  void Delete(const std::string& key) {
    std::unique_lock lock(mu_);
    data_.erase(key);
  }

  // Entries in the map, expired ones not yet removed included.
  size_t Size() const {
    std::shared_lock lock(mu_);
    return data_.size();
  }

  // A snapshot of every entry (expired ones not yet removed included), in
  // no fixed order; later changes to the cache do not reach it.
  class Sequence {
   public:
    // Calls visit(key, value) for each pair until it returns false.
    template <class F>
    void ForEach(F&& visit) const {
      for (const auto& [k, v] : items_) {
        if (!visit(k, v)) return;
      }
    }

   private:
    friend class TTLCache;
    std::unordered_map<std::string, T> items_;
  };

  Sequence All() const {
    Sequence seq;
    std::shared_lock lock(mu_);
    seq.items_.reserve(data_.size());
    for (const auto& [k, item] : data_) seq.items_.emplace(k, item.value);
    return seq;
  }

  // Ends the sweeping task, closes every value that can be closed and
  // empties the cache. Later calls do nothing.
  void Close() {
    if (!stop_.Fire()) return;
    if (sweeper_.joinable()) sweeper_.join();
    std::unique_lock lock(mu_);
    for (auto& [k, item] : data_) CloseValue(item.value);
    data_.clear();
  }

  // Drops every entry whose expiry lies before now (what the task does
  // every kSweepInterval).
  void Sweep() {
    std::unique_lock lock(mu_);
    for (auto it = data_.begin(); it != data_.end();) {
      if (it->second.expires_at < clock_.Steady()) {
        CloseValue(it->second.value);
        Log().Debug("TTLCache: removing expired item with key " + it->first);
        it = data_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Item {
    T value;
    SteadyTime expires_at;  // last Set + ttl; valid up to and including this instant
  };

  static void CloseValue(T& v) {
    if constexpr (HasCloseMember<T>) {
      v.Close();
    } else if constexpr (HasClosePointee<T>) {
      if (v) v->Close();
    }
  }

  void SweepLoop() {
    for (;;) {
      auto timer = clock_.After(kSweepInterval);
      if (WaitAny({&stop_, timer.get()}) == 0) {
        timer->Stop();
        return;
      }
      Sweep();
    }
  }

  const Duration ttl_;
  Clock& clock_;  // outlives the cache (the process clock or a test's)
  Notification stop_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Item> data_;

  std::thread sweeper_;  // last: starts after the members it uses exist
};

// The creation form the speed sampler uses.
template <class T>
std::unique_ptr<TTLCache<T>> NewTTLCache(size_t capacity, Duration ttl, Clock& clock = Clock::Real()) {
  return std::make_unique<TTLCache<T>>(capacity, ttl, clock);
}

}  // namespace brindlemo::utils
