/*
 * Joins a WebRTC data channel to the engine through a loopback TCP connection and copies bytes
 * both ways, with one Link per peer key. Attach leases an address, records the Link and starts it;
 * an offering link waits for the engine to dial in, an answering one dials the engine, and both
 * meet in Joined. Each direction slows its source: the next engine read waits until the channel
 * accepts the last chunk, and the channel is paused while too many bytes await the engine.
 * Link::Close tears everything down and removes the map entry.
 */
#include "webtorrent/bridge.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "utils/log.h"

namespace brindlemo::webtorrent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One data channel joined to one engine connection. Only on the
// io_context thread, apart from the channel's handlers, which hop to it.
class Bridge::Link : public std::enable_shared_from_this<Bridge::Link> {
 public:
  // The chunk size is the smaller of our limit and the channel's, so one read fits one message:
  // 16384 against 65536 gives 16384. It reads channel_, which must therefore stay declared before
  // chunk_. A channel limit of 0 counts as 1.
  Link(asio::io_context& io, std::shared_ptr<PostGate> gate, std::weak_ptr<Bridge> bridge, std::string info_hash,
       std::string key, std::shared_ptr<PeerConnection> connection, std::shared_ptr<DataChannel> channel,
       std::unique_ptr<LoopbackPool::Lease> lease, const BridgeOptions& options)
      : gate_(std::move(gate)),
        bridge_(std::move(bridge)),
        info_hash_(std::move(info_hash)),
        key_(std::move(key)),
        connection_(std::move(connection)),
        channel_(std::move(channel)),
        lease_(std::move(lease)),
        options_(options),
        acceptor_(io),
        socket_(io),
        timer_(io),
        chunk_(std::min(options.max_message, std::max<size_t>(channel_->MaxMessageSize(), 1))) {}

  // Needs a link already owned by a shared_ptr, so this work cannot move into the constructor. The
  // handlers hold weak references because the link owns the channel; strong ones could form a
  // cycle.
  void Start(Role role, BridgeEngine& engine) {
    std::weak_ptr<Link> weak = shared_from_this();
    DataChannel::Handlers h;
    h.on_message = [weak, gate = gate_](std::string message) {
      gate->Post([weak, message = std::move(message)]() mutable {
        // The link is locked only after the hop, so one destroyed in the meantime makes the posted
        // work do nothing.
        if (auto self = weak.lock()) self->FromChannel(std::move(message));
      });
    };
    h.on_writable = [weak, gate = gate_] {
      gate->Post([weak] {
        if (auto self = weak.lock()) self->ChannelWritable();
      });
    };
    h.on_closed = [weak, gate = gate_] {
      gate->Post([weak] {
        if (auto self = weak.lock()) self->Close("data channel closed");
      });
    };
    channel_->SetHandlers(std::move(h));

    timer_.expires_after(options_.connect_timeout);
    timer_.async_wait([weak](const error_code& ec) {
      // Cancelling cannot recall a handler that is already queued with success, so joined_ is
      // tested as well as ec.
      if (auto self = weak.lock(); self && !ec && !self->joined_) self->Close("engine connection timed out");
    });
    if (role == Role::kOffer) {
      Listen(engine);
    } else {
      Dial(engine);
    }
  }

  void Close(const char* why) {
    if (closed_) return;
    // Set before anything is closed, so a repeated call returns at once and the cancelled socket
    // operations find the flag when their handlers run.
    closed_ = true;
    utils::Log().WithField("key", key_).WithField("reason", why).Debug("Bridged WebRTC peer closed");
    error_code ignored;
    acceptor_.close(ignored);
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    channel_->Close();
    connection_->Close();
    // This drops the map's reference to the link. Callers hold their own, so the object outlives
    // the call.
    if (auto bridge = bridge_.lock()) bridge->Forget(key_);
  }

 private:
  // Offering side: the engine dials our own loopback address.
  void Listen(BridgeEngine& engine) {
    error_code ec;
    // Port 0 lets the system choose a free port, which is read back after binding. The chained
    // checks skip the remaining steps after the first failure.
    tcp::endpoint ep(asio::ip::make_address(lease_->Address(), ec), 0);
    if (!ec) acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(1, ec);
    if (ec) return Fail("listening for the engine", ec);
    uint16_t port = acceptor_.local_endpoint(ec).port();
    // The accept is pending before the engine hears of the port, so it can dial straight away. The
    // captured self keeps the link and its sockets alive until the handler has run.
    acceptor_.async_accept(socket_, [self = shared_from_this()](const error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->Fail("accepting the engine", ec);
      error_code ignored;
      self->acceptor_.close(ignored);
      self->Joined();
    });
    if (auto st = engine.AddBridgedPeer(info_hash_, lease_->Address(), port); !st.ok()) {
      utils::Log().WithField("key", key_).WithError(st.error()).Debug("Engine refused the bridged peer");
      Close("engine refused the peer");
    }
  }

  // Answering side: we reach the engine's listen port from our own address.
  void Dial(BridgeEngine& engine) {
    uint16_t port = engine.ListenPort();
    if (port == 0) return Close("engine not listening");
    error_code ec;
    tcp::endpoint local(asio::ip::make_address(lease_->Address(), ec), 0);
    tcp::endpoint remote(asio::ip::make_address(options_.engine_host, ec), port);
    if (!ec) socket_.open(tcp::v4(), ec);
    // Binding before connecting makes the engine see the leased address as the peer's source.
    if (!ec) socket_.bind(local, ec);
    if (ec) return Fail("binding the bridge socket", ec);
    socket_.async_connect(remote, [self = shared_from_this()](const error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->Fail("connecting to the engine", ec);
      self->Joined();
    });
  }

