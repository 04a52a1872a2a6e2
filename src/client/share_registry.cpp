// The share registry's operations on BaseApp and the two connection
// callbacks through which the engine and the relay reach the shares.
#include "client/share_registry.h"

#include <algorithm>
#include <cctype>

#include "client/app.h"

namespace brindlemo::client {

namespace {

// Each char passes through unsigned char because std::tolower is undefined for negative values
// other than EOF. The size check comes first since std::equal reads b for the whole length of a.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Turns the text form of an info hash into its 20 raw bytes, accepting either letter case. A wrong
// length or a single non-hex character yields nullopt, which RequestToConnectCallback treats like
// an unknown torrent.
std::optional<std::array<uint8_t, 20>> DecodeInfoHash(const std::string& text) {
  if (text.size() != 40) return std::nullopt;
  std::array<uint8_t, 20> out{};
  for (size_t i = 0; i < 20; ++i) {
    int v = 0;
    for (size_t k = 0; k < 2; ++k) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[2 * i + k])));
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      // The first digit ends up as the high half: "1f" gives 1, then 1 * 16 + 15 = 31.
      v = v * 16 + d;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

}  // namespace

bool IsCloudPeer(const std::string& peerId) { return peerId.size() >= 5 && peerId.compare(0, 5, "cloud") == 0; }

void BaseApp::RegisterFile(const std::shared_ptr<RegistryShare>& share) {
  const std::string id = share->ShareUrl();
  Log.Debugf("RegisterFile {}", id);
  std::shared_ptr<RegistryShare> replaced;
  {
    std::unique_lock lock(SharedFiles.sharedFilesMu);
    auto& slot = SharedFiles.files[id];
    // A new id leaves a null slot here, and registering the same record again leaves `replaced`
    // null, so a record never stops itself.
    if (slot != share) replaced = slot;
    slot = share;
  }
  // A different record under the same id would otherwise keep its tasks
  // running with nobody able to reach or stop it.
  if (replaced) replaced->Stop();
  share->Start();
  // Another thread may have removed or replaced the record since the lock was released, so the
  // save goes through the gate. A failed save is only logged; the share stays registered and
  // started.
  if (auto st = SaveIfRegistered(share); !st.ok()) {
    share->Logger().WithError(st.error()).Warn("Could not save share");
  }
}

// Puts a record in the map without starting or saving it, unlike RegisterFile. The displaced
// record is stopped after the lock is released, which keeps the write side down to one map change.
void BaseApp::AddSharedFile(const std::shared_ptr<RegistryShare>& share) {
  std::shared_ptr<RegistryShare> replaced;
  {
    std::unique_lock lock(SharedFiles.sharedFilesMu);
    auto& slot = SharedFiles.files[share->ShareUrl()];
    if (slot != share) replaced = slot;
    slot = share;
  }
  if (replaced) replaced->Stop();
}

void BaseApp::dropSharedFileEntry(const std::string& shareId) {
  std::unique_lock lock(SharedFiles.sharedFilesMu);
  SharedFiles.files.erase(shareId);
}

