// The share registry's operations on BaseApp and the two connection
// callbacks through which the engine and the relay reach the shares.
#include "client/app/share_registry.h"

#include <algorithm>
#include <cctype>

#include "client/app/app.h"
#include "client/share/share_info.h"

namespace brindlemo::client {

namespace {

// Compares without regard to case, for hashes whose hex digits may come in either case. Sizes are
// compared first because this form of std::equal reads as many characters from b as a has.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast keeps bytes above 127 from reaching tolower as negative values, which is
           // undefined.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "ip:port" or "[v6]:port" as an engine peer record without a source tag.
std::optional<torrentclient::PeerAddress> PeerFromAddr(const std::string& addr) {
  // Splits at the last colon, since a v6 address has colons of its own: "[::1]:6881" gives "[::1]"
  // and "6881", and the brackets come off next.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string ip = addr.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  char* end = nullptr;
  const std::string port_text = addr.substr(colon + 1);
  long port = std::strtol(port_text.c_str(), &end, 10);
  // strtol stops at the first character that is no digit, so "6881x" leaves *end at 'x' and is
  // refused. Ports 0 and 65536 are refused too, which makes the cast to 16 bits lossless.
  if (ip.empty() || port_text.empty() || *end != '\0' || port <= 0 || port > 65535) return std::nullopt;
  torrentclient::PeerAddress peer;
  peer.ip = ip;
  peer.port = static_cast<uint16_t>(port);
  return peer;
}

}  // namespace

bool IsCloudPeer(const std::string& peerId) { return peerId.size() >= 5 && peerId.compare(0, 5, "cloud") == 0; }

Result<uint64_t> RegistryShareStore::SaveShare(const DBShare& row) {
  // Held over both the look-up and the write, so ForgetShare cannot drop the share between them.
  std::lock_guard gate(app_.SharedFiles.saveGateMu);
  if (!app_.GetSharedFile(row.ShareUrl)) {
    // Cancelled (or never registered): writing would bring its row back.
    app_.Log.Debugf("Not saving share {}: it is not registered", row.ShareUrl);
    // A skipped save counts as a success and gives back the id the row came with.
    return row.ID;
  }
  if (!app_.DBHandler) return Error("no database");
  return app_.DBHandler->SaveShare(row);
}

// Puts the share in the registry before it starts and saves it, because RegistryShareStore refuses
// a row whose id is not registered.
void BaseApp::RegisterFile(const std::shared_ptr<ShareInfo>& share) {
  const std::string id = share->GetShareUrl();
  Log.Debugf("RegisterFile {}", id);
  std::shared_ptr<ShareInfo> replaced;
  {
    std::unique_lock lock(SharedFiles.sharedFilesMu);
    auto& slot = SharedFiles.files[id];
    // Registering the same record again must not stop it. For a new id the map has just made an
    // empty slot, so replaced stays null.
    if (slot != share) replaced = slot;
    slot = share;
  }
  // A different record under the same id would otherwise keep its tasks
  // and its torrent running with nobody able to reach or stop it.
  if (replaced) replaced->Stop();
  share->Start();
  share->SaveToDb();
}

// Swaps the record in as RegisterFile does, but neither starts nor saves it; that is left to the
// caller.
void BaseApp::AddSharedFile(const std::shared_ptr<ShareInfo>& share) {
  std::shared_ptr<ShareInfo> replaced;
  {
    std::unique_lock lock(SharedFiles.sharedFilesMu);
    auto& slot = SharedFiles.files[share->GetShareUrl()];
    if (slot != share) replaced = slot;
    slot = share;
  }
  // Stopped after the lock is released, so other look-ups do not wait for it.
  if (replaced) replaced->Stop();
}

// Removes the entry without stopping the share; an unknown id changes nothing.
void BaseApp::dropSharedFileEntry(const std::string& shareId) {
  std::unique_lock lock(SharedFiles.sharedFilesMu);
  SharedFiles.files.erase(shareId);
}

std::shared_ptr<ShareInfo> BaseApp::GetSharedFile(const std::string& shareId) const {
  std::shared_lock lock(SharedFiles.sharedFilesMu);
  auto it = SharedFiles.files.find(shareId);
  return it == SharedFiles.files.end() ? nullptr : it->second;
}

// Gives a copy of the pointers, so callers can walk the shares without the lock, and a share
// dropped meanwhile stays alive for them.
std::vector<std::shared_ptr<ShareInfo>> BaseApp::GetAllSharedFiles() const {
  std::shared_lock lock(SharedFiles.sharedFilesMu);
  std::vector<std::shared_ptr<ShareInfo>> out;
  out.reserve(SharedFiles.files.size());
  for (const auto& [id, share] : SharedFiles.files) out.push_back(share);
  return out;
}

// Compares the hash exactly, so the case must match; shareForInfoHash ignores it.
std::shared_ptr<ShareInfo> BaseApp::GetShareByInfoHash(const std::string& infoHash) const {
  std::shared_lock lock(SharedFiles.sharedFilesMu);
  for (const auto& [id, share] : SharedFiles.files) {
    if (share && share->GetInfoHash() == infoHash) return share;
  }
  return nullptr;
}

std::shared_ptr<ShareInfo> BaseApp::shareForInfoHash(const std::string& infoHash) const {
  for (const auto& share : GetAllSharedFiles()) {
    if (share && EqualFold(share->GetInfoHash(), infoHash)) return share;
  }
  return nullptr;
}

bool BaseApp::doneWithCloudPeersForInfoHash(const std::string& infoHash) const {
  auto share = shareForInfoHash(infoHash);
  return share && share->DoneWithCloudPeers();
}

// Offers the peer to the torrent with this hash, or to all torrents when the hash is empty,
// malformed or unknown. An address that does not parse adds nothing on either path.
void BaseApp::RequestToConnectCallback(const std::string& addr, const std::string& peerId,
                                       const std::string& infoHash) {
  Log.Debugf("RequestToConnectCallback addr: {}, peer: {}, hash: {}", addr, peerId, infoHash);
  const bool cloud = IsCloudPeer(peerId);
  auto peer = PeerFromAddr(addr);
  auto add = [&](const std::shared_ptr<torrentclient::Torrent>& torrent) {
    if (peer) torrent->AddPeers({*peer});
  };
  if (infoHash.empty()) {
    Log.Warn("RequestToConnectCallback: infoHash is empty");
  } else if (auto ih = torrentclient::InfoHash::FromHex(infoHash); ih.ok() && TorrentClient) {
    if (auto torrent = TorrentClient->FindTorrent(*ih)) {
      // Returns rather than falling through, or the finished upload's cloud peer would be offered
      // to all the other torrents.
      if (cloud && doneWithCloudPeersForInfoHash(infoHash)) {
        Log.Debugf("Ignoring cloud connection request for completed upload {}", infoHash);
        return;
      }
      add(torrent);
      return;
    }
  }
  Log.Warnf("Could not find torrent with infohash {}, adding them to all torrents.", infoHash);
  if (!TorrentClient) return;
  for (const auto& torrent : TorrentClient->Torrents()) {
    const std::string hex = torrent->GetInfoHash().Hex();
    Log.Debugf("Torrent: {}", hex);
    // With no torrent named, the same check is made against each torrent's own hash.
    if (cloud && doneWithCloudPeersForInfoHash(hex)) continue;
    add(torrent);
  }
}

// A well-formed hash without a torrent does nothing; only a hash that does not parse applies the
// preference to all torrents.
void BaseApp::PreferRelayedPeer(const std::string& infoHash, const std::string& peerId) {
  if (!TorrentClient || peerId.empty()) return;
  if (auto ih = torrentclient::InfoHash::FromHex(infoHash); ih.ok()) {
    if (auto torrent = TorrentClient->FindTorrent(*ih)) torrent->PreferRelayedPeer(peerId);
    return;
  }
  for (const auto& torrent : TorrentClient->Torrents()) torrent->PreferRelayedPeer(peerId);
}

void BaseApp::observePeerConnectionClosed(const torrentclient::PeerConnInfo* conn) {
  if (!conn || !IsCloudPeer(conn->peer_id)) return;
  // The torrent exists, knows its metadata and has at least one piece.
  if (conn->info_hash.empty() || conn->torrent_pieces < 1) return;
  // With 10 pieces in the torrent, a peer that announced 9 is ignored here and one that announced
  // 10 goes on.
  if (conn->pieces_announced < conn->torrent_pieces) return;
  auto share = shareForInfoHash(conn->info_hash);
  if (share && share->IsUploader() && share->MarkCloudPeerComplete()) {
    share->Log().Info("Cloud peer has all pieces");
  }
}

// Takes the share out under the lock and stops it afterwards. Unlike ForgetShare it does not take
// the save gate or remove a row.
Status BaseApp::SuspendShare(const std::string& shareId) {
  std::shared_ptr<ShareInfo> share;
  {
    std::unique_lock lock(SharedFiles.sharedFilesMu);
    auto it = SharedFiles.files.find(shareId);
    if (it == SharedFiles.files.end()) return Error("share not found");
    share = std::move(it->second);
    SharedFiles.files.erase(it);
  }
  if (share) share->Stop();
  return Ok();
}

// Waits for a save in progress, then drops the entry, so later saves find no share and write
// nothing. removeRow runs with the gate held and must not save through RegistryShareStore, which
// locks the same non-recursive mutex.
Status BaseApp::ForgetShare(const std::string& shareId, const std::function<Status()>& removeRow) {
  std::lock_guard gate(SharedFiles.saveGateMu);
  dropSharedFileEntry(shareId);
  return removeRow ? removeRow() : Ok();
}

}  // namespace brindlemo::client
