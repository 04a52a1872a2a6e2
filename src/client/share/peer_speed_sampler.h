#pragma once
// PeerSpeedSampler: turns the engine's ever-growing per-connection byte
// counters (and the byte counters of WebRTC connections) into current
// upload and download speeds per peer, in whole bytes per second. Each
// measurement compares the counters with those of an earlier one; results
// are reused for 900 ms so callers may poll as often as they like, and
// every piece of state expires (TTLCache), so nothing grows with the
// number of calls.
//
// The local API owns the one sampler of the process (its file-status
// answer measures through it). Both measurements may be called from any
// thread; they are serialised by the sampler's own lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "torrentclient/engine.h"
#include "utils/clock.h"
#include "utils/ttl_cache.h"

namespace brindlemo::client {

// A counter value and when it was read.
struct peerByteSample {
  int64_t bytes = 0;
  SteadyTime at{};
};

// Peer key (the 20 raw id bytes, or a WebRTC connection key) -> bytes/s.
using PeerSpeeds = std::map<std::string, int64_t>;

class PeerSpeedSampler {
 public:
  static constexpr Duration kSampleTTL = std::chrono::seconds(600);
  static constexpr Duration kResultTTL = std::chrono::milliseconds(900);
  static constexpr size_t kCapacity = 1000;

  explicit PeerSpeedSampler(Clock& clock = Clock::Real());

  // Upload speed per peer id over the torrent's live connections, plus one
  // entry per WebRTC connection key when statistics are given. Newly
  // computed speeds are smoothed (0.9 old + 0.1 new).
  PeerSpeeds MeasureUploadSpeeds(const std::vector<torrentclient::PeerInfo>& conns,
                                 const std::optional<torrentclient::WebRtcPeerConnStats>& webrtc);
  // Download speed per peer id; not smoothed.
  PeerSpeeds MeasureDownloadSpeeds(const std::vector<torrentclient::PeerInfo>& conns);

  // Tells apart every connection alive at one time: transport, direction
  // and the remote endpoint.
  static std::string ConnectionIdentity(const torrentclient::PeerInfo& conn);
  // The sum of "bytesSent" over the outbound RTP stream entries of one
  // WebRTC statistics report (JSON text; empty or undecodable counts 0).
  static int64_t OutboundBytesSent(const std::string& report);

 private:
  Clock& clock_;
  std::mutex mu_;  // held for the whole of each measurement
  std::unique_ptr<utils::TTLCache<peerByteSample>> lastBytesSent;
  std::unique_ptr<utils::TTLCache<peerByteSample>> lastBytesReceived;
  std::unique_ptr<utils::TTLCache<int64_t>> lastResult;
  std::unique_ptr<utils::TTLCache<int64_t>> lastDownloadResult;
  std::unique_ptr<utils::TTLCache<double>> smoothedSpeeds;
};

std::unique_ptr<PeerSpeedSampler> NewPeerSpeedSampler(Clock& clock = Clock::Real());

}  // namespace brindlemo::client
