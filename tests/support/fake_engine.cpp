/*
 * Stands in for the torrent engine by keeping torrent state in memory, where the test changes it
 * and the program reads it through the facade. Setters update fields under mu_, queue piece
 * changes to subscribers and fire notifications; requests from the program are mostly just
 * recorded for the test to read back. Completion needs known info plus every piece both had and
 * written. FakeClient gives out torrents offered beforehand under the exact text the program adds,
 * so Offer must come before the add. Methods ending in Locked expect the caller to hold mu_, which
 * is not recursive.
 */
#include "support/fake_engine.h"

#include <algorithm>
#include <limits>

namespace brindlemo::testing {

using torrentclient::InfoHash;

// Room for every change a test publishes, so publishing never blocks.
constexpr size_t kSubscriptionCapacity = 4096;

// The subscriber's end of a piece-change channel. The torrent keeps just a weak pointer to the
// channel, so this object keeps it alive, and destroying it ends the subscription.
class FakeTorrent::Subscription : public torrentclient::PieceStateSubscription {
 public:
  explicit Subscription(std::shared_ptr<Channel<int>> ch) : ch_(std::move(ch)) {}
  ~Subscription() override { ch_->Close(); }
  Channel<int>& Changes() override { return *ch_; }

 private:
  std::shared_ptr<Channel<int>> ch_;
};

FakeTorrent::FakeTorrent(InfoHash ih, std::string name) : ih_(ih), name_(std::move(name)) {}

std::shared_ptr<FakeTorrent> FakeTorrent::Make(int seed, std::string name) {
  InfoHash ih;
  // The hash depends on the seed alone: seed 1 gives bytes 31, 32, 33 and so on, wrapping at 256.
  // Two torrents made with the same seed therefore count as the same torrent to FakeClient, even
  // under different names.
  for (size_t i = 0; i < ih.bytes.size(); ++i) ih.bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  return std::make_shared<FakeTorrent>(ih, std::move(name));
}

// Calling this again forgets which pieces were had and written.
void FakeTorrent::SetInfo(int pieces, int pieceLength, int64_t totalLength) {
  {
    std::lock_guard lock(mu_);
    pieces_ = pieces;
    pieceLength_ = pieceLength;
    totalLength_ = totalLength;
    had_.assign(pieces, false);
    written_.assign(pieces, false);
  }
  // Fired after the sizes are stored, so code woken by it reads the new values. The completion
  // check comes later because it requires this event, and a torrent of zero pieces completes right
  // there.
  gotInfo_.Fire();
  std::lock_guard lock(mu_);
  maybeCompleteLocked();
}

void FakeTorrent::SetPieceHad(int piece) {
  std::lock_guard lock(mu_);
  // Before SetInfo there are no pieces, so every index is ignored.
  if (piece < 0 || piece >= pieces_) return;
  had_[piece] = true;
  // The change is queued before completion is checked, so a subscriber's channel already holds the
  // last piece when Complete fires.
  publishLocked(piece);
  maybeCompleteLocked();
}

void FakeTorrent::SetPieceWritten(int piece) {
  std::lock_guard lock(mu_);
  if (piece < 0 || piece >= pieces_) return;
  written_[piece] = true;
  maybeCompleteLocked();
}

void FakeTorrent::CompleteAll() {
  std::lock_guard lock(mu_);
  for (int i = 0; i < pieces_; ++i) {
    // Just the pieces not yet had are published, so subscribers get no repeat for those set
    // earlier.
    if (!had_[i]) {
      had_[i] = true;
      publishLocked(i);
    }
    written_[i] = true;
  }
  maybeCompleteLocked();
}

// Takes any index, as nothing is looked up or changed; subscribers simply receive the number.
void FakeTorrent::PublishPieceChange(int piece) {
  std::lock_guard lock(mu_);
  publishLocked(piece);
}

void FakeTorrent::publishLocked(int piece) {
  for (auto& w : subs_) {
    // A subscription that was dropped leaves an expired weak pointer, which is skipped.
    if (auto ch = w.lock()) ch->TrySend(piece);
  }
}

void FakeTorrent::maybeCompleteLocked() {
  // A closed torrent no longer completes, even if its remaining pieces arrive afterwards.
  if (!gotInfo_.HasFired() || closed_.HasFired()) return;
  for (int i = 0; i < pieces_; ++i) {
    if (!had_[i] || !written_[i]) return;
  }
  complete_.Fire();
}

void FakeTorrent::SetPayload(int64_t read, int64_t written) {
  std::lock_guard lock(mu_);
  stats_.bytes_read_data = read;
  stats_.bytes_written_data = written;
}

void FakeTorrent::SetPeers(std::vector<torrentclient::PeerInfo> peers) {
  std::lock_guard lock(mu_);
  peers_ = std::move(peers);
}

void FakeTorrent::SetMetaInfo(std::string bencoded) {
  std::lock_guard lock(mu_);
  metaInfo_ = std::move(bencoded);
}

void FakeTorrent::SetFailure(Error e) {
  {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }
  // The error is stored first, so code waiting on Failed finds it in Failure. The torrent is not
  // closed by this.
  failed_.Fire();
}

std::vector<std::string> FakeTorrent::CloudTokens() const {
  std::lock_guard lock(mu_);
  return cloudTokens_;
}
int FakeTorrent::Drops() const {
  std::lock_guard lock(mu_);
  return drops_;
}
int FakeTorrent::DownloadAllCalls() const {
  std::lock_guard lock(mu_);
  return downloadAll_;
}
int FakeTorrent::VerifyCalls() const {
  std::lock_guard lock(mu_);
  return verify_;
}
std::map<int, torrentclient::PiecePriority> FakeTorrent::Priorities() const {
  std::lock_guard lock(mu_);
  return priorities_;
}
std::vector<std::vector<std::string>> FakeTorrent::Trackers() const {
  std::lock_guard lock(mu_);
  return trackers_;
}
bool FakeTorrent::RequestsPaused() const {
  std::lock_guard lock(mu_);
  return paused_;
}
int FakeTorrent::LiveSubscriptions() const {
  std::lock_guard lock(mu_);
  // An entry may outlive its subscription in the list, so the count takes in only channels that
  // still exist and are open.
  return static_cast<int>(std::count_if(subs_.begin(), subs_.end(), [](const auto& w) {
    auto ch = w.lock();
    return ch && !ch->Closed();
  }));
}

std::string FakeTorrent::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

std::optional<Error> FakeTorrent::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

// The last piece takes what is left: with 3 pieces of 100 bytes and a total of 250, pieces 0 and 1
// are 100 and piece 2 is 250 - 200 = 50. The cast makes the product 64-bit, as large torrents
// would overflow an int.
int64_t FakeTorrent::pieceSizeLocked(int piece) const {
  if (piece < pieces_ - 1) return pieceLength_;
  return totalLength_ - static_cast<int64_t>(pieceLength_) * (pieces_ - 1);
}

int64_t FakeTorrent::BytesMissing() const {
  std::lock_guard lock(mu_);
  // An unknown size reads as the largest value rather than 0, which would look like a finished
  // download.
  if (!gotInfo_.HasFired()) return std::numeric_limits<int64_t>::max();
  int64_t missing = 0;
  for (int i = 0; i < pieces_; ++i) {
    // Counts pieces not had, whether or not they were written. In the example of 250 bytes in 3
    // pieces, having just piece 0 leaves 100 + 50 = 150.
    if (!had_[i]) missing += pieceSizeLocked(i);
  }
  return missing;
}

int64_t FakeTorrent::TotalLength() const {
  std::lock_guard lock(mu_);
  return totalLength_;
}
int FakeTorrent::NumPieces() const {
  std::lock_guard lock(mu_);
  return pieces_;
}
int FakeTorrent::PieceLength() const {
  std::lock_guard lock(mu_);
  return pieceLength_;
}
int FakeTorrent::NumCompletedPieces() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(had_.begin(), had_.end(), true));
}
bool FakeTorrent::PieceComplete(int piece) const {
  std::lock_guard lock(mu_);
  return piece >= 0 && piece < pieces_ && had_[piece];
}

