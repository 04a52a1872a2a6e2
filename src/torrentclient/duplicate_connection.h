#pragma once
// Which of two connections to the same peer (the same remote peer id) a
// torrent keeps. Both sides apply the same rules and so keep the same
// connection; the first rule that tells the two apart decides:
//
//   1. a relay tunnel's connection over a direct one;
//   2. the one in the preferred direction: this side dialled it exactly
//      when the remote peer id sorts before the local one (20 bytes,
//      unsigned), so the peer with the higher id is the one that dials;
//   3. a TCP connection over one over UDP (uTP);
//   4. one with a true IPv6 remote address over an IPv4 one;
//   5. otherwise the existing connection stays.
//
// Pure; used on the engine's network thread.

#include <string>
#include <string_view>

#include <libtorrent/error_code.hpp>

namespace brindlemo::torrentclient {

struct ConnectionTraits {
  bool relayed = false;  // carried by one of the relay client's tunnels
  bool dialled = false;  // this side opened it
  bool udp = false;      // runs over uTP
  bool ipv6 = false;     // remote address is IPv6 and not IPv4-mapped
};

// True when `incoming`, a connection that just finished its handshake,
// replaces `existing`; false when `incoming` is refused. Peer ids are the
// raw 20 bytes.
bool NewConnectionPreferred(const ConnectionTraits& existing, const ConnectionTraits& incoming,
                            std::string_view remote_peer_id, std::string_view local_peer_id);

// The error a connection refused or replaced by these rules closes with;
// its text is "existing connection preferred".
libtorrent::error_code ExistingConnectionPreferred();

// The error an incoming relayed connection closes with when a newer one
// came through the same tunnel: its far side lost it.
libtorrent::error_code StaleConnectionReplaced();

// The category of these errors, so close reports count it as this side's own.
const boost::system::error_category& DuplicateConnectionCategory();

}  // namespace brindlemo::torrentclient
