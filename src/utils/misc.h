#pragma once
// Small shared helpers: URL test, time in seconds, rounding, random
// identifiers, a mutex-guarded flag, piece-set formatting, and a context
// tied to a channel. All functions are safe from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/clock.h"
#include "utils/context.h"
#include "utils/sync.h"

namespace brindlemo::utils {

// True for an absolute request URI ("scheme:" followed by a path starting
// with "/", e.g. "https://host/x"); false for "/paths", "C:\paths", relative
// paths and magnet links.
bool IsURL(std::string_view text);

// Unix time in whole seconds.
int64_t CurrentTimeSeconds(const Clock& clock = Clock::Real());

// The value rounded to `places` decimal places, halves away from zero.
double RoundTo(int places, double value);

// `n` characters drawn uniformly from [a-zA-Z0-9] with the process's
// cryptographically secure random source.
std::string RandomString(size_t n);

// A flag guarded by a mutex. Safe from any thread.
class AtomicBool {
 public:
  explicit AtomicBool(bool initial = false) : value_(initial) {}
  // Sets `desired` and returns true when the flag equals `expected`;
  // otherwise changes nothing and returns false.
  bool CompareAndSwap(bool expected, bool desired);
  bool Load() const;
  void Store(bool v);

 private:
  mutable std::mutex mu_;
  bool value_;  // guarded by mu_
};

// A set of piece numbers as runs: "1-3, 5, 7-8"; "(empty)" for none.
std::string PrintBitmapRanges(const std::set<uint32_t>& pieces);
// The same for a piece bitfield (bit i set = piece i present), the form the
// engine's per-peer piece lists convert to cheaply.
std::string PrintBitmapRanges(const std::vector<bool>& bits);

// A context that is cancelled as soon as a channel delivers or closes.
// Owns the watching task: the task ends when the channel delivers or
// closes, when the context is cancelled, or when this object is destroyed
// (which also cancels the context, since its owner is going away).
// Owned by the caller; Get() is safe from any thread.
class ChannelContext {
 public:
  // `ready` is the channel's readiness; `consume` takes the delivered value
  // (if any) once `ready` fires. Both are kept alive by the task.
  ChannelContext(std::shared_ptr<Waitable> ready, std::function<void()> consume,
                 const std::shared_ptr<Context>& parent);
  ~ChannelContext();
  ChannelContext(const ChannelContext&) = delete;
  ChannelContext& operator=(const ChannelContext&) = delete;

  const std::shared_ptr<Context>& Get() const { return ctx_; }

 private:
  std::shared_ptr<Context> ctx_;
  std::thread task_;
};

template <class T>
std::unique_ptr<ChannelContext> ContextFromChannel(std::shared_ptr<Channel<T>> ch,
                                                   const std::shared_ptr<Context>& parent = Context::Background()) {
  Channel<T>* raw = ch.get();
  return std::make_unique<ChannelContext>(ch, [raw] { raw->TryReceive(); }, parent);
}

// For stop notifications (the usual case: a share's stop).
inline std::unique_ptr<ChannelContext> ContextFromChannel(
    std::shared_ptr<Notification> n, const std::shared_ptr<Context>& parent = Context::Background()) {
  return std::make_unique<ChannelContext>(std::move(n), nullptr, parent);
}

}  // namespace brindlemo::utils
