#include "webtorrent/ws_connection_session.h"
#include "webtorrent/ws_connection_transports.h"

namespace brindlemo::webtorrent {

namespace {

namespace asio = boost::asio;
using ws_session::WsSession;
using ws_session::WsTlsStream;

std::shared_ptr<asio::ssl::context> MakeTlsContext(const WsOptions& options) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  // Leaves TLS 1.2 and newer.
  ctx->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  if (!options.extra_ca_pem.empty()) {
    boost::beast::error_code ignored;
    // Adds to the default store, not in place of it. An error here does not stop the connection
    // attempt.
    ctx->add_certificate_authority(asio::buffer(options.extra_ca_pem), ignored);
  }
  return ctx;
}

// Keeps the TLS context alive as long as the stream that uses it.
class TlsSession : public WsSession<WsTlsStream> {
 public:
  TlsSession(asio::io_context& io, WsUrl url, WsOptions options, Handlers handlers,
             std::shared_ptr<asio::ssl::context> ctx)
      : WsSession<WsTlsStream>(io, std::move(url), std::move(options), std::move(handlers), io, *ctx),
        ctx_(std::move(ctx)) {}

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
};

}  // namespace

std::shared_ptr<WsConnection> ConnectTlsWebSocket(boost::asio::io_context& io, const WsUrl& url,
                                                  const WsOptions& options, WsConnection::Handlers handlers) {
  auto s = std::make_shared<TlsSession>(io, url, options, std::move(handlers), MakeTlsContext(options));
  s->Start();
  return s;
}

}  // namespace brindlemo::webtorrent
