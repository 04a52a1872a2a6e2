#pragma once
// Asking the engine to dial an endpoint.
//
// The engine keeps one record per address (one peer per address). Asked to
// dial an address it already knows at another port, it moves that record to
// the new port but keeps the back-off the old port earned: a minute and more
// after a refused, failed or closed connection, and for good after a few
// failures. A relay's connect request names the port a NAT mapped while the
// tracker lists the announced one, and a WebRTC bridge may get an address an
// earlier bridge had, so the endpoint asked for was never dialled. Here a
// record without a live connection whose port changes starts afresh, as a
// record of a new address would; a record with a live connection stays with
// it (one peer per address), and a request for the port a record already
// has keeps its back-off.

#include <libtorrent/peer_info.hpp>
#include <libtorrent/pex_flags.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "utils/result.h"

namespace brindlemo::torrentclient {

// Hands `endpoint` to the engine with `source` and `flags` as
// torrent_handle::connect_peer does; the engine dials it in its next round.
// Safe from any thread; fails only for a torrent no longer in the engine.
Status DialPeer(const libtorrent::torrent_handle& torrent, const libtorrent::tcp::endpoint& endpoint,
                libtorrent::peer_source_flags_t source, libtorrent::pex_flags_t flags);

}  // namespace brindlemo::torrentclient
