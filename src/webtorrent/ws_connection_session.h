#pragma once
// The state machine behind one WebSocket connection, for either stream:
// resolve, connect, TLS handshake (wss only), WebSocket handshake, then
// frames in both directions. Beast's templates make each stream's instance
// costly to build, so it is spread over files that compile in parallel:
// each stream's opening in ws_connection_plain.cpp and ws_connection_tls.cpp,
// its frames in ws_connection_plain_frames.cpp and
// ws_connection_tls_frames.cpp.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <type_traits>

#include "webtorrent/ws_connection.h"

namespace brindlemo::webtorrent::ws_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using WsPlainStream = websocket::stream<beast::tcp_stream>;
using WsTlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
class WsSession : public WsConnection, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  template <class... StreamArgs>
  WsSession(asio::io_context& io, WsUrl url, WsOptions options, Handlers handlers, StreamArgs&&... args)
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
    if constexpr (std::is_same_v<Stream, WsTlsStream>) {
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

  // Frames in and out; defined in ws_connection_session_frames.h, which
  // only the files that instantiate them include.
  void Read();
  void WriteNext();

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

}  // namespace brindlemo::webtorrent::ws_session
