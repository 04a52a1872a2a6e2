// The share's life: Start and Stop, the one-shot notifications and the
// waiters that select over them, the bytes-left tracker with its saver, the
// state answers, the refresh from the service and the completion report.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "client/service/server_requests_interface.h"
#include "client/share/share_db_model.h"
#include "client/share/share_info.h"
#include "messages/service_info.h"
#include "messages/service_peers.h"
#include "messages/service_share.h"
#include "torrentclient/engine.h"
#include "utils/tasks.h"

namespace brindlemo::client {

namespace {

// The bytes-left count is written at most once per period while pieces
// change: often enough that a restart loses little, rarely enough that a
// fast download does not write the database on every piece.
constexpr Duration kLeftSavePeriod = std::chrono::seconds(10);
// Each refresh from the service or the tracker asks again only after this,
// however often the local API's status answers call it.
constexpr Duration kRefreshThrottle = std::chrono::seconds(10);

double RoundTo2(double v) { return std::round(v * 100) / 100; }

}  // namespace

void ShareInfo::Go(std::function<void()> body) {
  running_.Add(1);
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([this, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      Log().Errorf("share task failed: {}", e.what());
    } catch (...) {
      Log().Error("share task failed");
    }
    // `body` may hold the last reference to this record; it is released when
    // the thread's closure is destroyed, after this point.
    running_.Done();
  });
}

bool ShareInfo::JoinTasks(Duration timeout) {
  if (!running_.WaitFor(timeout)) return false;
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  JoinAll(tasks);
  return true;
}

WaitGroup& ShareInfo::shutdownWG() { return env_.app ? env_.app->GracefulShutdownWG() : ownShutdownWG_; }

// ---- Start and Stop ----

void ShareInfo::Start() {
  std::call_once(logOnce, [this] {
    ShareMeta m = Meta();
    std::lock_guard lock(logMu_);
    Log_ = Log_.WithField("shareUrl", m.ShareUrl).WithField("Filename", m.FileName).WithField("InfoHash", m.InfoHash);
  });
  Log().Info("Starting share");
  {
    std::unique_lock lock(stopMutex);
    if (!stopped) {
      lock.unlock();
      Log().Warnf("Start called on already started share {}", String());
      return;
    }
    stopped = false;
  }

  StartTransferSpeedSamplingLoop();

  auto self = shared_from_this();
  // Each waiter takes the stop notification of this run now, so a Stop that
  // comes before the waiter runs still ends it.
  auto stop = OnStop();

  // Close waiter: a torrent that leaves the engine stops its share.
  Go([self, stop] {
    auto torrent = self->awaitTorrent(stop);
    if (!torrent) return;
    self->Log().Debug("Torrent set, waiting for close ");
    // Stop drops the torrent, which closes it; the stop is watched as well
    // for a torrent bound after the share already stopped.
    if (WaitAny({&torrent->Closed(), stop.get()}) == 1) return;
    self->Log().Debug("torrent closed, stopping ");
    self->Stop();
  });

  // Content starter.
  Go([self, stop] {
    auto torrent = self->awaitTorrent(stop);
    if (!torrent) return;
    self->Log().Debug("Torrent set, waiting for finish ");
    if (WaitAny({stop.get(), &torrent->GotInfo()}) == 0) return;
    self->Log().Debug("torrent got info, starting download ");
    if (auto* app = self->env_.app) {
      if (auto st = app->StoreTorrentInfo(*self); !st) {
        self->Log().Errorf("writing torrent file: {}", st.error().Text());
      }
      app->DownloadContents(self, torrent);
    }
  });

  // Bytes-left starter.
  Go([self, stop] {
    auto torrent = self->awaitTorrent(stop);
    if (!torrent) return;
    self->Log().Debug("Torrent set");
    if (WaitAny({stop.get(), &torrent->GotInfo()}) == 0) return;
    self->Log().Debug("Torrent got info, waiting for download updates ");
    self->Go([self, torrent] { self->SafeLeftToDBOnPieceChange(torrent); });
    // The completion may never come for a share that stops first.
    if (WaitAny({stop.get(), &torrent->Complete()}) == 0 || self->failed_.HasFired()) return;
    self->Log().Debug("Torrent download complete ");
    self->SetDBLeft(0);
    self->SaveToDb();
  });

  Go([self] { self->downloadCompleteCheckLoop(); });

  // Failure waiter: a torrent whose storage or engine failed fails its share.
  Go([self, stop] {
    auto torrent = self->awaitTorrent(stop);
    if (!torrent) return;
    if (WaitAny({stop.get(), &torrent->Failed()}) == 0) return;
    if (auto err = torrent->Failure()) self->Fail(*err);
  });

  if (IsUploader() && !GetInfoHash().empty()) UpdateTorrentInfoFromServer();

  if (auto* app = env_.app) {
    app->LoadTorrentInfo(self);
    app->ResumeCloudHTTPUpload(self);
    app->StartMagnetPollingLoop(self);
    if (app->EnableFileWatcher()) {
      // The watcher's context ends with the share.
      auto ctx = Context::WithCancel(Context::Background());
      // Like every task of the share it holds the record, so the record's
      // destructor never waits for a task that is still running.
      Go([self, stop, ctx] {
        stop->Wait();
        ctx->Cancel();
      });
      app->StartFileWatcher(self, ctx);
    }
  }
}

