// Transfer statistics of a share: the once-a-second rate sampler and the
// cloud peers' progress.

#include "client/share/share_stats.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "client/share/share_info.h"
#include "torrentclient/engine.h"

namespace brindlemo::client {

namespace {

// Rates are computed over at least this span; a tick that comes a little
// early is skipped and the next one measures the longer span.
constexpr Duration kSamplePeriod = std::chrono::seconds(1);

// Growth per second with the fraction cut off: from 1000 to 4000 over 2.0 seconds gives 1500. The
// divisor must not be zero, which SampleCounters ensures by refusing spans under kSamplePeriod.
int64_t RatePerSecond(int64_t now, int64_t before, double seconds) {
  int64_t diff = now - before;
  if (diff < 0) diff = 0;  // a counter that went down gives no negative rate
  return static_cast<int64_t>(static_cast<double>(diff) / seconds);
}

}  // namespace

bool IsCloudPeerId(std::string_view peerId) { return peerId.size() >= 5 && peerId.substr(0, 5) == "cloud"; }

bool TransferStatus::SampleCounters(SystemTime t, int64_t downloaded, int64_t uploaded) {
  std::unique_lock lock(mu);
  if (!SampleTime) {
    SampleTime = t;
    Downloaded = downloaded;
    Uploaded = uploaded;
    return false;
  }
  auto elapsed = t - *SampleTime;
  if (elapsed < kSamplePeriod) return false;
  double seconds = std::chrono::duration<double>(elapsed).count();
  DownloadRate = RatePerSecond(downloaded, Downloaded, seconds);
  UploadRate = RatePerSecond(uploaded, Uploaded, seconds);
  // The baseline moves only after both rates are computed, since they are measured against the old
  // counters. The early return above leaves it alone, so growth seen by a skipped tick still
  // counts in the next rate.
  SampleTime = t;
  Downloaded = downloaded;
  Uploaded = uploaded;
  return true;
}

std::pair<int64_t, int64_t> TransferStatus::Snapshot() const {
  std::shared_lock lock(mu);
  return {UploadRate, DownloadRate};
}

void ShareInfo::StartTransferSpeedSamplingLoop() {
  auto stop = OnStop();
  auto torrentCh = OnTorrent();
  auto self = shared_from_this();
  Go([self, stop, torrentCh] {
    // Index 0 is the stop signal. The task holds the share through self, so the share stays alive
    // until stop fires and the loop returns.
    if (WaitAny({stop.get(), torrentCh.get()}) == 0) return;
    Clock& clock = *self->env_.clock;
    auto status = self->transferStatus();
    // Taken before the ticker exists, so that the first tick already has a baseline to compare
    // with.
    self->sampleTransfer(*status, clock.Now());
    self->samplePeerSpeeds();
    Ticker ticker(clock, kSamplePeriod);
    for (;;) {
      if (WaitAny({stop.get(), &ticker.C}) == 0) {
        ticker.Stop();
        return;
      }
      auto tick = ticker.C.TryReceive();
      self->sampleTransfer(*status, tick.value_or(clock.Now()));
      self->samplePeerSpeeds();
    }
  });
}

// Created on first use under speedStatusMutex, so the sampler and a speed query get the same
// object whichever comes first. A query before the second accepted sample reads zero rates.
std::shared_ptr<TransferStatus> ShareInfo::transferStatus() {
  std::lock_guard lock(speedStatusMutex);
  if (!lastTransferStatus) lastTransferStatus = std::make_shared<TransferStatus>();
  return lastTransferStatus;
}

void ShareInfo::sampleTransfer(TransferStatus& status, SystemTime t) {
  auto torrent = GetTorrent();
  if (!torrent) return;
  auto stats = torrent->Stats();
  // HTTP bytes are added to the engine's data bytes, so the rates cover both ways of transfer.
  status.SampleCounters(t, stats.bytes_read_data + httpBytes.load(), stats.bytes_written_data + httpUpBytes.load());
}

std::pair<int64_t, int64_t> ShareInfo::UpAndDownloadSpeed() { return transferStatus()->Snapshot(); }

void ShareInfo::samplePeerSpeeds() {
  auto torrent = GetTorrent();
  if (!torrent || !torrent->GotInfo().HasFired()) return;
  bool active, completed;
  {
    std::shared_lock lock(metaMu);
    active = fields_.CloudUploadActive;
    completed = fields_.CloudUploadCompleted;
  }
  // The engine is asked before peerSpeedMutex is taken, so the lock is never
  // held across a call into the engine.
  std::vector<torrentclient::PeerInfo> peers;
  int n = 0;
  // Pieces are counted only while the result is still open; the other cases below set 0 or 100
  // without them.
  if (active && !completed && !CloudPeerComplete()) {
    n = torrent->NumPieces();
    peers = torrent->Peers();
  }
  std::unique_lock lock(peerSpeedMutex);
  if (!active) {
    cloudUploadProgress = 0;
    return;
  }
  if (completed || CloudPeerComplete()) {
    cloudUploadProgress = 100;
    return;
  }
  if (n <= 0) return;
  for (const auto& peer : peers) {
    if (!IsCloudPeerId(peer.peer_id)) continue;
    // The furthest cloud peer sets the figure: 30 of 120 pieces gives 25, and a peer with fewer
    // pieces does not lower it.
    auto have = std::count(peer.pieces.begin(), peer.pieces.end(), true);
    double p = static_cast<double>(have) / n * 100;
    if (p > cloudUploadProgress) cloudUploadProgress = p;
  }
  if (cloudUploadProgress >= 100) {
    cloudUploadProgress = 100;
    // This takes cloudDialMutex while peerSpeedMutex is held, so code that holds cloudDialMutex
    // must not go on to take peerSpeedMutex.
    MarkCloudPeerComplete();
  }
}

// Turns a peer's count of missing bytes into progress: 250 left of 1000 gives 75. Values outside 0
// to the total are ignored, and a lower result does not pull the progress back.
void ShareInfo::ObserveCloudPeerLeft(int64_t left) {
  auto torrent = GetTorrent();
  if (!torrent || !torrent->GotInfo().HasFired()) return;
  int64_t total = torrent->TotalLength();
  if (total <= 0 || left < 0 || left > total) return;
  double p = static_cast<double>(total - left) / static_cast<double>(total) * 100;
  if (p >= 100) MarkCloudPeerComplete();
  std::unique_lock lock(peerSpeedMutex);
  if (p > cloudUploadProgress) cloudUploadProgress = p;
}

// True only for the call that flips the flag, so a caller can tell the first completion from
// repeats.
bool ShareInfo::MarkCloudPeerComplete() {
  std::lock_guard lock(cloudDialMutex);
  if (cloudPeerComplete) return false;
  cloudPeerComplete = true;
  return true;
}

bool ShareInfo::CloudPeerComplete() const {
  std::lock_guard lock(cloudDialMutex);
  return cloudPeerComplete;
}

bool ShareInfo::CloudUploadIsComplete() const {
  bool completed;
  {
    std::shared_lock lock(metaMu);
    completed = fields_.CloudUploadCompleted;
  }
  return completed || CloudPeerComplete();
}

bool ShareInfo::DoneWithCloudPeers() const { return CloudUploadIsComplete() && IsComplete(); }

double ShareInfo::CloudUploadProgress() const {
  std::shared_lock lock(peerSpeedMutex);
  return cloudUploadProgress;
}

}  // namespace brindlemo::client
