#pragma once
// Rules for our outgoing connections that the engine's settings cannot
// express, applied to each connection as the engine makes it:
//  - the first handshake to every new peer is obfuscated (the engine would
//    start in plain text with peers it learned by itself, and a peer that
//    requires obfuscation then costs a minute's wait before the retry),
//    except to a WebTorrent bridge's address: the far end of a data
//    channel may be a browser, which speaks only the plain protocol;
//  - when the obfuscated try and the plain one the engine falls back to
//    both fail at the handshake, the peer gets one more obfuscated try at
//    once: libtorrent 2.0.8, on the answering side, hashes the key
//    exchange's secret without a leading zero byte, so about one
//    obfuscated handshake in 256 with a peer running it fails, and a peer
//    that requires obfuscation would otherwise wait out the back-off;
//  - endpoints that must be reached over TCP (cloud peers dialled
//    directly) are never kept on uTP: the engine tries uTP first with any
//    new peer, so such a dial is closed at its handshake, before any data,
//    and the peer is dialled again over TCP (at once after an obfuscated
//    first attempt, which the engine retries without waiting);
//  - a relay tunnel's address is dialled only by this program, over uTP:
//    once a connection through a tunnel closed, the engine would dial the
//    address again by itself over TCP (which a tunnel does not carry) and
//    at the port the peer announced (which is not the tunnel's). A
//    connection we dialled through a tunnel that was lost rather than
//    closed on purpose is dialled again, a few times a minute at most.
//
// One object per torrent, used only on the engine's network thread.
// Includes engine internals (the peer record behind a connection): keep it
// out of headers the rest of the program includes.

#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/socket.hpp>

#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace libtorrent {
struct torrent_peer;
}

namespace brindlemo::torrentclient {

class OutgoingRules {
 public:
  explicit OutgoingRules(bool obfuscate) : obfuscate_(obfuscate) {}

  // A connection the engine just made, before its first byte is sent;
  // `tcp_only` when its endpoint must be reached over TCP. Returns true when
  // the connection runs on the wrong transport: the caller closes it at its
  // handshake.
  bool OnNewConnection(const libtorrent::peer_connection_handle& pc, bool tcp_only);
  // A connection of ours closed before its handshake finished.
  void HandshakeFailed(const libtorrent::peer_connection_handle& pc);
  // Closes such a connection at its handshake, before any data; the next
  // Tick lets the engine dial the peer again (now over TCP) in its next
  // round rather than after its reconnect back-off.
  void CloseForTcp(libtorrent::peer_connection_handle& pc);
  // The peer of a closing connection of ours that only uTP reaches is
  // dialled again in the engine's next round once outgoing uTP is on, not
  // after its back-off (a few ticks at most, then the back-off holds).
  void RedialOverUtp(const libtorrent::peer_connection_handle& pc);
  // A connection to or from a relay tunnel's address is closing; `lost`
  // when it was not closed on purpose. Its address is left to this
  // program's own dials from now on, and a lost connection we dialled is
  // due to be dialled again over uTP (at most three times a minute per
  // endpoint).
  void RelayedClosing(const libtorrent::peer_connection_handle& pc, bool lost);
  // Once a second, from the torrent's tick; `utp_on` when the engine dials
  // over uTP now. Returns the tunnel endpoints due to be dialled again: the
  // caller dials those whose tunnel is still open.
  std::vector<libtorrent::tcp::endpoint> Tick(bool utp_on);

 private:
  const bool obfuscate_;
  // Peers whose first outgoing handshake was made obfuscated.
  std::set<const libtorrent::torrent_peer*> obfuscation_tried_;
  // Peers being dialled in plain text after their obfuscated try failed,
  // and those given their second obfuscated try.
  std::set<libtorrent::torrent_peer*> plain_fallback_;
  std::set<const libtorrent::torrent_peer*> obfuscation_retried_;
  // Peers closed for their transport, to be dialled again. The engine keeps
  // a peer's record in its list after the connection closed.
  std::vector<libtorrent::torrent_peer*> redial_;
  // Peers to dial again over uTP, with the ticks each may still wait.
  std::vector<std::pair<libtorrent::torrent_peer*, int>> utp_redial_;
  // Lost tunnel connections to dial again at the next tick, and when each
  // endpoint's current minute of redials began and how many it had.
  std::vector<libtorrent::tcp::endpoint> tunnel_redial_;
  std::map<libtorrent::tcp::endpoint, std::pair<std::chrono::steady_clock::time_point, int>> tunnel_redials_;
};

}  // namespace brindlemo::torrentclient