void ShareInfo::Stop() {
  std::lock_guard lock(stopMutex);
  Log().Warnf("Stopping share {}", String());
  if (stopped) {
    Log().Warnf("Already stopped, returning  {}", String());
    return;
  }
  stopped = true;
  if (auto torrent = GetTorrent()) {
    if (torrent->Closed().HasFired()) {
      Log().Debugf("Torrent already closed {}", String());
    } else {
      torrent->Drop();
    }
  }
  std::vector<std::shared_ptr<Notification>> subs;
  {
    std::unique_lock tlock(torrentMu);
    subs.swap(onStopSubs);
  }
  for (auto& s : subs) s->Fire();
}

bool ShareInfo::IsStopped() const {
  std::lock_guard lock(stopMutex);
  return stopped;
}

// ---- Notifications ----

std::shared_ptr<Channel<bool>> ShareInfo::OnTorrent() {
  auto ch = std::make_shared<Channel<bool>>(1);
  {
    std::unique_lock lock(torrentMu);
    if (!liveTorrent) {
      onTorrentSubs.push_back(ch);
      return ch;
    }
  }
  ch->TrySend(true);
  return ch;
}

std::shared_ptr<Notification> ShareInfo::OnStop() {
  auto n = std::make_shared<Notification>();
  // Under stopMutex, so that a subscription made while Stop runs is either
  // in the list Stop takes or fired at once.
  std::lock_guard lock(stopMutex);
  if (stopped) {
    n->Fire();
    return n;
  }
  std::unique_lock tlock(torrentMu);
  onStopSubs.push_back(n);
  return n;
}

std::shared_ptr<Channel<bool>> ShareInfo::OnDownloadComplete() {
  auto ch = std::make_shared<Channel<bool>>(1);
  {
    std::unique_lock lock(torrentMu);
    onDownloadCompleteSubs.push_back(ch);
  }
  if (failed_.HasFired()) {
    ch->TrySend(false);
  } else if (IsComplete()) {
    ch->TrySend(true);
  }
  return ch;
}

std::shared_ptr<torrentclient::Torrent> ShareInfo::awaitTorrent(const std::shared_ptr<Notification>& stop) {
  auto ch = OnTorrent();
  // A torrent bound before the stop counts even when both are ready: the
  // completion answers for every share whose torrent was added.
  if (WaitAny({ch.get(), stop.get()}) == 1) return nullptr;
  return GetTorrent();
}

void ShareInfo::downloadCompleteCheckLoop() {
  auto stop = OnStop();
  // A share that stops before it ever has a torrent answers nothing: the
  // completion only speaks for a torrent that was added. A share that fails
  // answers false at once.
  auto ch = OnTorrent();
  int got = WaitAny({ch.get(), stop.get(), &failed_});
  if (got == 2) return deliverCompletion(false);
  if (got == 1) return;
  auto torrent = GetTorrent();
  bool result = false;
  if (WaitAny({stop.get(), &torrent->GotInfo(), &failed_}) == 1) {
    if (torrent->Complete().HasFired()) {
      Log().Debug("Torrent already complete");
      result = true;
    } else {
      result = WaitAny({&torrent->Complete(), stop.get(), &failed_}) == 0;
    }
  }
  // A failure seen together with the completion wins: nothing is reported.
  deliverCompletion(result && !failed_.HasFired());
}

void ShareInfo::Fail(const Error& err) {
  {
    std::lock_guard lock(failureMu_);
    if (failure_) return;
    failure_ = err;
  }
  Log().Errorf("Share failed: {}", err.Text());
  failed_.Fire();
}

std::optional<Error> ShareInfo::Failure() const {
  std::lock_guard lock(failureMu_);
  return failure_;
}

