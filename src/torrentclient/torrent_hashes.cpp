/*
 * Casts the untyped pointer back to libtorrent's torrent, with no runtime check that it is one.
 */
#include "torrentclient/torrent_hashes.h"

#include <libtorrent/torrent.hpp>

namespace brindlemo::torrentclient {

libtorrent::info_hash_t EngineTorrentHashes(const std::shared_ptr<void>& torrent) {
  if (!torrent) return {};
  return static_cast<const libtorrent::torrent*>(torrent.get())->info_hash();
}

}  // namespace brindlemo::torrentclient
