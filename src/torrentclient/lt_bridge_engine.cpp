#include "torrentclient/lt_bridge_engine.h"

#include <libtorrent/peer_info.hpp>

#include "torrentclient/lt_hooks.h"
#include "torrentclient/peer_dial.h"

namespace brindlemo::torrentclient {

namespace lt = libtorrent;

Status LtBridgeEngine::AddBridgedPeer(const std::string& info_hash, const std::string& ip, uint16_t port) {
  auto t = client_.FindTorrent(InfoHash::FromBytes(info_hash));
  if (!t) return Error("no such torrent");
  lt::torrent_handle h = LtHandleOf(*t);
  if (!h.is_valid()) return Error("torrent is not in the engine");
  lt::error_code ec;
  auto addr = lt::make_address(ip, ec);
  if (ec) return Error("bad bridge address " + ip);
  // No pex_encryption and no pex_utp: the engine dials plain TCP at once.
  // Browsers cannot speak header obfuscation, and a first encrypted try
  // would be the first bytes the remote sees.
  auto dialled = DialPeer(h, lt::tcp::endpoint(addr, port), lt::peer_info::tracker, lt::pex_flags_t{});
  if (!dialled.ok()) return Wrap("adding bridged peer", dialled.error());
  return Ok();
}

uint16_t LtBridgeEngine::ListenPort() const { return static_cast<uint16_t>(client_.ListenPort()); }

std::vector<std::vector<std::string>> LtBridgeEngine::AnnounceList(const std::string& info_hash) const {
  auto t = client_.FindTorrent(InfoHash::FromBytes(info_hash));
  if (!t) return {};
  std::vector<webtorrent::TierUrl> all;
  lt::torrent_handle h = LtHandleOf(*t);
  try {
    if (h.is_valid()) {
      for (const auto& ae : h.trackers()) all.push_back({ae.tier, ae.url});
    }
  } catch (...) {
    // A torrent leaving the engine: its WebSocket trackers still count.
  }
  webtorrent::MergeTrackers(all, WebSocketTrackersOf(*t));
  return webtorrent::AnnounceTiers(std::move(all));
}

std::optional<webtorrent::AnnounceStatus> LtBridgeEngine::TorrentStatus(const std::string& info_hash) const {
  auto t = client_.FindTorrent(InfoHash::FromBytes(info_hash));
  if (!t) return std::nullopt;
  auto stats = t->Stats();
  return webtorrent::AnnounceStatus{stats.bytes_written_data, stats.bytes_read_data, t->BytesMissing()};
}

}  // namespace brindlemo::torrentclient