std::unique_ptr<torrentclient::PieceStateSubscription> FakeTorrent::SubscribePieceStateChanges() {
  auto ch = std::make_shared<Channel<int>>(kSubscriptionCapacity);
  std::lock_guard lock(mu_);
  // Subscribing to a closed torrent gives a channel that has already ended, so the reader doesn't
  // wait for changes that won't come.
  if (closed_.HasFired()) {
    ch->Close();
  } else {
    subs_.push_back(ch);
  }
  return std::make_unique<Subscription>(ch);
}

torrentclient::PayloadStats FakeTorrent::Stats() const {
  std::lock_guard lock(mu_);
  auto s = stats_;
  // Derived from the list given to SetPeers, so the count and Peers agree. Addresses passed to
  // AddPeers are recorded separately and don't raise it.
  s.connected_peers = static_cast<int>(peers_.size());
  return s;
}

std::vector<torrentclient::PeerInfo> FakeTorrent::Peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

void FakeTorrent::AddPeers(const std::vector<torrentclient::PeerAddress>& peers) {
  std::lock_guard lock(mu_);
  addedPeers_.insert(addedPeers_.end(), peers.begin(), peers.end());
}

void FakeTorrent::SetPiecePriority(int piece, torrentclient::PiecePriority priority) {
  std::lock_guard lock(mu_);
  // Keeps the latest priority for each piece, with no range check, so the test also sees requests
  // for pieces that don't exist.
  priorities_[piece] = priority;
}

