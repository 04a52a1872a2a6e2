#pragma once
// Why a peer connection ended, told in one log line per connection: who
// ended it (this program's engine, or the remote side and the network) and
// the engine's reason. Every connection the program closes itself is logged
// at info with its reason; closes by the other side go to debug.
//
// Pure functions; used on the engine's alert thread.

#include <libtorrent/close_reason.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/socket_type.hpp>

#include <string>

namespace brindlemo::torrentclient {

struct PeerClose {
  // This program ended the connection (a rule of its engine or its own
  // code), as opposed to the remote side or the network.
  bool by_us = false;
  // An outgoing connection attempt that never connected.
  bool dial_failed = false;
  // The engine's error text, then its close reason when it names one,
  // e.g. "duplicate peer-id (close reason duplicate_peer_id)".
  std::string reason;
};

PeerClose DescribePeerClose(const libtorrent::error_code& ec, libtorrent::operation_t op,
                            libtorrent::close_reason_t reason);

// The network name the peer log lines use: "utp" or "tcp".
std::string NetworkName(libtorrent::socket_type_t type);

// libtorrent's close reason as a word ("duplicate_peer_id"); "none" for none.
std::string CloseReasonName(libtorrent::close_reason_t reason);

}  // namespace brindlemo::torrentclient
