#include "torrentclient/outgoing_rules.h"

#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_peer.hpp>

#include "utils/loopback_ranges.h"

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

namespace {

constexpr int kTunnelRedialsPerMinute = 3;

bool IsBridgedPeer(const lt::tcp::endpoint& remote) {
  const auto& a = remote.address();
  return a.is_v4() && utils::kBridgeLoopbackBlock.Contains(a.to_v4().to_uint());
}

}  // namespace

bool OutgoingRules::OnNewConnection(const lt::peer_connection_handle& pc, bool tcp_only) {
  if (!pc.is_outgoing()) return false;
  auto conn = pc.native_handle();
  lt::torrent_peer* peer = conn ? conn->peer_info_struct() : nullptr;
  if (peer == nullptr) return false;
  if (obfuscate_ && !IsBridgedPeer(pc.remote())) {
    if (obfuscation_tried_.insert(peer).second) {
      // The engine alternates obfuscated and plain attempts from this
      // flag, and retries at once only after an obfuscated one failed.
      peer->pe_support = true;
    } else if (!peer->pe_support) {
      plain_fallback_.insert(peer);
    } else {
      plain_fallback_.erase(peer);
    }
  }
  if (tcp_only) {
    lt::peer_info info;
    pc.get_peer_info(info);
    if (info.flags & lt::peer_info::utp_socket) {
      // The next dial to this peer goes over TCP.
      peer->supports_utp = false;
      return true;
    }
  }
  return false;
}

void OutgoingRules::HandshakeFailed(const lt::peer_connection_handle& pc) {
  auto conn = pc.native_handle();
  lt::torrent_peer* peer = conn ? conn->peer_info_struct() : nullptr;
  if (peer == nullptr || plain_fallback_.erase(peer) == 0) return;
  // The plain try left the flag set for an obfuscated one.
  if (obfuscation_retried_.insert(peer).second) redial_.push_back(peer);
}

void OutgoingRules::CloseForTcp(lt::peer_connection_handle& pc) {
  auto conn = pc.native_handle();
  lt::torrent_peer* peer = conn ? conn->peer_info_struct() : nullptr;
  if (peer != nullptr) {
    // The uTP dial succeeded, so the engine now counts uTP as confirmed.
    peer->supports_utp = false;
    peer->confirmed_supports_utp = false;
  }
  pc.disconnect(lt::error_code(boost::system::errc::wrong_protocol_type, boost::system::generic_category()),
                lt::operation_t::bittorrent);
  if (peer != nullptr) redial_.push_back(peer);
}

void OutgoingRules::RedialOverUtp(const lt::peer_connection_handle& pc) {
  auto conn = pc.native_handle();
  lt::torrent_peer* peer = conn ? conn->peer_info_struct() : nullptr;
  if (peer != nullptr) utp_redial_.emplace_back(peer, 3);
}

void OutgoingRules::RelayedClosing(const lt::peer_connection_handle& pc, bool lost) {
  auto conn = pc.native_handle();
  lt::torrent_peer* peer = conn ? conn->peer_info_struct() : nullptr;
  // The peer still holds this connection, so it is no connect candidate
  // and the engine's count of candidates stays right. Dialling the
  // endpoint (connect_peer) makes it connectable again.
  if (peer != nullptr) peer->connectable = false;
  if (!lost || !pc.is_outgoing()) return;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(tunnel_redials_, [&](const auto& e) { return now - e.second.first >= std::chrono::minutes(1); });
  auto it = tunnel_redials_.try_emplace(pc.remote(), now, 0).first;
  if (it->second.second >= kTunnelRedialsPerMinute) return;
  ++it->second.second;
  RedialOverUtp(pc);
  tunnel_redial_.push_back(pc.remote());
}

std::vector<lt::tcp::endpoint> OutgoingRules::Tick(bool utp_on) {
  std::vector<lt::torrent_peer*> pending;
  pending.swap(redial_);
  for (auto* peer : pending) {
    if (peer->connection != nullptr) {
      redial_.push_back(peer);  // still closing
      continue;
    }
    // Closing stamped the peer as just tried.
    peer->last_connected = 0;
  }
  std::vector<std::pair<lt::torrent_peer*, int>> overUtp;
  overUtp.swap(utp_redial_);
  for (auto [peer, ticks] : overUtp) {
    if (peer->connection == nullptr && utp_on) {
      peer->last_connected = 0;
    } else if (ticks > 1) {
      utp_redial_.emplace_back(peer, ticks - 1);
    }
  }
  std::vector<lt::tcp::endpoint> due;
  due.swap(tunnel_redial_);
  return due;
}

}  // namespace brindlemo::torrentclient
