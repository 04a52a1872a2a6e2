#pragma once
// Our session descriptions: one data-channel m-line, non-trickle, written
// for the peer and parsed from it. Only what a data channel needs is read
// from a remote description; the rest is ignored. Remote descriptions are
// untrusted: ParseSdp bounds the whole text and every field it keeps.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace brindlemo::webrtc {

// Largest remote description accepted.
inline constexpr size_t kMaxSdpBytes = 64 * 1024;
// A description that leaves out a=max-message-size allows this much.
inline constexpr uint64_t kDefaultMaxMessageSize = 64 * 1024;

enum class DtlsSetup { ActPass, Active, Passive };

struct SessionDescription {
  std::string ice_ufrag;
  std::string ice_pwd;
  // The SHA-256 certificate fingerprint as upper-case hex pairs joined by ':'.
  std::string fingerprint;
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid = "0";
  uint16_t sctp_port = 5000;
  // 0 means the peer sets no limit.
  uint64_t max_message_size = kDefaultMaxMessageSize;
  // Candidate attribute values, each starting with "candidate:".
  std::vector<std::string> candidates;
};

// The description as text, CRLF line ends; `session_id` goes in the o= line.
std::string WriteSdp(const SessionDescription& description, uint64_t session_id);

// Parses a remote description; the error says which field is wrong.
Result<SessionDescription> ParseSdp(std::string_view text);

}  // namespace brindlemo::webrtc
