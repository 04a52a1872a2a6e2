#pragma once
// What the engine client's plugins and torrents need of the client: its log
// and peer id, the close callbacks and the tasks that run them, the storage
// registry, the completion records, the WebRTC side and the relay client's
// tunnel addresses. Owned jointly by the client, its torrents and the
// plugins (it lives as long as any of them); safe from any thread, with the
// locks named at each field. Includes libtorrent; keep it out of headers
// that the rest of the program includes.

#include <libtorrent/address.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "torrentclient/storage.h"
#include "torrentclient/torrent_client.h"
#include "utils/log.h"

namespace brindlemo::webtorrent {
class WebTorrent;
}  // namespace brindlemo::webtorrent

namespace brindlemo::torrentclient {

class StorageRegistry;

struct ClientShared {
  utils::Entry log{utils::StandardLogger()};
  std::string local_peer_id;
  bool obfuscate_outgoing = true;
  // Whether the engine dials over uTP now (set by the alert thread).
  std::atomic<bool> outgoing_utp{false};
  std::vector<PeerCloseCallback> close_callbacks;
  std::shared_ptr<StorageRegistry> registry;
  std::shared_ptr<PieceCompletionStore> store;
  // WebRTC peers; null when WebTorrent is off. Set before the first torrent
  // is added, never changed after.
  std::shared_ptr<webtorrent::WebTorrent> webtorrent;

  std::mutex peers_mu;
  // Connections reported as added, by plugin address. Guarded by peers_mu.
  std::set<const void*> added;

  std::mutex relay_mu;
  // The relay client's tunnel addresses. Guarded by relay_mu.
  std::set<libtorrent::address> relay_addresses;

  // Whether `a` is one of the relay client's tunnel addresses.
  bool IsRelayAddress(const libtorrent::address& a);

  std::mutex tasks_mu;
  // Close-callback tasks; finished ones are joined as new ones start, the
  // rest when the client closes. Guarded by tasks_mu.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks;
  bool tasks_closed = false;

  // Runs `f` on a task of its own, unless the tasks were joined.
  void RunTask(std::function<void()> f);
  // Joins every task; later RunTask calls run nothing.
  void JoinTasks();
};

}  // namespace brindlemo::torrentclient
