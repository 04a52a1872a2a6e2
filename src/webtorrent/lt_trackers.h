#pragma once
// Keeping WebSocket trackers away from libtorrent, which cannot speak to
// them (it would announce and fail with an error alert each time). The
// engine strips them from what it hands libtorrent, keeps them beside the
// torrent, and puts them back into the metainfo and magnet links it gives
// out, so that browsers given those find the swarm.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <vector>

#include "webtorrent/tracker_protocol.h"

namespace brindlemo::webtorrent {

struct TierUrl {
  int tier = 0;
  std::string url;
  bool operator==(const TierUrl&) const = default;
};

// Removes the ws:// and wss:// trackers of a torrent file and returns them.
std::vector<TierUrl> StripWebSocketTrackers(lt::torrent_info& ti);
// The same for a magnet link's or caller's trackers (`tiers` may be shorter
// than `urls`: missing tiers are 0).
std::vector<TierUrl> StripWebSocketTrackers(std::vector<std::string>& urls, std::vector<int>& tiers);

// Adds `extra` to `into`, skipping URLs already there.
void MergeTrackers(std::vector<TierUrl>& into, const std::vector<TierUrl>& extra);

// The announce list (tiers in order) of `engine` trackers and WebSocket ones.
std::vector<std::vector<std::string>> AnnounceTiers(std::vector<TierUrl> all);

// `magnet` with a "tr" parameter for each URL not yet in it.
std::string AddMagnetTrackers(std::string magnet, const std::vector<TierUrl>& trackers);

}  // namespace brindlemo::webtorrent
