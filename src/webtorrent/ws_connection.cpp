#include "webtorrent/ws_connection.h"

#include <string>

#include "webtorrent/ws_connection_transports.h"

namespace brindlemo::webtorrent {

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
  // A query straight after the authority gets a path: "host:8443?x=1" gives the target "/?x=1".
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (out.target[0] == '?') out.target.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string::npos) return Error("bad host in URL");
  out.port = out.tls ? "443" : "80";
  // Brackets hold an IPv6 host, whose own colons must not be taken for the port separator. The
  // host is stored without them.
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
    // Without a colon the scheme's default port stays.
    if (colon != std::string::npos) out.port = authority.substr(colon + 1);
  }
  // The length and digit checks come before std::stoi, which therefore can't throw. "0" and
  // "70000" fail on range.
  if (out.host.empty() || out.port.empty() || out.port.size() > 5 ||
      out.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(out.port) == 0 ||
      std::stoi(out.port) > 65535) {
    return Error("bad host or port in URL");
  }
  // A fragment is not sent to servers: "/a#b" becomes "/a".
  auto fragment = out.target.find('#');
  if (fragment != std::string::npos) out.target.resize(fragment);
  return out;
}

std::shared_ptr<WsConnection> ConnectWebSocket(boost::asio::io_context& io, const WsUrl& url,
                                               const WsOptions& options, WsConnection::Handlers handlers) {
  if (url.tls) return ConnectTlsWebSocket(io, url, options, std::move(handlers));
  return ConnectPlainWebSocket(io, url, options, std::move(handlers));
}

}  // namespace brindlemo::webtorrent
