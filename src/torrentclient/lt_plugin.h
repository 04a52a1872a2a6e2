#pragma once
// The program's plugin for the engine session. Per torrent it keeps the
// peer lifecycle (connected and closed, with the close callbacks), the
// cloud token in the extension handshake, the rules for two connections to
// one peer and for the relay's tunnels (which connection stays, when
// direct connections give way, which connections are dialled again), the
// outgoing rules, and reports each piece's check to its records.
//
// Made once for the session; the engine calls it only on its network
// thread. A torrent takes part when it is added with its TorrentContext as
// the user data. Includes engine internals: keep it out of headers the
// rest of the program includes.

#include <libtorrent/extensions.hpp>

#include <memory>

namespace brindlemo::torrentclient {

class BrSessionPlugin final : public libtorrent::plugin {
 public:
  std::shared_ptr<libtorrent::torrent_plugin> new_torrent(libtorrent::torrent_handle const&,
                                                          libtorrent::client_data_t ud) override;
};

}  // namespace brindlemo::torrentclient
