#pragma once
// Internals of the libtorrent-backed client shared with its tests: the
// settings the program applies. Includes libtorrent; keep it out of headers
// that the rest of the program includes.

#include <libtorrent/settings_pack.hpp>

#include "torrentclient/torrent_client.h"

namespace brindlemo::torrentclient {

// The session settings for a configuration (peer id already decided).
libtorrent::settings_pack BuildSettings(const EngineConfig& config, const std::string& peer_id);

// PIECE_HASHERS_PER_TORRENT, default 8; an unparsable value logs a warning.
int PieceHashersPerTorrent();

}  // namespace brindlemo::torrentclient
