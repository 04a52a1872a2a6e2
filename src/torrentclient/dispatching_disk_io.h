#pragma once
// The engine's one disk I/O: plain torrents go to their own files through
// positional reads and writes (PlainStorage), torrents with a
// caller-supplied storage (encrypted shares) go to that storage; both run
// on the engine's worker pool. Internal to the engine package
// (includes libtorrent); the session constructs it on its network thread and
// calls every disk_interface operation there.

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/settings_pack.hpp>

#include <memory>

#include "torrentclient/storage.h"
#include "torrentclient/storage_registry.h"

namespace brindlemo::torrentclient {

// Builds the disk I/O for a session.
std::unique_ptr<libtorrent::disk_interface> MakeDispatchingDiskIo(libtorrent::io_context& ioc,
                                                                  libtorrent::settings_interface const& settings,
                                                                  libtorrent::counters& counters,
                                                                  std::shared_ptr<StorageRegistry> registry);

// What a caller-supplied storage learns about a torrent.
TorrentGeometry GeometryOf(const libtorrent::file_storage& files, const libtorrent::sha1_hash& info_hash);

InfoHash ToInfoHash(const libtorrent::sha1_hash& h);
libtorrent::sha1_hash ToSha1(const InfoHash& ih);

}  // namespace brindlemo::torrentclient
