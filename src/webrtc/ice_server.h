#pragma once
// One ICE server as a browser's configuration writes it: "stun:host:port",
// "turn:host:port" or "turn:host:port?transport=tcp"; user name and
// credential only for TURN. The engine's ICE list holds these, and peer
// connections take them as they are. The credential never reaches a log
// line.

#include <string>
#include <vector>

namespace brindlemo::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

}  // namespace brindlemo::webrtc
