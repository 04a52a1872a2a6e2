#pragma once
// One WebSocket connection to a tracker, ws:// or wss:// (TLS verified
// against the system's certificate store and the tracker's host name).
//
// Lives on one io_context whose single thread runs every method and
// handler; the owner keeps the returned object alive while it wants
// handlers. After Close() no handler runs.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "utils/result.h"

namespace brindlemo::webtorrent {

struct WsUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, at least "/"
};

// ws:// and wss:// only; an error names what is wrong.
Result<WsUrl> ParseWsUrl(const std::string& url);

class WsConnection {
 public:
  struct Handlers {
    std::function<void()> on_open;
    std::function<void(std::string text)> on_message;
    // The connection failed or ended (once; not after Close()).
    std::function<void(const Error& why)> on_closed;
  };

  virtual ~WsConnection() = default;
  // Queues one text frame; frames go out in order once open.
  virtual void Send(std::string text) = 0;
  virtual void Close() = 0;
};

struct WsOptions {
  // Frames larger than this end the connection (a tracker never needs more).
  size_t max_frame = 64 * 1024;
  // From the first byte until the WebSocket handshake is done.
  int connect_timeout_s = 15;
  // Extra CA certificates in PEM (tests); the system's store is always used.
  std::string extra_ca_pem;
};

// Starts connecting at once; handlers run on `io`'s thread.
std::shared_ptr<WsConnection> ConnectWebSocket(boost::asio::io_context& io, const WsUrl& url,
                                               const WsOptions& options, WsConnection::Handlers handlers);

}  // namespace brindlemo::webtorrent