std::shared_ptr<RegistryShare> BaseApp::GetSharedFile(const std::string& shareId) const {
  std::shared_lock lock(SharedFiles.sharedFilesMu);
  auto it = SharedFiles.files.find(shareId);
  return it == SharedFiles.files.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<RegistryShare>> BaseApp::GetAllSharedFiles() const {
  std::shared_lock lock(SharedFiles.sharedFilesMu);
  std::vector<std::shared_ptr<RegistryShare>> out;
  out.reserve(SharedFiles.files.size());
  for (const auto& [id, share] : SharedFiles.files) out.push_back(share);
  return out;
}

std::shared_ptr<RegistryShare> BaseApp::GetShareByInfoHash(const std::string& infoHash) const {
  std::shared_lock lock(SharedFiles.sharedFilesMu);
  for (const auto& [id, share] : SharedFiles.files) {
    if (share && share->InfoHash() == infoHash) return share;
  }
  return nullptr;
}

// Ignores letter case, unlike GetShareByInfoHash, and works on a copy of the list, so the records
// are queried without holding the registry lock.
std::shared_ptr<RegistryShare> BaseApp::shareForInfoHash(const std::string& infoHash) const {
  for (const auto& share : GetAllSharedFiles()) {
    if (share && EqualFold(share->InfoHash(), infoHash)) return share;
  }
  return nullptr;
}

bool BaseApp::doneWithCloudPeersForInfoHash(const std::string& infoHash) const {
  auto share = shareForInfoHash(infoHash);
  return share && share->DoneWithCloudPeers();
}

// Offers the address to the torrent with that hash; when the hash is empty, malformed or unknown,
// it goes to every torrent instead. Cloud peers are left out wherever the matching upload no
// longer needs them.
void BaseApp::RequestToConnectCallback(const std::string& addr, const std::string& peerId,
                                       const std::string& infoHash) {
  Log.Debugf("RequestToConnectCallback addr: {}, peer: {}, hash: {}", addr, peerId, infoHash);
  const bool cloud = IsCloudPeer(peerId);
  if (infoHash.empty()) {
    Log.Warn("RequestToConnectCallback: infoHash is empty");
  } else if (auto ih = DecodeInfoHash(infoHash); ih && TorrentClient) {
    if (auto torrent = TorrentClient->FindTorrent(*ih)) {
      if (cloud && doneWithCloudPeersForInfoHash(infoHash)) {
        Log.Debugf("Ignoring cloud connection request for completed upload {}", infoHash);
        return;
      }
      torrent->AddPeerAddress(addr);
      return;
    }
  }
  Log.Warnf("Could not find torrent with infohash {}, adding them to all torrents.", infoHash);
  if (!TorrentClient) return;
  for (const auto& torrent : TorrentClient->Torrents()) {
    const std::string hex = torrent->InfoHashHex();
    Log.Debugf("Torrent: {}", hex);
    if (cloud && doneWithCloudPeersForInfoHash(hex)) continue;
    torrent->AddPeerAddress(addr);
  }
}

void BaseApp::observePeerConnectionClosed(const ClosedPeerConnection* conn) {
  if (!conn || !IsCloudPeer(conn->RemotePeerId)) return;
  // The piece count must be at least 1, otherwise a peer with 0 pieces would pass the next test as
  // complete.
  if (!conn->HasTorrent || !conn->TorrentHasInfo || conn->TorrentNumPieces < 1) return;
  if (conn->PeerPieceCount < conn->TorrentNumPieces) return;
  auto share = shareForInfoHash(conn->TorrentInfoHashHex);
  // IsUploader is tested first so a download is never marked, and the mark returns true only for
  // the call that set it, so the message is logged once.
  if (share && share->IsUploader() && share->MarkCloudPeerComplete()) {
    share->Logger().Info("Cloud peer has all pieces");
  }
}

// Takes the share out of the map and stops it, leaving its database row alone. The pointer is
// moved out so that Stop, and possibly the record's destruction, happen after the lock is
// released.
Status BaseApp::SuspendShare(const std::string& shareId) {
  std::shared_ptr<RegistryShare> share;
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

// The gate is held across both the look-up and the save, so ForgetShare cannot delete the row
// between them. Comparing pointers also turns away a record that another one has replaced under
// the same id. The gate is taken before the registry lock.
Status BaseApp::SaveIfRegistered(const std::shared_ptr<RegistryShare>& share) {
  std::lock_guard gate(SharedFiles.saveGateMu);
  if (GetSharedFile(share->ShareUrl()) != share) return Ok();
  return share->SaveToDb();
}

// Once the gate is free, a waiting save finds the entry gone and writes nothing. `removeRow` runs
// with the gate held, so it must not call SaveIfRegistered or ForgetShare: the mutex is not
// recursive. The entry stays dropped even when `removeRow` fails.
Status BaseApp::ForgetShare(const std::string& shareId, const std::function<Status()>& removeRow) {
  std::lock_guard gate(SharedFiles.saveGateMu);
  dropSharedFileEntry(shareId);
  return removeRow ? removeRow() : Ok();
}

}  // namespace brindlemo::client
