/*
 * Feeds a running share's torrent with peers from the tracker and the cloud, and tells the tracker
 * where this client can be reached. Each loop makes a pass and then waits on the share's stop
 * signal, the task set's Stopping and its own timer, listed in that order, so a wait result of 2
 * is what leads to another pass. The cloud loop dials first and opens tunnels second, because the
 * dial marks left by the first step hold back tunnels in the second. Those marks, and the running
 * mark with its run number, live in the ShareInfo and are reached through its callbacks.
 */
#include "client/share/peer_discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "client/share/share_info.h"
#include "client/share/share_stats.h"
#include "utils/env_vars.h"
#include "utils/incremental_ticker.h"
#include "utils/net.h"
#include "utils/text.h"

namespace brindlemo::client {

namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // An empty or all-blank text has no first character to keep; returning here also keeps npos out
  // of substr, which would throw.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The address in its canonical text form, an IPv4-mapped IPv6 address as
// its IPv4 address; none when the text is not an IP address.
std::optional<std::string> CanonicalIP(const std::string& text) {
  // INET6_ADDRSTRLEN is the longer of the two text limits, so one buffer serves both address
  // families.
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  // inet_pton takes neither surrounding blanks nor a port, so callers with hand-typed text trim it
  // first.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // The last four bytes of a mapped address are the IPv4 address, already in network order as
      // in_addr holds it, so they are copied without a byte swap.
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
    return std::string(buf);
  }
  return std::nullopt;
}

bool ParsesAsIP(const std::string& text) { return CanonicalIP(text).has_value(); }

std::string AddressText(const std::string& ip, int port) {
  // Without the brackets the port could not be told from the last group of an IPv6 address.
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// Takes the wide integer so that the check comes before any narrowing to uint16_t: 65537 is
// refused here, whereas a cast first would turn it into port 1.
bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace

Result<std::string> DiscoveryHost::GetOutboundIP() { return utils::GetOutboundIP(); }

// ---- Plain functions ----

std::vector<torrentclient::PeerAddress> TrackerPeers(const messages::PeersInfoResponse* answer,
                                                     const std::string& ownPeerId, bool complete) {
  std::vector<torrentclient::PeerAddress> out;
  if (!answer) return out;
  std::set<std::string> seen;
  for (const auto& p : answer->Peers) {
    // The tracker's list may name this client too; dropping that entry keeps the torrent from
    // dialling itself.
    if (p.PeerId == ownPeerId) continue;
    if (p.Ip.empty() || !ValidPort(p.Port)) continue;
    // Two complete sides have nothing to exchange. While this share still lacks bytes, seeders
    // pass this test.
    if (complete && p.Left == 0) continue;
    auto ip = CanonicalIP(p.Ip);
    if (!ip || !utils::IsDialablePeerIP(*ip)) continue;
    // The key is built from the canonical address, so the mapped and the plain form of one IPv4
    // address with the same port count as one peer. The first entry wins; the same address with
    // another port is a different peer.
    if (!seen.insert(AddressText(*ip, static_cast<int>(p.Port))).second) continue;
    torrentclient::PeerAddress addr;
    addr.ip = *ip;
    addr.port = static_cast<uint16_t>(p.Port);
    addr.source = "Tr";
    out.push_back(std::move(addr));
  }
  return out;
}

std::string trackerPeerFingerprint(const std::vector<torrentclient::PeerAddress>& peers) {
  std::vector<std::string> texts;
  texts.reserve(peers.size());
  for (const auto& p : peers) texts.push_back(AddressText(p.ip, p.port));
  // Sorting makes the text independent of the tracker's order, so a reshuffled list does not count
  // as a change and does not reset the polling interval.
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += texts[i];
  }
  return out;
}

// Doubles the interval up to a ceiling and starts over on a change. From 0 with idle peers and no
// change the results are 1, 2, 4, 8, 10, 10 seconds; with active peers they go on 8, 16, 32, 60.
// At 16 seconds, losing the active peers puts the interval above the idle ceiling of 10, so it
// returns to 1 second instead of being cut to 10.
Duration nextTrackerPeerInterval(Duration current, bool fingerprintChanged, bool activePeers) {
  Duration ceiling = activePeers ? kTrackerPeerActiveCeiling : kTrackerPeerIdleCeiling;
  // Active peers going away while the interval is past the idle ceiling
  // also starts again from the shortest interval.
  if (fingerprintChanged || ceiling < current) return kTrackerPeerMinInterval;
  // The inner max lifts the starting interval of 0, which doubling alone would leave at 0.
  return std::min(ceiling, std::max(kTrackerPeerMinInterval, 2 * current));
}