void FakeTorrent::DownloadAll() {
  std::lock_guard lock(mu_);
  ++downloadAll_;
}

void FakeTorrent::SetRequestsPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
}

// Marks a piece both had and written in one step, so writing the last one completes the torrent.
// The bytes themselves are not kept; their length must match the piece exactly, and a rejected
// write changes nothing.
Status FakeTorrent::WritePiece(int piece, std::string_view data) {
  std::lock_guard lock(mu_);
  if (piece < 0 || piece >= pieces_) return Error("fake engine: no piece " + std::to_string(piece));
  if (static_cast<int64_t>(data.size()) != pieceSizeLocked(piece)) return Error("fake engine: wrong piece size");
  had_[piece] = true;
  written_[piece] = true;
  publishLocked(piece);
  maybeCompleteLocked();
  return Ok();
}

std::shared_ptr<Notification> FakeTorrent::VerifyData() {
  std::lock_guard lock(mu_);
  ++verify_;
  // The check is already finished when the caller gets it, and the piece state stays as the test
  // set it.
  auto checked = std::make_shared<Notification>();
  checked->Fire();
  return checked;
}

Status FakeTorrent::AddTrackers(const std::vector<std::vector<std::string>>& tiers) {
  std::lock_guard lock(mu_);
  trackers_.insert(trackers_.end(), tiers.begin(), tiers.end());
  return Ok();
}

Result<std::string> FakeTorrent::MetaInfo() const {
  std::lock_guard lock(mu_);
  if (!gotInfo_.HasFired()) return Error("torrent info is not known yet");
  if (metaInfo_) return *metaInfo_;
  // Without a text from SetMetaInfo, builds a minimal bencoded dictionary holding just the name:
  // "file.bin" gives d4:infod4:name8:file.binee, where 8 is the name's length and each final e
  // closes one dictionary.
  return std::string("d4:infod4:name") + std::to_string(name_.size()) + ":" + name_ + "ee";
}

std::string FakeTorrent::MagnetLink() const {
  std::lock_guard lock(mu_);
  return "magnet:?xt=urn:btih:" + ih_.Hex() + "&dn=" + name_;
}

void FakeTorrent::SetCloudToken(const std::string& token) {
  std::lock_guard lock(mu_);
  cloudTokens_.push_back(token);
}

void FakeTorrent::PreferRelayedPeer(const std::string& peer_id) {
  std::lock_guard lock(mu_);
  relayed_.push_back(peer_id);
}

std::vector<std::string> FakeTorrent::PreferredRelayedPeers() const {
  std::lock_guard lock(mu_);
  return relayed_;
}

std::vector<torrentclient::PeerAddress> FakeTorrent::AddedPeers() const {
  std::lock_guard lock(mu_);
  return addedPeers_;
}

// Counts the program's request, then closes. The lock is released first because CloseFromEngine
// takes mu_ itself.
void FakeTorrent::Drop() {
  {
    std::lock_guard lock(mu_);
    ++drops_;
  }
  CloseFromEngine();
}

