/*
 * Turns one configured ICE server string into a transport kind, host and port. It peels the text
 * in a fixed order: scheme, query, then host, and what remains is the port. Each step narrows the
 * same view, so a later step relies on the earlier ones having removed their part.
 */
#include "webrtc/ice_server_url.h"

#include <fmt/format.h>

#include <charconv>

namespace brindlemo::webrtc {

Result<IceServerUrl> ParseIceServerUrl(std::string_view url) {
  // Host names are at most 253 characters; the rest is scheme and port.
  if (url.size() > 300) return Error("ICE server URL too long");
  IceServerUrl out;
  std::string_view rest;
  if (url.starts_with("stun:")) {
    rest = url.substr(5);
  } else if (url.starts_with("turn:")) {
    out.kind = IceServerUrl::Kind::TurnUdp;
    rest = url.substr(5);
  } else {
    return Error(fmt::format("unsupported ICE server URL {}", url));
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    // A query is accepted on TURN URLs only, in these two spellings; udp keeps the kind that the
    // scheme set.
    if (out.kind == IceServerUrl::Kind::Stun || (query != "transport=udp" && query != "transport=tcp"))
      return Error(fmt::format("unsupported ICE server URL {}", url));
    if (query == "transport=tcp") out.kind = IceServerUrl::Kind::TurnTcp;
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("bad host in ICE server URL {}", url));
    out.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return Error(fmt::format("bad host in ICE server URL {}", url));
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // "::1" without brackets splits at its last colon, leaving the host ":", which the check below
    // refuses. With no colon the whole text is the host.
    auto colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  bool bracketed = url.find('[') != std::string_view::npos;
  if (out.host.empty() || out.host.find_first_of(bracketed ? "/@ []" : "/@ :[]") != std::string::npos)
    return Error(fmt::format("bad host in ICE server URL {}", url));
  if (!port.empty()) {
    // Parsing stops at the first non-digit, so "34x8" leaves end short; 70000 overflows and sets
    // ec.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || end != port.data() + port.size() || out.port == 0)
      return Error(fmt::format("bad port in ICE server URL {}", url));
  }
  return out;
}

}  // namespace brindlemo::webrtc
