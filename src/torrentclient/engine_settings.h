#pragma once
// The engine session's settings for a configuration of the program.
// Includes libtorrent; keep it out of headers that the rest of the program
// includes.

#include <libtorrent/settings_pack.hpp>

#include <string>

#include "torrentclient/torrent_client.h"

namespace brindlemo::torrentclient {

// The session settings for a configuration (peer id already decided).
libtorrent::settings_pack BuildSettings(const EngineConfig& config, const std::string& peer_id);

// PIECE_HASHERS_PER_TORRENT, default 8; an unparsable value logs a warning.
int PieceHashersPerTorrent();

}  // namespace brindlemo::torrentclient
