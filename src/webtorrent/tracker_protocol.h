#pragma once
// The JSON messages of the browser tracker protocol (announce with WebRTC
// offers, answers relayed through the tracker). Binary fields (info hash,
// peer id, offer id) travel as JSON strings whose code points 0-255 are
// the bytes. Everything decoded comes from an untrusted tracker: the
// decoder accepts only well-formed messages with fields of the right
// length and bounded size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace brindlemo::webtorrent {

// Info hashes, peer ids and offer ids are all this long.
inline constexpr size_t kIdLength = 20;
// The largest SDP taken from a tracker; a data-channel description with a
// few dozen candidates stays far below it.
inline constexpr size_t kMaxSdpLength = 16 * 1024;

// Each byte as the code point of the same value, UTF-8 encoded.
std::string BytesToCodePoints(std::string_view bytes);
// The reverse; empty when the text is not UTF-8 or holds a code point
// above 255.
std::optional<std::string> CodePointsToBytes(std::string_view text);

std::string LowerHex(std::string_view bytes);

// Whether `url` names a WebSocket tracker (ws:// or wss://), which only
// the WebSocket tracker clients speak; the engine never announces there.
bool IsWebSocketTracker(const std::string& url);

struct OutgoingOffer {
  std::string offer_id;  // 20 bytes
  std::string sdp;
};

struct AnnounceRequest {
  std::string info_hash;  // 20 bytes
  std::string peer_id;    // 20 bytes
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t left = 0;
  std::string event;  // "started", "completed", "stopped" or empty
  std::vector<OutgoingOffer> offers;
};

std::string EncodeAnnounce(const AnnounceRequest& req);
std::string EncodeAnswer(std::string_view info_hash, std::string_view peer_id, std::string_view to_peer_id,
                         std::string_view offer_id, std::string_view sdp);

// A remote peer's offer or answer relayed by the tracker.
struct RelayedDescription {
  std::string peer_id;   // 20 bytes
  std::string offer_id;  // 20 bytes
  std::string sdp;
};

struct TrackerMessage {
  std::string info_hash;  // 20 bytes; empty for a failure without one
  std::optional<int64_t> interval;  // seconds
  std::optional<std::string> failure_reason;
  std::optional<RelayedDescription> offer;
  std::optional<RelayedDescription> answer;
};

// An error for anything that is not a well-formed announce message
// (unknown actions included); the caller drops it.
Result<TrackerMessage> DecodeTrackerMessage(std::string_view text);

}  // namespace brindlemo::webtorrent