void FakeTorrent::CloseFromEngine() {
  // Strong references are collected under the lock and the channels closed after it, so a
  // subscription dropped meanwhile can't free its channel too early.
  std::vector<std::shared_ptr<Channel<int>>> subs;
  {
    std::lock_guard lock(mu_);
    for (auto& w : subs_) {
      if (auto ch = w.lock()) subs.push_back(ch);
    }
    subs_.clear();
  }
  // Subscriptions end before Closed fires, as the engine ends them first.
  for (auto& ch : subs) ch->Close();
  closed_.Fire();
  // With removal held, the torrent is closed but not yet removed, which lets a test look at the
  // program between the two events.
  if (!holdRemoval_) removed_.Fire();
}

void FakeTorrent::HoldRemoval() { holdRemoval_ = true; }

// Fires Removed if the torrent has already closed. Called earlier, it just clears the hold and the
// later close fires Removed itself.
void FakeTorrent::ReleaseRemoval() {
  holdRemoval_ = false;
  if (closed_.HasFired()) removed_.Fire();
}

void FakeClient::Offer(const std::string& key, std::shared_ptr<FakeTorrent> torrent) {
  std::lock_guard lock(mu_);
  offered_[key] = std::move(torrent);
}

// Holds one error at a time: a second call before the next add replaces the first.
void FakeClient::FailNextAdd(Error e) {
  std::lock_guard lock(mu_);
  nextError_ = std::move(e);
}

std::vector<std::string> FakeClient::Added() const {
  std::lock_guard lock(mu_);
  return added_;
}

std::vector<torrentclient::StorageChoice> FakeClient::Storages() const {
  std::lock_guard lock(mu_);
  return storages_;
}

Result<std::shared_ptr<torrentclient::Torrent>> FakeClient::add(std::string_view key,
                                                                const torrentclient::StorageChoice& storage) {
  std::lock_guard lock(mu_);
  // Recorded before any check, so failed attempts also appear in Added and Storages, at the same
  // index in both.
  added_.emplace_back(key);
  storages_.push_back(storage);
  // Tested before the planned error, so an add on a closed client leaves that error unused.
  if (closed_) return Error("fake engine: client is closed");
  if (nextError_) {
    Error e = *nextError_;
    // Cleared on use, so a retry with the same key can succeed.
    nextError_.reset();
    return e;
  }
  auto it = offered_.find(std::string(key));
  if (it == offered_.end()) return Error("fake engine: nothing offered for this torrent");
  auto& torrent = it->second;
  // Add or get: the same info hash gives the torrent already in the engine.
  auto [pos, inserted] = torrents_.emplace(torrent->GetInfoHash(), torrent);
  return std::shared_ptr<torrentclient::Torrent>(pos->second);
}

Result<std::shared_ptr<torrentclient::Torrent>> FakeClient::AddTorrent(std::string_view metainfo,
                                                                       const torrentclient::StorageChoice& storage) {
  // The text is just a lookup key and is not parsed, so metainfo and magnet links share one table
  // of offers.
  return add(metainfo, storage);
}

Result<std::shared_ptr<torrentclient::Torrent>> FakeClient::AddMagnet(std::string_view magnet,
                                                                      const torrentclient::StorageChoice& storage) {
  return add(magnet, storage);
}

std::shared_ptr<torrentclient::Torrent> FakeClient::FindTorrent(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  auto it = torrents_.find(ih);
  if (it == torrents_.end()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<torrentclient::Torrent>> FakeClient::Torrents() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<torrentclient::Torrent>> out;
  for (auto& [ih, t] : torrents_) out.push_back(t);
  return out;
}

Status FakeClient::Close() {
  std::map<InfoHash, std::shared_ptr<FakeTorrent>> torrents;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    // The map is emptied under the lock and the torrents are closed outside it, so the client's
    // mutex isn't held while they notify. Afterwards FindTorrent returns null, and a second Close
    // does nothing.
    torrents.swap(torrents_);
  }
  // Goes around Drop, so the test's drop counts show just what the program dropped itself.
  for (auto& [ih, t] : torrents) t->CloseFromEngine();
  return Ok();
}

}  // namespace brindlemo::testing
