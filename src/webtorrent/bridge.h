#pragma once
// The bridge between WebRTC data channels and the BitTorrent engine: each
// open data channel becomes one engine peer over loopback TCP, at a
// loopback address of its own.
//
// The side that made the offer opens a listener and has the engine dial it
// (an outgoing engine connection, plain TCP); the answering side connects
// to the engine's listen port (an incoming one). Had both sides waited for
// an incoming handshake, neither would speak first.
//
// Bytes from the engine go out as binary messages of at most
// min(64 KiB, the remote's largest message); messages received go to the
// engine as a plain byte stream. Back-pressure holds both ways: the engine
// socket is not read while the channel refuses messages, and the channel
// stops delivering while too much waits for the engine. Either side's
// close closes the other, and the peer connection with them.
//
// Owned by the WebTorrent service through a shared_ptr. Public methods are
// safe from any thread; the work runs on the io_context's one thread.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "webtorrent/bridge_engine.h"
#include "webtorrent/loopback_pool.h"
#include "webtorrent/post_gate.h"
#include "webtorrent/rtc.h"

namespace brindlemo::webtorrent {

struct BridgeOptions {
  // The largest message sent on a data channel, whatever the remote allows.
  size_t max_message = 64 * 1024;
  // Bytes waiting for the engine socket before the channel is paused, and
  // the level at which it resumes.
  size_t high_water = 1024 * 1024;
  size_t low_water = 256 * 1024;
  // How long the engine has to dial our listener, or we to reach it.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::string engine_host = "127.0.0.1";
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // `engine` must outlive the bridge's Close().
  static std::shared_ptr<Bridge> Create(boost::asio::io_context& io, BridgeEngine& engine,
                                        std::shared_ptr<LoopbackPool> pool, BridgeOptions options = {});

  // Joins an open channel to the torrent's engine peers. `role` is this
  // side's part in the signalling.
  void Attach(const std::string& info_hash, const std::string& key, Role role,
              std::shared_ptr<PeerConnection> connection, std::shared_ptr<DataChannel> channel);
  // The connection key behind a bridged peer's loopback address.
  std::optional<std::string> KeyOf(const std::string& address) const { return pool_->KeyOf(address); }
  // Live bridged connections (safe from any thread).
  size_t Count() const;
  // Closes every bridged connection.
  void Close();

  class Link;

 private:
  Bridge(boost::asio::io_context& io, BridgeEngine& engine, std::shared_ptr<LoopbackPool> pool,
         BridgeOptions options)
      : io_(io),
        engine_(engine),
        pool_(std::move(pool)),
        options_(std::move(options)),
        gate_(std::make_shared<PostGate>(io)) {}
  void Forget(const std::string& key);

  boost::asio::io_context& io_;
  BridgeEngine& engine_;  // kept alive by the owner of the bridge
  const std::shared_ptr<LoopbackPool> pool_;
  const BridgeOptions options_;
  // What the channels' callbacks post through (safe from any thread).
  const std::shared_ptr<PostGate> gate_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::shared_ptr<Link>> links_;
  bool closed_ = false;
};

}  // namespace brindlemo::webtorrent
