/*
 * The test plays the far side of a WebRTC link here: the factory makes numbered connections, a
 * connection makes a channel when the test opens it, and both pass events to the handlers given by
 * the code under test. Channel handlers are copied under the lock and called after its release, so
 * a handler may call back into the same channel. Ending a connection closes its latest channel
 * first and then reports its own end. The factory keeps what it made, in order, so the test can
 * pick up any connection and drive it.
 */
#pragma once
// Fakes of the WebRTC seam: peer connections that record what they were
// told and that the test opens, answers and closes by hand; data channels
// with a send buffer the test fills and drains. Safe from any thread.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webtorrent/rtc.h"

namespace brindlemo::testing {

class FakeDataChannel : public webtorrent::DataChannel {
 public:
  explicit FakeDataChannel(size_t max_message = 64 * 1024) : max_message_(max_message) {}

  void SetHandlers(Handlers handlers) override {
    std::lock_guard lock(mu_);
    handlers_ = std::move(handlers);
  }
  size_t MaxMessageSize() const override { return max_message_; }
  bool Send(std::string_view message) override {
    std::lock_guard lock(mu_);
    // A refused message is not recorded, so the sender has to keep it and send it again, usually
    // once on_writable runs.
    if (full_) return false;
    sent_.emplace_back(message);
    return true;
  }
  void SetReceiving(bool on) override { receiving_ = on; }
  // Our own close: no handler of ours runs after it.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Dropping the handlers also releases what they captured, which matters when a handler holds
    // this channel.
    handlers_ = {};
  }

  // ---- What the test drives ----
  void Deliver(std::string message) {
    // Working on a copy leaves mu_ free during the call; the mutex is not recursive, so a handler
    // calling Send or Close under it would deadlock.
    Handlers h = Current();
    if (h.on_message) h.on_message(std::move(message));
  }
  void SetFull(bool full) {
    { std::lock_guard lock(mu_); full_ = full; }
    // Every SetFull(false) signals on_writable, even when the buffer was not full before.
    if (!full) {
      Handlers h = Current();
      if (h.on_writable) h.on_writable();
    }
  }
  void CloseFromRemote() {
    // Copied before the handlers are cleared, because on_closed still has to run afterwards. A
    // second call finds empty handlers and reports nothing.
    Handlers h = Current();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      handlers_ = {};
    }
    if (h.on_closed) h.on_closed();
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return {sent_.begin(), sent_.end()};
  }
  bool Receiving() const { return receiving_; }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  Handlers Current() const {
    std::lock_guard lock(mu_);
    return handlers_;
  }
  const size_t max_message_;
  mutable std::mutex mu_;
  Handlers handlers_;
  std::deque<std::string> sent_;
  bool full_ = false;
  bool closed_ = false;
  std::atomic<bool> receiving_{true};
};

class FakePeerConnection : public webtorrent::PeerConnection {
 public:
  FakePeerConnection(webtorrent::Role role, Handlers handlers, int serial)
      : role_(role), handlers_(std::move(handlers)), serial_(serial) {}

  Status SetRemoteDescription(const std::string& sdp) override {
    std::lock_guard lock(mu_);
    remote_.push_back(sdp);
    return {};
  }
  std::string StatsReport() const override {
    std::lock_guard lock(mu_);
    // Connection 3 reports {"serial":3} while it is open and an empty string once closed.
    return closed_ ? std::string() : "{\"serial\":" + std::to_string(serial_) + "}";
  }
  // Unlike the channel's own Close, this one does run the on_closed handlers.
  void Close() override { CloseFromRemote(); }

  // ---- What the test drives ----
  webtorrent::Role role() const { return role_; }
  void GiveLocalDescription(const std::string& sdp) { handlers_.on_local_description(sdp); }
  std::shared_ptr<FakeDataChannel> Open() {
    auto ch = std::make_shared<FakeDataChannel>();
    {
      std::lock_guard lock(mu_);
      // Stored before on_channel_open runs, so a handler that closes the connection also closes
      // this channel. Opening again replaces it, and only the latest one ends with the connection.
      channel_ = ch;
    }
    handlers_.on_channel_open(ch);
    return ch;
  }
  // The connection ends, and its channel with it.
  void CloseFromRemote() {
    std::shared_ptr<FakeDataChannel> ch;
    {
      std::lock_guard lock(mu_);
      // Makes the end happen once: a Close after a remote close, or from inside on_closed, returns
      // here.
      if (closed_) return;
      closed_ = true;
      ch = channel_;
    }
    if (ch) ch->CloseFromRemote();
    handlers_.on_closed();
  }
  std::vector<std::string> Remote() const {
    std::lock_guard lock(mu_);
    return remote_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const webtorrent::Role role_;
  // Set in the constructor and not changed later, so it is called without mu_. No handler is
  // tested for being empty before its call.
  Handlers handlers_;
  const int serial_;
  mutable std::mutex mu_;
  std::vector<std::string> remote_;
  std::shared_ptr<FakeDataChannel> channel_;
  bool closed_ = false;
};

// Offering connections hand out their description at once ("offer-<n>");
// answering ones answer as soon as they get the offer ("answer-<n>").
class FakePeerConnectionFactory : public webtorrent::PeerConnectionFactory {
 public:
  Result<std::shared_ptr<webtorrent::PeerConnection>> Create(webtorrent::Role role,
                                                                         webtorrent::PeerConnection::Handlers handlers) override {
    std::lock_guard lock(mu_);
    // The serial is the index in made_, so the first connection is 0 and its offer reads
    // "offer-0".
    int n = static_cast<int>(made_.size());
    // The setting is copied into the connection, so a later SetAutoDescribe affects only
    // connections made after it.
    auto pc = std::make_shared<AutoConnection>(role, std::move(handlers), n, auto_describe_);
    made_.push_back(pc);
    // Runs with the factory's mu_ held, so on_local_description must not call back into the
    // factory.
    if (role == webtorrent::Role::kOffer && auto_describe_) pc->GiveLocalDescription("offer-" + std::to_string(n));
    return std::shared_ptr<webtorrent::PeerConnection>(pc);
  }

  // Whether connections describe themselves (true) or wait for the test.
  void SetAutoDescribe(bool on) {
    std::lock_guard lock(mu_);
    auto_describe_ = on;
  }
  std::vector<std::shared_ptr<FakePeerConnection>> Made() const {
    std::lock_guard lock(mu_);
    return {made_.begin(), made_.end()};
  }

 private:
  class AutoConnection : public FakePeerConnection {
   public:
    AutoConnection(webtorrent::Role role, Handlers handlers, int serial, bool auto_describe)
        : FakePeerConnection(role, std::move(handlers), serial), serial_(serial), auto_(auto_describe) {}
    Status SetRemoteDescription(const std::string& sdp) override {
      // The offer is recorded before the answer goes out, so a handler that checks Remote()
      // already finds it there.
      auto st = FakePeerConnection::SetRemoteDescription(sdp);
      if (role() == webtorrent::Role::kAnswer && auto_) GiveLocalDescription("answer-" + std::to_string(serial_));
      return st;
    }

   private:
    const int serial_;
    const bool auto_;
  };

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakePeerConnection>> made_;
  bool auto_describe_ = true;
};

}  // namespace brindlemo::testing
