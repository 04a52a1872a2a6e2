#pragma once
// A fake of the engine seam the WebRTC bridge uses: torrents with announce
// lists and counters set by the test, a listen port the test chooses, and
// a record of the bridged peers the engine was asked to dial. Safe from
// any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webtorrent/bridge_engine.h"

namespace brindlemo::testing {

class FakeBridgeEngine : public webtorrent::BridgeEngine {
 public:
  struct Dial {
    std::string info_hash;
    std::string ip;
    uint16_t port = 0;
  };

  Status AddBridgedPeer(const std::string& info_hash, const std::string& ip, uint16_t port) override {
    {
      std::lock_guard lock(mu_);
      dials_.push_back({info_hash, ip, port});
    }
    cv_.notify_all();
    return {};
  }
  uint16_t ListenPort() const override {
    std::lock_guard lock(mu_);
    return listen_port_;
  }
  std::vector<std::vector<std::string>> AnnounceList(const std::string& info_hash) const override {
    std::lock_guard lock(mu_);
    auto it = announce_.find(info_hash);
    return it == announce_.end() ? std::vector<std::vector<std::string>>{} : it->second;
  }
  std::optional<webtorrent::AnnounceStatus> TorrentStatus(const std::string& info_hash) const override {
    std::lock_guard lock(mu_);
    if (!announce_.count(info_hash)) return std::nullopt;
    return webtorrent::AnnounceStatus{0, 0, 1};
  }

  // ---- What the test drives ----
  void SetListenPort(uint16_t port) {
    std::lock_guard lock(mu_);
    listen_port_ = port;
  }
  void SetAnnounceList(const std::string& info_hash, std::vector<std::vector<std::string>> tiers) {
    std::lock_guard lock(mu_);
    announce_[info_hash] = std::move(tiers);
  }
  // The next dial the bridge asked for, or nothing by the deadline.
  std::optional<Dial> NextDial(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return !dials_.empty(); })) return std::nullopt;
    Dial d = dials_.front();
    dials_.pop_front();
    return d;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Dial> dials_;
  uint16_t listen_port_ = 0;
  std::map<std::string, std::vector<std::vector<std::string>>> announce_;
};

}  // namespace brindlemo::testing
