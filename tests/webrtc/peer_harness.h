#pragma once
// Test side of a data channel: records what a PeerConnection reports,
// sends a deterministic byte stream with back-pressure and checks the
// stream the other side sends, byte for byte, as it arrives.

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "webrtc/event_loop.h"
#include "webrtc/peer_connection.h"

namespace brindlemo::webrtc::testing {

// Byte `offset` of the stream seeded with `seed`.
inline uint8_t StreamByte(uint32_t seed, uint64_t offset) {
  uint64_t x = (offset / 8 + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (offset % 8)));
}

class PeerHarness {
 public:
  // Sends `send_bytes` of stream `send_seed` once open, in messages of
  // `chunk` bytes; expects `expect_bytes` of stream `expect_seed`.
  PeerHarness(EventLoop& loop, PeerConnectionConfig config, uint32_t send_seed, uint64_t send_bytes,
              uint32_t expect_seed, uint64_t expect_bytes, size_t chunk = 64 * 1024)
      : state_(std::make_shared<State>()) {
    state_->send_seed = send_seed;
    state_->send_bytes = send_bytes;
    state_->expect_seed = expect_seed;
    state_->expect_bytes = expect_bytes;
    state_->chunk = chunk;
    std::weak_ptr<State> weak = state_;
    PeerConnectionCallbacks callbacks;
    callbacks.on_open = [weak] {
      if (auto s = weak.lock()) {
        s->Update([&] { s->opened = true; });
        s->Pump();
      }
    };
    callbacks.on_buffered_amount_low = [weak] {
      if (auto s = weak.lock()) s->Pump();
    };
    callbacks.on_message = [weak](std::string_view data, bool binary) {
      if (auto s = weak.lock()) s->Receive(data, binary);
    };
    callbacks.on_close = [weak](const std::string& reason) {
      if (auto s = weak.lock()) s->Update([&] {
          s->closed = true;
          ++s->close_events;
          s->close_reason = reason;
        });
    };
    pc = loop.CreatePeerConnection(std::move(config), std::move(callbacks));
    state_->pc = pc;
  }

  // Waits until `done` holds (checked under the lock) or `timeout` passes.
  template <class F>
  bool WaitFor(F done, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return done(*state_); });
  }

  bool WaitOpen(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return WaitFor([](const State& s) { return s.opened || s.closed; }, timeout) && Snapshot().opened;
  }
  bool WaitDone() {
    return WaitFor([](const State& s) { return s.closed || (s.sent == s.send_bytes && s.received == s.expect_bytes); });
  }
  bool WaitClosed(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return WaitFor([](const State& s) { return s.closed; }, timeout);
  }

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::weak_ptr<PeerConnection> pc;
    uint32_t send_seed = 0, expect_seed = 0;
    uint64_t send_bytes = 0, expect_bytes = 0;
    size_t chunk = 0;
    // Guarded by mutex.
    bool opened = false, closed = false;
    int close_events = 0;
    std::string close_reason;
    uint64_t sent = 0, received = 0;
    uint64_t messages_received = 0;
    std::string mismatch;  // first difference found, if any
    std::string last_text;

    template <class F>
    void Update(F f) {
      {
        std::lock_guard lock(mutex);
        f();
      }
      changed.notify_all();
    }
    // Loop thread: sends until done or Send refuses.
    void Pump() {
      auto c = pc.lock();
      if (!c) return;
      std::string buffer;
      for (;;) {
        uint64_t at;
        {
          std::lock_guard lock(mutex);
          at = sent;
        }
        if (at >= send_bytes) break;
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, send_bytes - at));
        buffer.resize(n);
        for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(StreamByte(send_seed, at + i));
        if (!c->Send(buffer)) break;
        Update([&] { sent += n; });
      }
    }
    void Receive(std::string_view data, bool binary) {
      Update([&] {
        ++messages_received;
        if (!binary) {
          last_text = std::string(data);
          return;
        }
        for (size_t i = 0; i < data.size() && mismatch.empty(); ++i)
          if (static_cast<uint8_t>(data[i]) != StreamByte(expect_seed, received + i))
            mismatch = "byte " + std::to_string(received + i) + " differs";
        received += data.size();
        if (received > expect_bytes && mismatch.empty()) mismatch = "more bytes than sent";
      });
    }
  };

  State& Raw() { return *state_; }
  struct Snap {
    bool opened, closed;
    int close_events;
    std::string close_reason, mismatch, last_text;
    uint64_t sent, received, messages_received;
  };
  Snap Snapshot() {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    return {s.opened, s.closed, s.close_events, s.close_reason, s.mismatch, s.last_text, s.sent, s.received,
            s.messages_received};
  }

  std::shared_ptr<PeerConnection> pc;

 private:
  std::shared_ptr<State> state_;
};

// Result of a description callback, waited for on the test thread. The
// callback may outlive this object (it runs when the loop closes the
// connection), so what it fills is shared.
class DescriptionWait {
 public:
  PeerConnection::DescriptionCallback Callback() {
    return [inner = inner_](Result<std::string> sdp) {
      {
        std::lock_guard lock(inner->mutex);
        inner->result = std::move(sdp);
      }
      inner->changed.notify_all();
    };
  }
  Result<std::string> Get(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(inner_->mutex);
    if (!inner_->changed.wait_for(lock, timeout, [&] { return inner_->result.has_value(); }))
      return Error("no description in time");
    return *inner_->result;
  }

 private:
  struct Inner {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Result<std::string>> result;
  };
  std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

}  // namespace brindlemo::webrtc::testing