  void Joined() {
    joined_ = true;
    timer_.cancel();
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    ReadEngine();
    // Messages that came before the join were only queued, so their first write starts here.
    if (!to_engine_.empty()) WriteEngine();
  }

  // Engine -> channel.
  void ReadEngine() {
    read_buf_.resize(chunk_);
    socket_.async_read_some(asio::buffer(read_buf_), [self = shared_from_this()](const error_code& ec, size_t n) {
      if (self->closed_) return;
      if (ec) return self->Close(ec == asio::error::eof ? "engine closed" : "engine socket failed");
      self->pending_.assign(self->read_buf_.data(), n);
      self->SendPending();
    });
  }

  void SendPending() {
    // While Send refuses, the chunk stays in pending_ and no read is outstanding, so at most one
    // chunk is held and TCP makes the engine wait.
    if (!channel_->Send(pending_)) return;  // resumes on on_writable
    pending_.clear();
    ReadEngine();
  }

  void ChannelWritable() {
    // An empty pending_ means there is nothing to resume; going on could start a second read into
    // the same buffer.
    if (closed_ || pending_.empty()) return;
    SendPending();
  }

  // Channel -> engine.
  void FromChannel(std::string message) {
    if (closed_ || message.empty()) return;
    queued_ += message.size();
    to_engine_.push_back(std::move(message));
    // Two marks keep the channel from flapping. With marks of 100 and 40, receiving stops at 100
    // queued bytes and resumes only once writes bring the queue to 40 or less. Messages already on
    // their way are still queued.
    if (receiving_ && queued_ >= options_.high_water) {
      receiving_ = false;
      channel_->SetReceiving(false);
    }
    // A size of 1 means the queue was empty and no write is running. Otherwise the completion
    // handler goes on to this message; two writes at once could mix their bytes.
    if (joined_ && to_engine_.size() == 1) WriteEngine();
  }

  void WriteEngine() {
    // The front string must stay in place until the write completes, so it is popped only in the
    // handler. Appending to a deque does not move its elements.
    asio::async_write(socket_, asio::buffer(to_engine_.front()),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->Close("engine socket failed");
                        self->queued_ -= self->to_engine_.front().size();
                        self->to_engine_.pop_front();
                        if (!self->receiving_ && self->queued_ <= self->options_.low_water) {
                          self->receiving_ = true;
                          self->channel_->SetReceiving(true);
                        }
                        if (!self->to_engine_.empty()) self->WriteEngine();
                      });
  }

  void Fail(const char* step, const error_code& ec) {
    utils::Log().WithField("key", key_).WithField("error", ec.message()).Debugf("Bridge: {} failed", step);
    Close(step);
  }

  const std::shared_ptr<PostGate> gate_;
  // Weak because the bridge's map owns the links.
  std::weak_ptr<Bridge> bridge_;
  const std::string info_hash_;
  const std::string key_;
  const std::shared_ptr<PeerConnection> connection_;
  const std::shared_ptr<DataChannel> channel_;
  const std::unique_ptr<LoopbackPool::Lease> lease_;
  const BridgeOptions options_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const size_t chunk_;
  std::vector<char> read_buf_;
  std::string pending_;  // read from the engine, refused by the channel so far
  std::deque<std::string> to_engine_;
  size_t queued_ = 0;  // bytes in to_engine_
  bool receiving_ = true;
  bool joined_ = false;
  bool closed_ = false;
};

std::shared_ptr<Bridge> Bridge::Create(asio::io_context& io, BridgeEngine& engine, std::shared_ptr<LoopbackPool> pool,
                                       BridgeOptions options) {
  return std::shared_ptr<Bridge>(new Bridge(io, engine, std::move(pool), std::move(options)));
}

void Bridge::Attach(const std::string& info_hash, const std::string& key, Role role,
                    std::shared_ptr<PeerConnection> connection, std::shared_ptr<DataChannel> channel) {
  asio::post(io_, [self = shared_from_this(), info_hash, key, role, connection = std::move(connection),
                   channel = std::move(channel)]() mutable {
    std::unique_ptr<LoopbackPool::Lease> lease;
    {
      std::lock_guard lock(self->mu_);
      // A closed bridge or a key already in use leaves the lease null, just as an Acquire that
      // yields none does. The newcomer is then closed and the existing link is untouched.
      if (!self->closed_ && !self->links_.count(key)) lease = self->pool_->Acquire(key);
    }
    if (!lease) {
      channel->Close();
      connection->Close();
      return;
    }
    auto link = std::make_shared<Link>(self->io_, self->gate_, self, info_hash, key, connection, channel,
                                       std::move(lease), self->options_);
    {
      std::lock_guard lock(self->mu_);
      // Stored before Start, which may close the link at once, for example when the engine is not
      // listening. Forget must find the entry then, or a dead link would stay in the map and block
      // its key.
      self->links_[key] = link;
    }
    link->Start(role, self->engine_);
  });
}

size_t Bridge::Count() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

void Bridge::Close() {
  asio::post(io_, [self = shared_from_this()] {
    std::map<std::string, std::shared_ptr<Link>> links;
    {
      std::lock_guard lock(self->mu_);
      self->closed_ = true;
      // A copy is walked without the lock because Link::Close calls Forget, which takes mu_ and
      // erases from links_. Holding the lock would deadlock, and walking the map itself would
      // break the iteration.
      links = self->links_;
    }
    for (auto& [key, link] : links) link->Close("bridge closed");
    // The transport may still call back; nothing of it reaches us now.
    self->gate_->Shut();
  });
}

void Bridge::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  links_.erase(key);
}

}  // namespace brindlemo::webtorrent