void ShareInfo::deliverCompletion(bool result) {
  std::vector<std::shared_ptr<Channel<bool>>> subs;
  {
    std::unique_lock lock(torrentMu);
    subs.swap(onDownloadCompleteSubs);
  }
  // Every channel has room for its one value, so no send waits.
  for (auto& s : subs) s->TrySend(result);
  if (result) reportCompletion();
}

// ---- Binding the torrent and tracker parameters ----

void ShareInfo::SetTorrent(std::shared_ptr<torrentclient::Torrent> torrent) {
  if (!torrent) return;
  std::vector<std::shared_ptr<Channel<bool>>> subs;
  {
    std::unique_lock lock(torrentMu);
    liveTorrent = torrent;
    subs.swap(onTorrentSubs);
  }
  std::string hex = torrent->GetInfoHash().Hex();
  SetInfoHash(hex);
  Log().Debugf("Torrent set for {} {}", String(), hex);
  if (GetMagnetLink().empty()) SetMagnetLinkIfEmpty(torrent->MagnetLink());
  applyCloudToken();
  for (auto& s : subs) s->TrySend(true);
}

void ShareInfo::applyCloudToken() {
  auto torrent = GetTorrent();
  if (!torrent) return;
  std::string token;
  {
    std::lock_guard lock(trackerParamsMu);
    if (TrackerParams) {
      auto it = TrackerParams->find("cloud_token");
      if (it != TrackerParams->end()) token = it->second;
    }
  }
  torrent->SetCloudToken(token);
}

void ShareInfo::SetTrackerParams(const TrackerParamsMap& params, bool wipe) {
  {
    std::lock_guard lock(trackerParamsMu);
    if (wipe) TrackerParams.reset();
    if (!params.empty() && !TrackerParams) TrackerParams.emplace();
    for (const auto& [k, v] : params) (*TrackerParams)[k] = v;
  }
  SaveToDb();
  applyCloudToken();
}

// ---- Bytes-left tracker ----

void ShareInfo::markLeftDirty(std::atomic<bool>& flag) {
  WaitGroup& wg = shutdownWG();
  wg.Add(1);
  bool expected = false;
  if (!flag.compare_exchange_strong(expected, true)) wg.Add(-1);
}

bool ShareInfo::clearLeftDirty(std::atomic<bool>& flag, const std::function<void()>& save) {
  bool expected = true;
  if (!flag.compare_exchange_strong(expected, false)) return false;
  if (save) save();
  shutdownWG().Add(-1);
  return true;
}

void ShareInfo::saveLeftStep(torrentclient::Torrent& torrent) {
  int64_t left = torrent.BytesMissing();
  auto old = DBLeft();
  if (old && *old == left) return;
  Log().WithField("left", left).Debugf("Calculated left: {}, old left: {}", left, old ? std::to_string(*old) : "nil");
  SetDBLeft(left);
  SaveToDb();
}

void ShareInfo::SafeLeftToDBOnPieceChange(std::shared_ptr<torrentclient::Torrent> torrent) {
  auto stop = OnStop();
  auto sub = torrent->SubscribePieceStateChanges();
  auto dirty = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();

  // The saver writes the count at most once per period.
  Go([self, stop, dirty, torrent] {
    Ticker ticker(*self->env_.clock, kLeftSavePeriod);
    for (;;) {
      if (WaitAny({stop.get(), &ticker.C}) == 0) break;
      ticker.C.TryReceive();
      self->clearLeftDirty(*dirty, [&] { self->saveLeftStep(*torrent); });
    }
    self->Log().Debug("Stopping piece state change calculator ");
    self->clearLeftDirty(*dirty, nullptr);
    ticker.Stop();
  });

  bool open = sub != nullptr;
  for (;;) {
    int which = open ? WaitAny({stop.get(), &sub->Changes()}) : WaitAny({stop.get()});
    if (which == 0) break;
    auto piece = sub->Changes().TryReceive();
    if (!piece) {
      // The engine ends every subscription of a torrent it closes.
      if (sub->Changes().Closed()) open = false;
      continue;
    }
    Log().Debugf("Piece {} changed state", *piece);
    markLeftDirty(*dirty);
  }
  Log().Debug("Stopping piece state change listener ");
  clearLeftDirty(*dirty, nullptr);
}

// ---- State answers ----

std::string ShareInfo::State() const {
  if (failed_.HasFired()) return "error";
  if (IsHashingPieces()) return "hashing";
  if (!GetTorrent()) return "no_torrent";
  if (Left() == 0) return "seeding";
  if (IsStopped()) return "stopped";
  return "downloading";
}

