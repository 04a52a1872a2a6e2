#pragma once
// The info hashes of the engine's own torrent object, which the disk I/O
// receives as an untyped pointer when the engine opens a storage.

#include <libtorrent/info_hash.hpp>

#include <memory>

namespace brindlemo::torrentclient {

// `torrent` must be the pointer the engine passed to the disk I/O's
// new_torrent; null gives no hashes.
libtorrent::info_hash_t EngineTorrentHashes(const std::shared_ptr<void>& torrent);

}  // namespace brindlemo::torrentclient
