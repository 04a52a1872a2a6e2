#pragma once
// ICE server URLs as browsers' configurations write them:
// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]"; host may be
// a name, an IPv4 address or a bracketed IPv6 address. Pure, any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace brindlemo::webrtc {

struct IceServerUrl {
  enum class Kind { Stun, TurnUdp, TurnTcp };
  Kind kind = Kind::Stun;
  std::string host;
  uint16_t port = 3478;
};

Result<IceServerUrl> ParseIceServerUrl(std::string_view url);

}  // namespace brindlemo::webrtc
