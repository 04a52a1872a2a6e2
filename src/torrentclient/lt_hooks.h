#pragma once
// What the engine's WebRTC side reaches of the libtorrent client beyond
// the facade: the libtorrent handle of a torrent and the WebSocket
// trackers kept from libtorrent. Only for code that works on libtorrent
// directly (torrentclient/lt_bridge_engine); safe from any thread.

#include <libtorrent/torrent_handle.hpp>
#include <vector>

#include "torrentclient/engine.h"
#include "webtorrent/lt_trackers.h"

namespace brindlemo::torrentclient {

// An invalid handle for a torrent not made by CreateTorrentClient.
libtorrent::torrent_handle LtHandleOf(const Torrent& t);
std::vector<webtorrent::TierUrl> WebSocketTrackersOf(const Torrent& t);

}  // namespace brindlemo::torrentclient
