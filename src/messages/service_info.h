#pragma once
// Records of the service's cached info documents (tracker, relay and TURN
// server lists) and of its statistics for one share. Plain values.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.h"

namespace brindlemo::messages {

using JsonValue = nlohmann::ordered_json;

// The keys every info document carries at its top level.
struct InfoResponse {
  bool Success = false;
  std::string ErrorMessage;  // omitted when empty
  int64_t Validity = 0;      // seconds the document may be cached
};

struct TrackerInfoResponse : InfoResponse {
  std::vector<std::string> Trackers;  // tracker base addresses
};

struct ForwardServerInfoResponse : InfoResponse {
  std::vector<std::string> Forwarders;  // UDP relay addresses, "host:port"
};

// One TURN server and the credentials to use it.
struct TurnServerInfo {
  std::string Url;  // host and port, without a scheme
  std::string Username;
  std::string Credential;
};

struct TurnInfoResponse : InfoResponse {
  std::vector<TurnServerInfo> Servers;
};

// The service's statistics for a share (answer of torrent_info).
struct TorrentInfoResponse {
  bool Success = false;
  int64_t NumOfDownloads = 0;
  bool CloudUploadFinished = false;
  std::string InfoHash;
  // When the answer arrived; set by this client, never serialised.
  std::chrono::system_clock::time_point FetchTime{};
};

#define BR_SERVICE_RECORD(R)              \
  void to_json(JsonValue& j, const R& r); \
  Status FromJson(const JsonValue& j, R& r);

BR_SERVICE_RECORD(InfoResponse)
BR_SERVICE_RECORD(TrackerInfoResponse)
BR_SERVICE_RECORD(ForwardServerInfoResponse)
BR_SERVICE_RECORD(TurnServerInfo)
BR_SERVICE_RECORD(TurnInfoResponse)
BR_SERVICE_RECORD(TorrentInfoResponse)
#undef BR_SERVICE_RECORD

}  // namespace brindlemo::messages