std::optional<torrentclient::PeerAddress> directCloudPeerInfo(const messages::PeerInfo& peer) {
  if (!IsCloudPeerId(peer.PeerId) || peer.PeerId.size() != 20) return std::nullopt;
  // The trimmed text is what gets checked and stored, so blanks around the announced address do
  // not cost the peer its direct dial.
  std::string ip = Trim(peer.Ip);
  if (!ParsesAsIP(ip) || !ValidPort(peer.Port)) return std::nullopt;
  torrentclient::PeerAddress addr;
  addr.ip = ip;
  addr.port = static_cast<uint16_t>(peer.Port);
  addr.source = "M";
  addr.peer_id = peer.PeerId;
  addr.tcp_only = true;
  return addr;
}

// ---- Guard and marks ----

std::pair<uint64_t, bool> beginCloudDiscoveryLoop(ShareInfo& share) {
  // If run 3 is live, a second caller gets (3, false) and must not start. Once that mark is
  // cleared, the next caller gets (4, true). The new number is what lets a late finish of run 3
  // leave run 4's mark alone.
  std::pair<uint64_t, bool> out;
  share.WithCloudDiscovery([&](bool& live, uint64_t& run) {
    if (live) {
      out = {run, false};
      return;
    }
    ++run;
    live = true;
    out = {run, true};
  });
  return out;
}

void finishCloudDiscoveryLoop(ShareInfo& share, uint64_t run) {
  share.WithCloudDiscovery([&](bool& live, uint64_t& latest) {
    if (latest == run) live = false;
  });
}

bool markCloudDirectDialStarted(ShareInfo& share, const std::string& peerId, SystemTime now) {
  bool added = false;
  share.WithCloudDial([&](std::map<std::string, SystemTime>& started) {
    // emplace leaves an existing entry as it is, so dialling again on later passes does not extend
    // the grace period: it counts from the first dial.
    added = started.emplace(peerId, now).second;
  });
  return added;
}

// A peer with no mark has no grace and may get a tunnel at once, as when its endpoint was refused
// before dialling. With a first dial at second 0, the answer is true at second 9 and false from
// second 10 on.
bool cloudDirectDialInGracePeriod(ShareInfo& share, const std::string& peerId, SystemTime now) {
  bool in = false;
  share.WithCloudDial([&](std::map<std::string, SystemTime>& started) {
    auto it = started.find(peerId);
    in = it != started.end() && now - it->second < kCloudDirectDialGrace;
  });
  return in;
}

bool hasDirectCloudConnection(const ShareInfo& share, const std::string& peerId) {
  if (peerId.size() != 20) return false;
  auto torrent = share.GetTorrent();
  if (!torrent) return false;
  for (const auto& c : torrent->Peers()) {
    // rfind with position 0 is a prefix test, so a longer transport name that begins with tcp also
    // matches.
    if (c.peer_id == peerId && c.transport.rfind("tcp", 0) == 0) return true;
  }
  return false;
}

bool needsCloudPeerDiscovery(const ShareInfo& share) {
  auto torrent = share.GetTorrent();
  // Without a torrent or its info the remaining size cannot settle the matter, so the cloud counts
  // as useful; the order of the tests also keeps GotInfo from being called on a null torrent.
  if (!torrent || !torrent->GotInfo().HasFired() || share.Left() > 0) return true;
  bool uploader = false, active = false, completed = false;
  share.ReadFields([&](const ShareFields& f) {
    uploader = !f.UploaderToken.empty();
    active = f.CloudUploadActive;
    completed = f.CloudUploadCompleted;
  });
  // Reached only when the share itself lacks nothing. The cloud then matters just for an uploader
  // whose cloud upload is active and not completed, and only until the cloud peer has all the
  // data.
  return uploader && active && !completed && !share.CloudPeerComplete();
}

// ---- PeerDiscovery ----

