#pragma once
// The tracker's peer list for one share, as get_peers answers it (bencode)
// and as the program passes it on (JSON, same keys). Plain values.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace brindlemo::messages {

using JsonValue = nlohmann::ordered_json;

struct PeerInfo {
  std::string InfoHash;  // info_hash
  std::string Ip;        // ip, IPv4 or IPv6 text
  int64_t Port = 0;      // port
  int64_t Left = 0;      // left: bytes the peer still lacks (0: seeder)
  std::string Type;      // type: kind of address the peer announced
  std::string PeerId;    // peer_id
  int64_t Priority = 0;  // priority
  int64_t LastSeen = 0;  // last_seen, Unix seconds

  // True when Ip holds more than one ":".
  bool IsIpV6() const;
  bool operator==(const PeerInfo&) const = default;
};

struct PeersInfoResponse {
  bool Success = false;
  std::vector<PeerInfo> Peers;
  // When the list arrived; set by this client, never serialised.
  std::chrono::system_clock::time_point FetchTime{};

  // The first entry whose PeerId equals `peerId`, else an empty PeerInfo.
  PeerInfo FindPeer(std::string_view peerId) const;
  // The distinct peer ids of the list in no fixed order; with
  // `onlyWithBytesLeft` only entries whose Left is above 0 count.
  std::vector<std::string> GetPeerIds(bool onlyWithBytesLeft) const;
};

void to_json(JsonValue& j, const PeerInfo& r);
Status FromJson(const JsonValue& j, PeerInfo& r);
void to_json(JsonValue& j, const PeersInfoResponse& r);
Status FromJson(const JsonValue& j, PeersInfoResponse& r);

// Decodes a bencoded list of PeerInfo dictionaries. Unknown keys are
// ignored; anything that is not such a list is an error.
Result<std::vector<PeerInfo>> PeerInfosFromBencode(std::string_view data);
// The bencoded list form (dictionary keys in ascending order).
std::string PeerInfosToBencode(const std::vector<PeerInfo>& peers);

}  // namespace brindlemo::messages
