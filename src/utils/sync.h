#pragma once
// The waiting toolkit every task uses: things one can wait on (Waitable),
// a one-shot Notification, a bounded Channel, WaitAny over several of them,
// and a WaitGroup. All of it is safe from any thread.
//
// WaitAny is how a task "selects": it returns the index of the first ready
// item, in the order given; a task that must stay stoppable always passes its
// stop notification as one of the items.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace brindlemo {

namespace detail {
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};
}  // namespace detail

// Something a task can wait on. Subclasses call WakeWaiters() after every
// change that may make Ready() true.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // Whether a wait on this item would return now.
  virtual bool Ready() const = 0;

 protected:
  void WakeWaiters();

 private:
  friend int WaitAnyUntil(std::span<Waitable* const>, std::optional<std::chrono::steady_clock::time_point>);
  void AddWaiter(const std::shared_ptr<detail::Waiter>& w);
  void RemoveWaiter(const detail::Waiter* w);

  std::mutex waiters_mu_;
  std::vector<std::shared_ptr<detail::Waiter>> waiters_;
};

// Index of the first ready item (in the given order), or -1 when the
// deadline passed first. Without a deadline it waits as long as it takes.
int WaitAnyUntil(std::span<Waitable* const> items,
                 std::optional<std::chrono::steady_clock::time_point> deadline);

inline int WaitAny(std::initializer_list<Waitable*> items) {
  return WaitAnyUntil(std::span<Waitable* const>(items.begin(), items.size()), std::nullopt);
}
template <class Rep, class Period>
int WaitAnyFor(std::initializer_list<Waitable*> items, std::chrono::duration<Rep, Period> timeout) {
  return WaitAnyUntil(std::span<Waitable* const>(items.begin(), items.size()),
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

// Fires once and stays fired; every waiter, early or late, sees it.
class Notification : public Waitable {
 public:
  // Returns true for the call that fired it.
  bool Fire();
  bool HasFired() const { return fired_.load(std::memory_order_acquire); }
  bool Ready() const override { return HasFired(); }
  void Wait() { WaitAny({this}); }
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    return WaitAnyFor({this}, timeout) == 0;
  }

 private:
  std::atomic<bool> fired_{false};
};

// A FIFO channel with a capacity. Capacity 0 is a rendezvous: Send returns
// only once a receiver took the value. The channel itself is Ready when a
// Receive would not block (a value is there or the channel is closed);
// SendReady() is Ready when a Send would find room.
template <class T>
class Channel : public Waitable {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity), send_ready_(*this) {}

  bool Ready() const override {
    std::lock_guard lock(mu_);
    return !items_.empty() || closed_;
  }
  Waitable& SendReady() { return send_ready_; }

  // Adds the value when there is room now; false when full or closed.
  bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= std::max<size_t>(capacity_, 1)) return false;
      items_.push_back(std::move(value));
    }
    WakeWaiters();
    return true;
  }

  // Waits for room (and, for capacity 0, for a receiver to take the value)
  // unless `stop` fires first. Returns true when the value was delivered.
  bool Send(T value, Waitable* stop = nullptr) {
    for (;;) {
      if (stop && stop->Ready()) return false;
      std::optional<uint64_t> ticket;
      {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        if (items_.size() < std::max<size_t>(capacity_, 1)) {
          items_.push_back(std::move(value));
          ticket = ++pushed_;
        }
      }
      if (ticket) {
        WakeWaiters();
        if (capacity_ > 0) return true;
        return AwaitTaken(*ticket, stop);
      }
      if (stop) {
        WaitAny({&send_ready_, stop});
      } else {
        WaitAny({&send_ready_});
      }
    }
  }

  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out = std::move(items_.front());
      items_.pop_front();
      ++taken_;
    }
    send_ready_.Wake();
    return out;
  }

  // Waits for a value; nullopt when the channel is closed and drained, or
  // when `stop` fires first.
  std::optional<T> Receive(Waitable* stop = nullptr) {
    for (;;) {
      if (auto v = TryReceive()) return v;
      {
        std::lock_guard lock(mu_);
        if (closed_ && items_.empty()) return std::nullopt;
      }
      if (stop) {
        if (WaitAny({this, stop}) == 1) return std::nullopt;
      } else {
        WaitAny({this});
      }
    }
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    WakeWaiters();
    send_ready_.Wake();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  class SendFacet : public Waitable {
   public:
    explicit SendFacet(Channel& ch) : ch_(ch) {}
    bool Ready() const override {
      std::lock_guard lock(ch_.mu_);
      return ch_.closed_ || ch_.items_.size() < std::max<size_t>(ch_.capacity_, 1);
    }
    void Wake() { WakeWaiters(); }

   private:
    Channel& ch_;
  };

  // Rendezvous: waits until the value with this ticket was received; when
  // `stop` fires first the value is taken back if nobody took it yet.
  bool AwaitTaken(uint64_t ticket, Waitable* stop) {
    class TakenFacet : public Waitable {
     public:
      TakenFacet(Channel& ch, uint64_t t) : ch_(ch), t_(t) {}
      bool Ready() const override {
        std::lock_guard lock(ch_.mu_);
        return ch_.taken_ >= t_ || ch_.closed_;
      }
     private:
      Channel& ch_;
      uint64_t t_;
    };
    // The send facet is woken on every receive, so it doubles as the signal.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (taken_ >= ticket) return true;
        if (closed_ || (stop && stop->Ready())) {
          // Not taken: the value is the last one pushed (capacity 0 holds one).
          if (!items_.empty() && pushed_ == ticket) {
            items_.pop_back();
            --pushed_;
          }
          return false;
        }
      }
      TakenFacet taken(*this, ticket);
      if (stop) {
        WaitAny({&taken, &send_ready_, stop});
      } else {
        WaitAny({&taken, &send_ready_});
      }
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  SendFacet send_ready_;
};

// Counts outstanding work; Ready (and Wait returns) when the count is zero.
// Add may be called while another task waits.
class WaitGroup : public Waitable {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  bool Ready() const override { return count_.load(std::memory_order_acquire) == 0; }
  void Wait() { WaitAny({this}); }
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    return WaitAnyFor({this}, timeout) == 0;
  }
  int Count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

}  // namespace brindlemo
