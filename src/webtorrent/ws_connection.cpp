#include "webtorrent/ws_connection.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>

namespace brindlemo::webtorrent {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
class Session : public WsConnection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... StreamArgs>
  Session(asio::io_context& io, WsUrl url, WsOptions options, Handlers handlers, StreamArgs&&... args)
      : resolver_(io),
        ws_(std::forward<StreamArgs>(args)...),
        url_(std::move(url)),
        options_(std::move(options)),
        handlers_(std::move(handlers)) {}

  void Start() {
    ws_.read_message_max(options_.max_frame);
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(options_.connect_timeout_s));
    resolver_.async_resolve(url_.host, url_.port,
                            [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                              if (ec) return self->Fail("resolving", ec);
                              self->OnResolved(r);
                            });
  }

  void Send(std::string text) override {
    if (closed_) return;
    out_.push_back(std::move(text));
    if (open_ && out_.size() == 1) WriteNext();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    handlers_ = {};
    resolver_.cancel();
    beast::error_code ignored;
    // The WebSocket layer's time-out wait (its ping a minute after the last
    // read) would otherwise stay queued until it expires, keeping the
    // caller's io_context busy that long. The socket's own waits end with
    // the operations that the close below cancels.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void OnResolved(const tcp::resolver::results_type& results) {
    beast::get_lowest_layer(ws_).async_connect(
        results, [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return self->Fail("connecting", ec);
          self->OnConnected();
        });
  }

  void OnConnected() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str())) {
        return Fail("setting the TLS server name", beast::error_code(static_cast<int>(::ERR_get_error()),
                                                                     asio::error::get_ssl_category()));
      }
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(url_.host));
      tls.async_handshake(asio::ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Fail("TLS handshake", ec);
        self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    // The WebSocket layer keeps its own time-outs from here on: a silent
    // tracker is pinged and dropped after the idle time-out.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = std::chrono::seconds(options_.connect_timeout_s);
    t.idle_timeout = std::chrono::seconds(120);
    t.keep_alive_pings = true;
    ws_.set_option(t);
    std::string host = url_.host;
    if ((url_.tls && url_.port != "443") || (!url_.tls && url_.port != "80")) host += ":" + url_.port;
    ws_.async_handshake(host, url_.target, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->Fail("WebSocket handshake", ec);
      self->OnOpen();
    });
  }

  void OnOpen() {
    if (closed_) return;
    open_ = true;
    ws_.text(true);
    if (handlers_.on_open) handlers_.on_open();
    if (closed_) return;
    if (!out_.empty()) WriteNext();
    Read();
  }

  void Read() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Fail("reading", ec);
      if (self->closed_) return;
      std::string text = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      if (self->handlers_.on_message) self->handlers_.on_message(std::move(text));
      if (!self->closed_) self->Read();
    });
  }

  void WriteNext() {
    ws_.async_write(asio::buffer(out_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Fail("writing", ec);
      if (self->closed_) return;
      self->out_.pop_front();
      if (!self->out_.empty()) self->WriteNext();
    });
  }

  void Fail(const char* step, beast::error_code ec) {
    if (closed_) return;
    auto on_closed = std::move(handlers_.on_closed);
    Close();
    if (on_closed) on_closed(Error::FromCode(step, ec));
  }

  tcp::resolver resolver_;
  Stream ws_;
  WsUrl url_;
  WsOptions options_;
  Handlers handlers_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  bool open_ = false;
  bool closed_ = false;
};

std::shared_ptr<asio::ssl::context> MakeTlsContext(const WsOptions& options) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  if (!options.extra_ca_pem.empty()) {
    beast::error_code ignored;
    ctx->add_certificate_authority(asio::buffer(options.extra_ca_pem), ignored);
  }
  return ctx;
}

// Keeps the TLS context alive as long as the stream that uses it.
class TlsSession : public Session<TlsStream> {
 public:
  TlsSession(asio::io_context& io, WsUrl url, WsOptions options, Handlers handlers,
             std::shared_ptr<asio::ssl::context> ctx)
      : Session<TlsStream>(io, std::move(url), std::move(options), std::move(handlers), io, *ctx),
        ctx_(std::move(ctx)) {}

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
};

}  // namespace

Result<WsUrl> ParseWsUrl(const std::string& url) {
  WsUrl out;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return Error("not a ws:// or wss:// URL");
  }
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (out.target[0] == '?') out.target.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string::npos) return Error("bad host in URL");
  out.port = out.tls ? "443" : "80";
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Error("bad host in URL");
    out.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error("bad host in URL");
      out.port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) out.port = authority.substr(colon + 1);
  }
  if (out.host.empty() || out.port.empty() || out.port.size() > 5 ||
      out.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(out.port) == 0 ||
      std::stoi(out.port) > 65535) {
    return Error("bad host or port in URL");
  }
  auto fragment = out.target.find('#');
  if (fragment != std::string::npos) out.target.resize(fragment);
  return out;
}

std::shared_ptr<WsConnection> ConnectWebSocket(asio::io_context& io, const WsUrl& url, const WsOptions& options,
                                               WsConnection::Handlers handlers) {
  if (url.tls) {
    auto s = std::make_shared<TlsSession>(io, url, options, std::move(handlers), MakeTlsContext(options));
    s->Start();
    return s;
  }
  auto s = std::make_shared<Session<PlainStream>>(io, url, options, std::move(handlers), io);
  s->Start();
  return s;
}

}  // namespace brindlemo::webtorrent
