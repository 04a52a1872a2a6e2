#include "torrentclient/peer_dial.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <libtorrent/aux_/session_interface.hpp>
#include <libtorrent/aux_/session_settings.hpp>
#include <libtorrent/peer_list.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent.hpp>
#include <libtorrent/torrent_peer.hpp>

namespace lt = libtorrent;

namespace brindlemo::torrentclient {

namespace {

// The engine's records of a torrent's peers, which it does not expose: a
// class derived from the member's owner may name the member, and an explicit
// cast reaches the owner, a private base of the torrent.
struct PeerRecords : lt::torrent_hot_members {
  static lt::peer_list* Of(lt::torrent& t) {
    auto& owner = (lt::torrent_hot_members&)t;
    return (owner.*&PeerRecords::m_peer_list).get();
  }
};

// A record's address, read as the engine's own accessor (not exported)
// reads it.
lt::address AddressOf(const lt::torrent_peer& p) {
  if (p.is_v6_addr) return lt::address_v6(static_cast<const lt::ipv6_peer&>(p).addr);
#if TORRENT_USE_I2P
  if (p.is_i2p_addr) return {};
#endif
  return static_cast<const lt::ipv4_peer&>(p).addr;
}

// On the engine's network thread, right before the engine takes `endpoint`.
void RefreshRecord(lt::peer_list& records, const lt::tcp::endpoint& endpoint, int max_failcount) {
  const lt::address addr = endpoint.address();
  // The records are sorted by address.
  auto first = std::partition_point(records.begin(), records.end(),
                                    [&](const lt::torrent_peer* p) { return AddressOf(*p) < addr; });
  auto last = std::find_if(first, records.end(), [&](const lt::torrent_peer* p) { return AddressOf(*p) != addr; });
  if (first == last) return;
  if (std::any_of(first, last, [](const lt::torrent_peer* p) { return p->connection != nullptr; })) return;
  // The engine moves its first record of the address to the new port.
  lt::torrent_peer& p = **first;
  if (p.port == endpoint.port()) return;
  // The engine counts the records it may dial, looks for one only while
  // that count is above zero, and recounts a record only in its own calls.
  // When it was last tried never counts, and the failures count only at
  // their limit: such a record is made unconnectable as well, which the
  // engine undoes right after, counting it then.
  p.last_connected = 0;
  if (static_cast<int>(p.failcount) >= max_failcount) p.connectable = false;
  p.failcount = 0;
}

}  // namespace

Status DialPeer(const lt::torrent_handle& torrent, const lt::tcp::endpoint& endpoint, lt::peer_source_flags_t source,
                lt::pex_flags_t flags) {
  std::shared_ptr<lt::torrent> t = torrent.native_handle();
  if (!t) return Error("torrent is not in the engine");
  lt::aux::session_interface& ses = t->session();
  boost::asio::post(ses.get_context(), [t, torrent, endpoint, source, flags, &ses] {
    if (lt::peer_list* records = PeerRecords::Of(*t)) {
      RefreshRecord(*records, endpoint, ses.settings().get_int(lt::settings_pack::max_failcount));
    }
    // On the network thread the engine takes the endpoint at once.
    try {
      torrent.connect_peer(endpoint, source, flags);
    } catch (...) {
      // The torrent left the engine meanwhile.
    }
  });
  return Ok();
}

}  // namespace brindlemo::torrentclient
