#pragma once
// An in-process stand-in for the WebRTC transport: offers and answers are
// tokens, and an answered offer links two data channels that hand each
// message straight to the other side. Lets tests run the tracker clients,
// the bridge and two real engines end to end without ICE, DTLS or SCTP.
// Every factory made from one network reaches the others. Safe from any
// thread.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "webtorrent/rtc.h"

namespace brindlemo::testing {

class LinkedRtcNetwork : public std::enable_shared_from_this<LinkedRtcNetwork> {
 public:
  class Channel : public webtorrent::DataChannel {
   public:
    void SetHandlers(Handlers h) override {
      std::lock_guard lock(mu_);
      handlers_ = std::move(h);
    }
    size_t MaxMessageSize() const override { return 256 * 1024; }
    bool Send(std::string_view message) override {
      std::shared_ptr<Channel> other;
      {
        std::lock_guard lock(mu_);
        if (closed_) return true;
        other = other_.lock();
      }
      if (other) other->Receive(std::string(message));
      return true;
    }
    void SetReceiving(bool) override {}
    void Close() override {
      std::shared_ptr<Channel> other;
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        other = other_.lock();
        handlers_ = {};
      }
      if (other) other->Ended();
    }
    void Link(const std::shared_ptr<Channel>& other) {
      std::lock_guard lock(mu_);
      other_ = other;
    }
    void Ended() {
      Handlers h;
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        h = std::move(handlers_);
        handlers_ = {};
      }
      if (h.on_closed) h.on_closed();
    }

   private:
    void Receive(std::string message) {
      std::function<void(std::string)> f;
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        f = handlers_.on_message;
      }
      if (f) f(std::move(message));
    }
    std::mutex mu_;
    Handlers handlers_;
    std::weak_ptr<Channel> other_;
    bool closed_ = false;
  };

  class Connection : public webtorrent::PeerConnection {
   public:
    Connection(std::shared_ptr<LinkedRtcNetwork> net, webtorrent::Role role, Handlers h)
        : net_(std::move(net)), role_(role), handlers_(std::move(h)), channel_(std::make_shared<Channel>()) {}

    Status SetRemoteDescription(const std::string& sdp) override;
    // The data channel's entry in the shape of the real report.
    std::string StatsReport() const override {
      std::lock_guard lock(mu_);
      if (closed_) return "";
      return opened_ ? R"({"D1":{"type":"data-channel","state":"open"}})" : "{}";
    }
    void Close() override {
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
      }
      channel_->Close();
      handlers_.on_closed();
    }
    void Start(const std::string& token) {
      token_ = token;
      if (role_ == webtorrent::Role::kOffer) handlers_.on_local_description("offer:" + token);
    }
    void Open() {
      {
        std::lock_guard lock(mu_);
        opened_ = true;
      }
      handlers_.on_channel_open(channel_);
    }
    const std::shared_ptr<Channel>& channel() const { return channel_; }

   private:
    std::shared_ptr<LinkedRtcNetwork> net_;
    const webtorrent::Role role_;
    Handlers handlers_;
    std::shared_ptr<Channel> channel_;
    std::string token_;  // guarded by the network's mu_ once shared
    mutable std::mutex mu_;
    bool closed_ = false;  // guarded by mu_
    bool opened_ = false;  // guarded by mu_
  };

  class Factory : public webtorrent::PeerConnectionFactory {
   public:
    explicit Factory(std::shared_ptr<LinkedRtcNetwork> net) : net_(std::move(net)) {}
    Result<std::shared_ptr<webtorrent::PeerConnection>> Create(webtorrent::Role role,
                                                               webtorrent::PeerConnection::Handlers h) override {
      auto c = std::make_shared<Connection>(net_, role, std::move(h));
      c->Start(net_->Register(c));
      return std::shared_ptr<webtorrent::PeerConnection>(c);
    }

   private:
    std::shared_ptr<LinkedRtcNetwork> net_;
  };

  static std::shared_ptr<LinkedRtcNetwork> Make() { return std::shared_ptr<LinkedRtcNetwork>(new LinkedRtcNetwork()); }
  std::shared_ptr<Factory> NewFactory() { return std::make_shared<Factory>(shared_from_this()); }

  std::string Register(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    std::string token = std::to_string(++next_);
    by_token_[token] = c;
    return token;
  }

 private:
  LinkedRtcNetwork() = default;
  std::mutex mu_;
  int next_ = 0;
  std::map<std::string, std::weak_ptr<Connection>> by_token_;
};

// The answering side learns the offer: it answers with the offer's token.
// The offering side learns the answer: both channels link and open.
inline Status LinkedRtcNetwork::Connection::SetRemoteDescription(const std::string& sdp) {
  if (role_ == webtorrent::Role::kAnswer) {
    if (sdp.rfind("offer:", 0) != 0) return Error("not an offer");
    {
      std::lock_guard lock(net_->mu_);
      token_ = sdp.substr(6);
    }
    handlers_.on_local_description("answer:" + token_);
    return {};
  }
  if (sdp != "answer:" + token_) return Error("not the answer to this offer");
  std::shared_ptr<Connection> answerer;
  {
    // The answering connection registered the offer's token under its own;
    // find it among the network's connections.
    std::lock_guard lock(net_->mu_);
    for (auto& [t, weak] : net_->by_token_) {
      auto c = weak.lock();
      if (c && c.get() != this && c->role_ == webtorrent::Role::kAnswer && c->token_ == token_) answerer = c;
    }
  }
  if (!answerer) return Error("answerer gone");
  channel_->Link(answerer->channel());
  answerer->channel()->Link(channel_);
  answerer->Open();
  Open();
  return {};
}

}  // namespace brindlemo::testing