std::string ShareInfo::FileState() const {
  bool uploader, cloudDone;
  {
    std::shared_lock lock(metaMu);
    uploader = !fields_.UploaderToken.empty();
    cloudDone = fields_.CloudUploadCompleted;
  }
  if (uploader) return cloudDone ? "SHARED_FILE_UPLOADED" : "SHARED_FILE_ACTIVE";
  return DownloadIsComplete() ? "DOWNLOADED_FILE_DONE" : "DOWNLOADED_FILE_ACTIVE";
}

bool ShareInfo::IsHashingPieces() const {
  if (!IsUploader()) return false;
  auto torrent = GetTorrent();
  return !torrent || !torrent->GotInfo().HasFired();
}

bool ShareInfo::IsComplete() const {
  if (failed_.HasFired()) return false;
  auto torrent = GetTorrent();
  return torrent && torrent->Complete().HasFired();
}

bool ShareInfo::DownloadIsComplete() const {
  if (IsUploader() || failed_.HasFired()) return false;
  if (IsComplete()) return true;
  auto left = DBLeft();
  return left && *left == 0;
}

int64_t ShareInfo::Left() const {
  auto torrent = GetTorrent();
  if (!torrent || !torrent->GotInfo().HasFired()) return std::numeric_limits<int64_t>::max();
  return torrent->BytesMissing();
}

double ShareInfo::ProgressPercentage() const {
  const bool uploader = IsUploader();
  double fallback = 0;
  if (uploader) {
    if (!IsHashingPieces()) {
      fallback = 100;
    } else if (int64_t total = prepareTotal.load(); total > 0) {
      fallback = RoundTo2(static_cast<double>(prepareDone.load()) / static_cast<double>(total) * 100);
    }
  }
  auto torrent = GetTorrent();
  if (torrent && torrent->GotInfo().HasFired()) {
    int n = torrent->NumPieces();
    if (n > 0) return RoundTo2(static_cast<double>(torrent->NumCompletedPieces()) / n * 100);
  } else if (!uploader && env_.app) {
    if (auto p = env_.app->PersistedProgressPercentage(const_cast<ShareInfo&>(*this))) return *p;
  }
  return fallback;
}

void ShareInfo::notePrepareProgress(const std::string& phase, int64_t done, int64_t total) {
  if (total <= 0) return;
  prepareDone.store(done);
  prepareTotal.store(total);
}

// ---- Service ----

void ShareInfo::UpdateFromServer() {
  ShareTime last;
  std::string shareUrl;
  {
    std::shared_lock lock(metaMu);
    last = fields_.LastRefreshFromServer;
    shareUrl = fields_.ShareUrl;
  }
  const SystemTime now = env_.clock->Now();
  if (last && now - *last < kRefreshThrottle) return;
  if (!env_.service) return;
  auto fetched = env_.service->GetShareInfo(shareUrl);
  if (!fetched) {
    Log().Errorf("Could not update share info: {}", fetched.error().Text());
    return;
  }
  const messages::ShareInfoResponse& got = *fetched;
  const bool cloudActive = got.CloudUploadActive;
  const bool cloudCompleted = got.CloudUploadCompletedSet();
  // The name becomes part of a local path: one plain element or nothing.
  if (auto st = ValidateShareFileName(got.FileName); !st) {
    Log().Errorf("Could not update share info: {}", st.error().Text());
    return;
  }
  bool keptEncrypted = false;
  {
    std::unique_lock lock(metaMu);
    auto& f = fields_;
    f.MagnetLink = got.MagnetLink;
    f.FileName = got.FileName;
    f.FileSize = got.FileSize;
    f.ShareUrl = got.ShareUrl;
    f.IsDirectory = got.IsDirectory;
    // Clearing the flag while the key is held would seed ciphertext as
    // plaintext after a restart.
    if (got.IsEncrypted || f.KeyFragment.empty()) {
      f.IsEncrypted = got.IsEncrypted;
    } else {
      keptEncrypted = f.IsEncrypted;
    }
    f.NumOfFiles = got.NumOfFiles;
    f.Created = got.Created;
    f.CloudUploadActive = cloudActive;
    f.CloudUploadCompleted = cloudCompleted;
    if (!got.UploaderToken.empty()) f.UploaderToken = got.UploaderToken;
    f.LastRefreshFromServer = now;
  }
  if (keptEncrypted) Log().Warn("service reports the share as not encrypted; keeping it encrypted while its key is held");
}

