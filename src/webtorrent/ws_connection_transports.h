#pragma once
// The two kinds of WebSocket connection ConnectWebSocket chooses between,
// each built in a file of its own so that neither this header nor its
// callers pull in Beast.

#include <memory>

#include "webtorrent/ws_connection.h"

namespace brindlemo::webtorrent {

// ws://: the WebSocket over plain TCP.
std::shared_ptr<WsConnection> ConnectPlainWebSocket(boost::asio::io_context& io, const WsUrl& url,
                                                    const WsOptions& options, WsConnection::Handlers handlers);

// wss://: the WebSocket over TLS, verified against the system's store, the
// extra CA certificates in `options` and the URL's host name.
std::shared_ptr<WsConnection> ConnectTlsWebSocket(boost::asio::io_context& io, const WsUrl& url,
                                                  const WsOptions& options, WsConnection::Handlers handlers);

}  // namespace brindlemo::webtorrent
