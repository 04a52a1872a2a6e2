#pragma once
// TransferStatus: one share's rate sampler state. The share's statistics
// sampler (a task of the share, see ShareInfo::StartTransferSpeedSamplingLoop)
// is its only writer; the local API reads the rates through Snapshot. Safe
// from any thread.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "utils/clock.h"

namespace brindlemo::client {

class TransferStatus {
 public:
  // The rate step: the first sample only records; a sample less than one
  // second after the last accepted one is ignored; otherwise the rates are
  // the counters' growth per second since then (a counter that went down
  // counts as no growth). True when new rates were computed.
  bool SampleCounters(SystemTime t, int64_t downloaded, int64_t uploaded);

  // Upload rate, download rate in bytes per second (upload first).
  std::pair<int64_t, int64_t> Snapshot() const;

 private:
  mutable std::shared_mutex mu;
  // Guarded by mu.
  int64_t Downloaded = 0;
  int64_t Uploaded = 0;
  std::optional<SystemTime> SampleTime;
  int64_t DownloadRate = 0;
  int64_t UploadRate = 0;
};

// Whether a peer id names one of the service's cloud peers.
bool IsCloudPeerId(std::string_view peerId);

}  // namespace brindlemo::client
