/*
 * Builds the shared state machine over a bare TCP stream and starts it; Start() needs the
 * shared_ptr to exist already, since its handlers hold the session.
 */
#include "webtorrent/ws_connection_session.h"
#include "webtorrent/ws_connection_transports.h"

namespace brindlemo::webtorrent {

std::shared_ptr<WsConnection> ConnectPlainWebSocket(boost::asio::io_context& io, const WsUrl& url,
                                                    const WsOptions& options, WsConnection::Handlers handlers) {
  using Session = ws_session::WsSession<ws_session::WsPlainStream>;
  auto s = std::make_shared<Session>(io, url, options, std::move(handlers), io);
  s->Start();
  return s;
}

}  // namespace brindlemo::webtorrent
