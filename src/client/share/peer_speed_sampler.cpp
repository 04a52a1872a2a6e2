/*
 * Keeps the last byte count of each connection and divides its growth by the elapsed time. The
 * resulting speeds are summed over the connections of a peer. Uploads then pass through a moving
 * average, while downloads are handed out as measured. A result cache sits in front of both paths:
 * while it holds a peer's speed, that speed is reused and the peer's stored counters stay
 * untouched, so the next real measurement covers the whole time since the last one.
 */
#include "client/share/peer_speed_sampler.h"

#include <algorithm>
#include <limits>

#include "utils/json.h"
#include "utils/log.h"

namespace brindlemo::client {

namespace {

// Only speed enters the results; the other two fields feed the debug lines of the upload path.
struct DiffSpeed {
  int64_t speed = 0;
  bool had_previous = false;
  int64_t previous = 0;
};

// Bytes per second between the previous sample and now, truncated toward
// zero; 0 without a previous sample, without elapsed time, or when the
// counter went down.
DiffSpeed Difference(utils::TTLCache<peerByteSample>& samples, const std::string& key, int64_t cur, SteadyTime now) {
  auto [prev, found] = samples.Get(key);
  if (!found) return {};
  DiffSpeed d{0, true, prev.bytes};
  const double elapsed = std::chrono::duration<double>(now - prev.at).count();
  // Avoids a division by zero when two samples carry the same time; the previous count is still
  // returned for logging.
  if (elapsed <= 0) return d;
  // A counter that falls, say from 5000 to 1200, gives 0. The caller then stores 1200, so later
  // growth is counted from there.
  const int64_t grown = std::max<int64_t>(cur - prev.bytes, 0);
  // For example, 3000 more bytes over 2 seconds give 1500.
  d.speed = static_cast<int64_t>(static_cast<double>(grown) / elapsed);
  return d;
}

}  // namespace

// The caches and the elapsed-time arithmetic share one clock. It is held by reference and must
// outlive the sampler.
PeerSpeedSampler::PeerSpeedSampler(Clock& clock)
    : clock_(clock),
      lastBytesSent(utils::NewTTLCache<peerByteSample>(kCapacity, kSampleTTL, clock)),
      lastBytesReceived(utils::NewTTLCache<peerByteSample>(kCapacity, kSampleTTL, clock)),
      lastResult(utils::NewTTLCache<int64_t>(kCapacity, kResultTTL, clock)),
      lastDownloadResult(utils::NewTTLCache<int64_t>(kCapacity, kResultTTL, clock)),
      smoothedSpeeds(utils::NewTTLCache<double>(kCapacity, kSampleTTL, clock)) {}

std::unique_ptr<PeerSpeedSampler> NewPeerSpeedSampler(Clock& clock) {
  return std::make_unique<PeerSpeedSampler>(clock);
}

std::string PeerSpeedSampler::ConnectionIdentity(const torrentclient::PeerInfo& conn) {
  return conn.transport + (conn.incoming ? "/in/" : "/out/") + conn.ip + ":" + std::to_string(conn.port);
}

int64_t PeerSpeedSampler::OutboundBytesSent(const std::string& report) {
  if (report.empty()) return 0;
  auto parsed = JsonParse(report);
  if (!parsed.ok()) return 0;
  int64_t sum = 0;
  // Entries that are not objects, are of another type, or have an unreadable or negative count are
  // skipped without spoiling the rest of the sum.
  auto count = [&sum](const Json& entry) {
    if (!entry.is_object()) return;
    auto type = entry.find("type");
    if (type == entry.end() || !type->is_string() || type->get<std::string>() != "outbound-rtp") return;
    int64_t sent = 0;
    if (!JsonGet(entry, "bytesSent", sent).ok() || sent < 0) return;
    // The builtin stores the wrapped value on overflow, so the sum is set to the maximum
    // afterwards. Counts are never negative here, so it can only overflow upwards.
    if (__builtin_add_overflow(sum, sent, &sum)) sum = std::numeric_limits<int64_t>::max();
  };
  // A report is a map from statistics id to entry; a list of entries is
  // read the same way.
  if (parsed->is_object() || parsed->is_array()) {
    for (const auto& entry : *parsed) count(entry);
  }
  return sum;
}

PeerSpeeds PeerSpeedSampler::MeasureUploadSpeeds(const std::vector<torrentclient::PeerInfo>& conns,
                                                 const std::optional<torrentclient::WebRtcPeerConnStats>& webrtc) {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.Steady();
  // Reused speeds and newly measured ones stay apart, because a reused speed has already been
  // smoothed and must not be averaged again.
  PeerSpeeds taken;
  PeerSpeeds fresh;
  for (const auto& conn : conns) {
    const std::string connId = ConnectionIdentity(conn);
    const std::string& peerKey = conn.peer_id;
    // Results are looked up by peer id but samples by connection. lastResult is written only after
    // both loops, so a second connection of the same peer is still measured and added in this
    // call.
    if (auto [last, found] = lastResult->Get(peerKey); found) {
      taken[peerKey] = last;
      continue;
    }
    const int64_t cur = conn.payload_uploaded;
    DiffSpeed d = Difference(*lastBytesSent, connId, cur, now);
    if (d.had_previous) {
      utils::Log().Debugf("peerConnId: {} Peer {} upload speed: {} bytes/sec   cur: {}, prev: {}", connId, peerKey,
                          d.speed, cur, d.previous);
    }
    fresh[peerKey] += d.speed;
    lastBytesSent->Set(connId, peerByteSample{cur, now});
  }
  if (webrtc) {
    for (const auto& [tracker, conns_of_tracker] : *webrtc) {
      for (const auto& [key, report] : conns_of_tracker) {
        if (auto [last, found] = lastResult->Get(key); found) {
          taken[key] = last;
          continue;
        }
        const int64_t cur = OutboundBytesSent(report);
        DiffSpeed d = Difference(*lastBytesSent, key, cur, now);
        if (d.had_previous) {
          utils::Log().Debugf("Webtorrent: Peer {} upload speed: {} bytes/sec   cur: {}, prev: {}", key, d.speed, cur,
                              d.previous);
        }
        fresh[key] += d.speed;
        lastBytesSent->Set(key, peerByteSample{cur, now});
      }
    }
  }
  PeerSpeeds result = taken;
  for (const auto& [key, speed] : fresh) {
    // A key can be in both maps if its cached result expires between two lookups. The fresh sum
    // then lacks a connection, so the reused speed wins.
    if (taken.count(key)) continue;
    auto [previous, found] = smoothedSpeeds->Get(key);
    // The average starts from 0: a steady 1000 bytes per second gives 100, then 190, then 271.
    const double smoothed = 0.9 * (found ? previous : 0.0) + 0.1 * static_cast<double>(speed);
    // The average is stored with its fraction; only the value handed out is truncated, so rounding
    // losses do not build up.
    smoothedSpeeds->Set(key, smoothed);
    const auto handed = static_cast<int64_t>(smoothed);
    result[key] = handed;
    lastResult->Set(key, handed);
  }
  return result;
}

PeerSpeeds PeerSpeedSampler::MeasureDownloadSpeeds(const std::vector<torrentclient::PeerInfo>& conns) {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.Steady();
  PeerSpeeds result;
  for (const auto& conn : conns) {
    const std::string connId = ConnectionIdentity(conn);
    const std::string& peerKey = conn.peer_id;
    if (auto [last, found] = lastDownloadResult->Get(peerKey); found) {
      result[peerKey] = last;
      continue;
    }
    const int64_t cur = conn.payload_downloaded;
    result[peerKey] += Difference(*lastBytesReceived, connId, cur, now).speed;
    lastBytesReceived->Set(connId, peerByteSample{cur, now});
  }
  // Every speed handed out, a reused one too, is kept another 900 ms.
  for (const auto& [key, speed] : result) lastDownloadResult->Set(key, speed);
  return result;
}

}  // namespace brindlemo::client