ShareTaskSet::~ShareTaskSet() {
  // Fired before the joins, since bodies waiting on Stopping would otherwise keep them blocked.
  stop_.Fire();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    // The tasks are moved out so that the joins below run without mu_ held.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Collects the ended tasks under the lock but joins them after releasing it. An exception from the
// body is logged and stops at the thread's edge, because one that escaped a std::thread would
// terminate the process.
void ShareTaskSet::Go(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::thread([this, body = std::move(body), done] {
                            try {
                              body();
                            } catch (const std::exception& e) {
                              log_.Errorf("share task failed: {}", e.what());
                            } catch (...) {
                              log_.Error("share task failed");
                            }
                            // Set as the last step, on the failure paths as well, so a join on a
                            // task marked done has next to nothing to wait for.
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.thread.join();
}

// ---- PeerDiscovery ----

PeerDiscovery::PeerDiscovery(DiscoveryHost& host, utils::Entry log, Clock& clock)
    : host_(host), log_(log), clock_(clock), tasks_(log) {}

PeerDiscovery::~PeerDiscovery() = default;

// Call once per run of a share: only the cloud loop refuses a second start, while the other two
// would run twice. The published peer id is read once here; the tracker and cloud passes ask the
// host for it each time.
void PeerDiscovery::StartAll(const std::shared_ptr<ShareInfo>& share, ForwardTunnelFactory* relay) {
  StartPublishLocalIpLoop(share, host_.PeerId());
  StartUdpForwardingLoop(share, relay);
  StartTrackerPeerLoop(share);
}

// ---- Local address ----

void PeerDiscovery::publishLocalIp(ShareInfo& share, const std::string& peerId) {
  auto log = share.Log();
  std::string ip;
  const char* env = std::getenv("TORRENT_ADVERTISE_IP");
  // An unset variable and one holding only blanks both mean that the outbound address is used.
  std::string advertised = Trim(env ? env : "");
  if (!advertised.empty()) {
    // A malformed override ends the pass instead of falling back to the outbound address, so a
    // wrong setting shows in the log and no other address is published in its place.
    if (!ParsesAsIP(advertised)) {
      log.Errorf("TORRENT_ADVERTISE_IP is not a valid IP address: {}", Quote(advertised));
      return;
    }
    ip = advertised;
  } else {
    auto out = host_.GetOutboundIP();
    if (!out.ok()) {
      log.Errorf("Could not get outbound ip: {}", out.error().Text());
      return;
    }
    ip = *out;
  }
  int64_t port = utils::DefaultEnvInt("TORRENT_ADVERTISE_PORT", host_.ListenPort());
  // The check covers the engine's own listening port as well as the override, so a port of 0 from
  // either source is not published.
  if (!ValidPort(port)) {
    log.Errorf("TORRENT_ADVERTISE_PORT is outside the valid port range: {}", port);
    return;
  }
  // A failure is only logged; the loop's next pass, a minute later, tries again.
  if (auto st = host_.AddExtraIp(share.GetInfoHash(), ip, static_cast<int>(port), "local", peerId, share.Left());
      !st.ok()) {
    log.Errorf("Could not add extra ip to share: {}", st.error().Text());
  }
}

void PeerDiscovery::StartPublishLocalIpLoop(const std::shared_ptr<ShareInfo>& share, const std::string& peerId) {
  auto stop = share->OnStop();
  // The captured shared pointers keep the share and its stop signal alive until the loop has
  // ended, since the wait below uses the signal through a raw pointer.
  tasks_.Go([this, share, stop, peerId] {
    Ticker ticker(clock_, kLocalAddressPeriod);
    for (;;) {
      publishLocalIp(*share, peerId);
      if (WaitAny({stop.get(), &tasks_.Stopping(), &ticker.C}) != 2) break;
      // Takes the tick that ended the wait, so that it cannot end the next wait as well.
      ticker.C.TryReceive();
    }
    share->Log().Debug("StartPublishLocalIpLoop: Stopping ");
    ticker.Stop();
  });
}

// ---- Tracker peers ----

std::pair<std::string, bool> PeerDiscovery::addTrackerPeers(ShareInfo& share) {
  auto torrent = share.GetTorrent();
  if (!torrent) return {"", false};
  // Read before new peers are added, so the flag describes connections that existed when the pass
  // began.
  bool active = torrent->Stats().connected_peers > 0;
  std::string own = host_.PeerId();
  auto answer = host_.GetPeersInfo(share.GetInfoHash(), own);
  // A failed request and a list without usable peers both give an empty fingerprint. After a pass
  // that added peers this counts as one change, which brings the interval back to 1 second;
  // repeated failures then back off as an unchanged list does.
  if (!answer) return {"", active};
  auto peers = TrackerPeers(&*answer, own, share.Left() == 0);
  if (peers.empty()) return {"", active};
  share.Log().Debugf("Adding {} tracker peer(s) for {}", peers.size(), share.GetFileName());
  torrent->AddPeers(peers);
  return {trackerPeerFingerprint(peers), active};
}

void PeerDiscovery::StartTrackerPeerLoop(const std::shared_ptr<ShareInfo>& share) {
  auto stop = share->OnStop();
  tasks_.Go([this, share, stop] {
    Duration interval{0};
    std::string previous;
    std::shared_ptr<Timer> timer;
    for (;;) {
      auto [fingerprint, active] = addTrackerPeers(*share);
      interval = nextTrackerPeerInterval(interval, fingerprint != previous, active);
      previous = fingerprint;
      // The delay differs from pass to pass, so each wait gets a one-shot timer of its own in
      // place of a fixed ticker.
      timer = clock_.After(interval);
      if (WaitAny({stop.get(), &tasks_.Stopping(), timer.get()}) != 2) break;
    }
    share->Log().Debug("StartTrackerPeerLoop: Stopping ");
    timer->Stop();
  });
}

// ---- Cloud peers and tunnels ----

void PeerDiscovery::ConnectToCloudPeersDirectly(ShareInfo& share) {
  auto torrent = share.GetTorrent();
  std::string own = host_.PeerId();
  // A client that is itself a cloud peer does not dial other cloud peers. The last test spares the
  // tracker request when the cloud has nothing to give or take.
  if (!torrent || IsCloudPeerId(own) || !needsCloudPeerDiscovery(share)) return;
  auto answer = host_.GetPeersInfo(share.GetInfoHash(), own);
  if (!answer) return;
  auto latest = std::make_shared<const messages::PeersInfoResponse>(std::move(*answer));
  share.SetLatestPeerInfo(latest);
  auto log = share.Log();
  for (const auto& peer : latest->Peers) {
    if (!IsCloudPeerId(peer.PeerId)) continue;
    // Reported ahead of the skips below, so that a cloud peer with nothing left is recorded even
    // though it is not dialled.
    share.ObserveCloudPeerLeft(peer.Left);
    bool shareComplete = torrent->GotInfo().HasFired() && share.Left() == 0;
    if (shareComplete && peer.Left == 0) continue;
    auto record = directCloudPeerInfo(peer);
    if (!record) {
      log.Warnf("Ignoring invalid direct cloud endpoint peer={} ip={} port={}", peer.PeerId, Quote(peer.Ip),
                peer.Port);
      continue;
    }
    // Anyone can announce a cloud peer id: outside a service on this
    // machine, never dial this machine or its link for one.
    if (!host_.ServiceIsLocal() && !utils::IsDialablePeerIP(record->ip)) {
      log.Warnf("Ignoring cloud endpoint at a local address peer={} ip={}", peer.PeerId, Quote(peer.Ip));
      continue;
    }
    // Marked before the peer is added, and in the same pass that may open tunnels afterwards, so
    // the tunnel step already finds the grace period running.
    bool first = markCloudDirectDialStarted(share, peer.PeerId, clock_.Now());
    // Added on every pass: the engine drops a failed dial, and a later
    // pass dials again.
    torrent->AddPeers({*record});
    if (first) {
      log.Infof("Dialing cloud peer directly peer_id={} address={} transport=tcp", peer.PeerId,
                AddressText(record->ip, record->port));
    }
  }
}

void PeerDiscovery::StartUDPForwardingTunnel(ShareInfo& share, ForwardTunnelFactory& relay) {
  auto log = share.Log();
  if (!share.GetTorrent()) {
    log.Debug("StartUDPForwardingTunnel: no torrent yet, returning. " + share.GetFileName());
    return;
  }
  if (host_.AppName() == "seed") return;
  if (IsCloudPeerId(host_.PeerId())) {
    log.Debug("Cloud uploader waits for client-initiated UDP forwarding");
    return;
  }
  int64_t left = share.Left();
  log.Debugf("Only connecting to leechers: {}", BoolText(left == 0));
  // Refreshes the stored peer list before it is read, so the choice below does not rest on the
  // list from the direct dial step alone.
  share.UpdatePeersInfo();
  auto latest = share.GetLatestPeerInfo();
  if (!latest) return;
  auto ids = latest->GetPeerIds(left == 0);
  log.Debugf("Starting Udp Forwards for ({}) to these peers: {}", share.GetFileName(), ListText(ids));
  std::string own = relay.OwnPeerId();
  std::string infoHash = share.GetInfoHash();
  for (const auto& id : ids) {
    // Compared with the relay client's own id, which is asked of the relay and not of the host.
    if (id == own) continue;
    if (IsCloudPeerId(id)) {
      // The three tests apply to cloud peers only; other peers get a tunnel without waiting. A
      // skipped cloud peer is looked at again on the next pass, so a direct dial that has not
      // connected within 10 seconds gives way to a tunnel.
      if (!needsCloudPeerDiscovery(share)) {
        log.Debugf("Skipping cloud peer {}: nothing left to transfer", id);
        continue;
      }
      if (hasDirectCloudConnection(share, id)) {
        log.Debugf("Skipping UDP forwarding for cloud peer {}: direct TCP is connected", id);
        continue;
      }
      if (cloudDirectDialInGracePeriod(share, id, clock_.Now())) {
        log.Debugf("Delaying UDP forwarding for cloud peer {} during direct TCP grace period", id);
        continue;
      }
    }
    auto tunnel = relay.CreateForwardHandler(infoHash, id, true);
    if (!tunnel) continue;
    // A tunnel that fails to start does not stop the others from being tried.
    if (auto st = tunnel->Start(); !st.ok()) {
      log.Warnf("Could not start handler for {}: {}", id, st.error().Text());
    }
  }
}

void PeerDiscovery::StartUdpForwardingLoop(const std::shared_ptr<ShareInfo>& share, ForwardTunnelFactory* relay) {
  // The mark is taken on the caller's thread before the task starts, so two quick calls cannot
  // both start a loop. The run number travels with the task, which needs it to clear the mark.
  auto [run, mayStart] = beginCloudDiscoveryLoop(*share);
  if (!mayStart) return;
  if (host_.GetForwardServerAddress().empty()) {
    share->Log().Debug("StartUdpForwardingLoop: no forward server address; direct cloud dialing remains enabled");
    // A null relay switches off only the tunnels. The relay address is looked at once per loop, so
    // one that appears later is used by the next loop started.
    relay = nullptr;
  }
  auto ticker = std::shared_ptr<utils::IncrementalTicker>(utils::NewIncrementalTicker(kCloudLoopInitial, kCloudLoopMax, clock_));
  tasks_.Go([this, share, relay, run, ticker] { cloudLoop(share, relay, run, ticker); });
}

void PeerDiscovery::cloudLoop(const std::shared_ptr<ShareInfo>& share, ForwardTunnelFactory* relay, uint64_t run,
                              std::shared_ptr<utils::IncrementalTicker> ticker) {
  auto stop = share->OnStop();
  for (;;) {
    if (!needsCloudPeerDiscovery(*share)) {
      bool ended = false;
      share->WithCloudDiscovery([&](bool& live, uint64_t& latest) {
        // The need is asked again in the callback that clears the mark. If a transfer became
        // useful since the first test, the loop carries on, which matters because a start call
        // made meanwhile was turned away by the live mark.
        if (needsCloudPeerDiscovery(*share)) return;
        // Only this loop's own mark is cleared.
        if (latest == run) live = false;
        ended = true;
      });
      if (ended) {
        share->Log().Debug("No useful cloud transfer remains; stopping cloud connection loop");
        ticker->Stop();
        // Harmless after the clearing above: if a newer loop has taken the mark since, its run
        // number differs and the mark stays.
        finishCloudDiscoveryLoop(*share, run);
        return;
      }
    }
    // Must come before the tunnel step, which relies on the dial marks set here; the other way
    // round, a newly seen cloud peer would get a tunnel at once.
    ConnectToCloudPeersDirectly(*share);
    if (relay) StartUDPForwardingTunnel(*share, *relay);
    if (WaitAny({stop.get(), &tasks_.Stopping(), &ticker->C}) != 2) break;
    ticker->C.TryReceive();
  }
  share->Log().Debug("StartUdpForwardingLoop: Stopping ");
  ticker->Stop();
  finishCloudDiscoveryLoop(*share, run);
}

}  // namespace brindlemo::client