void ShareInfo::UpdateTorrentInfoFromServer() {
  std::shared_ptr<const messages::TorrentInfoResponse> latest;
  std::string shareUrl, infoHash;
  {
    std::shared_lock lock(metaMu);
    latest = fields_.LatestTorrentInfo;
    shareUrl = fields_.ShareUrl;
    infoHash = fields_.InfoHash;
  }
  if (latest && env_.clock->Now() - latest->FetchTime < kRefreshThrottle) return;
  if (!env_.service) return;
  auto answer = env_.service->GetTorrentInfo(shareUrl, infoHash);
  if (!answer) {
    Log().Errorf("Could not update torrent info: {}", answer.error().Text());
    return;
  }
  auto info = std::make_shared<const messages::TorrentInfoResponse>(std::move(*answer));
  {
    std::unique_lock lock(metaMu);
    fields_.LatestTorrentInfo = info;
    fields_.NumberOfDownloads = info->NumOfDownloads;
    fields_.CloudUploadCompleted = info->CloudUploadFinished;
    if (info->CloudUploadFinished) fields_.CloudUploadActive = true;
    if (!info->InfoHash.empty()) fields_.InfoHash = info->InfoHash;
  }
  if (info->InfoHash.empty()) {
    Log().Warnf("Got empty info hash for {}", fmt::ptr(info.get()));
  }
}

void ShareInfo::UpdatePeersInfo() {
  auto latest = GetLatestPeerInfo();
  if (latest && env_.clock->Now() - latest->FetchTime < kRefreshThrottle) return;
  if (!env_.service) return;
  auto peers = env_.service->GetPeersInfo(GetInfoHash(), env_.app ? env_.app->PeerId() : std::string());
  if (!peers) return;
  SetLatestPeerInfo(std::make_shared<const messages::PeersInfoResponse>(std::move(*peers)));
}

void ShareInfo::InformServerOnComplete() {
  if (IsUploader()) return;
  informOnComplete_.store(true);
  // A share that is complete already is reported now; otherwise the
  // completion check reports it when the download completes (and a share
  // that stops first reports nothing).
  if (IsComplete()) reportCompletion();
}

void ShareInfo::reportCompletion() {
  if (!informOnComplete_.load()) return;
  if (completionReported_.exchange(true)) return;
  auto self = shared_from_this();
  std::string infoHash = GetInfoHash();
  Go([self, infoHash] {
    if (self->env_.service) self->env_.service->DownloadFinished(infoHash);
  });
}

void ShareInfo::SaveToDb() {
  Log().Debug("SaveToDB");
  std::lock_guard lock(saveMutex);
  if (!env_.store) return;
  auto row = ShareInfoToDBModel(*this);
  if (!row) return;
  // The store logs its own failures; the record keeps its id then.
  if (auto id = env_.store->SaveShare(*row)) SetDBID(*id);
}

Result<messages::ShareInfoResponse> ServerShareService::GetShareInfo(const std::string& shareUrl) {
  return server_.GetShareInfo(shareUrl);
}

Result<messages::TorrentInfoResponse> ServerShareService::GetTorrentInfo(const std::string& shareUrl,
                                                                        const std::string& infoHash) {
  return server_.GetTorrentInfo(shareUrl, infoHash);
}

std::optional<messages::PeersInfoResponse> ServerShareService::GetPeersInfo(const std::string& infoHash,
                                                                            const std::string& peerId) {
  return server_.GetPeersInfo(infoHash, peerId);
}

messages::NewShareRequest PublishableShareInfo::NewShareFields() const {
  ShareMeta m = share_->Meta();
  messages::NewShareRequest r;
  r.FileName = m.FileName;
  r.FileSize = m.FileSize;
  r.IsDirectory = m.IsDirectory;
  r.IsEncrypted = m.IsEncrypted;
  r.NumOfFiles = m.NumOfFiles;
  r.Created = m.Created;
  r.CloudUploadToken = share_->GetCloudUploadToken();
  return r;
}

void PublishableShareInfo::setPublishedIdentity(const std::string& shareUrl, const std::string& uploaderToken) {
  share_->setPublishedIdentity(shareUrl, uploaderToken);
}

void PublishableShareInfo::SetHTTPUploadEndpoint(const std::string& endpoint) {
  share_->SetHTTPUploadEndpoint(endpoint);
}

void ServerShareService::DownloadFinished(const std::string& infoHash) { server_.DownloadFinished(infoHash); }

}  // namespace brindlemo::client
