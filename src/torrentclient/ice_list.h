#pragma once
// The ICE server list that WebRTC peers of the engine use to get through
// NAT: public STUN servers first, then the service's TURN servers. Built
// once, before the engine client starts, and kept in its configuration.
//
// Owned by the engine package; pure functions, safe from any thread.

#include <string>
#include <vector>

#include "client/service/server_turn_config_provider.h"
#include "messages/service_info.h"
#include "utils/result.h"
#include "webrtc/ice_server.h"

namespace brindlemo::torrentclient {

// The service's TURN servers come through the service client's provider.
using TurnConfigProvider = client::TurnConfigProvider;
using TurnServerInfo = messages::TurnServerInfo;

// One entry of the engine's ICE list, as the WebRTC layer takes it; user
// name and credential empty for STUN.
using IceServer = webrtc::IceServer;

// Hosts of the public STUN servers of the first entry.
std::vector<std::string> DefaultStunHosts();

// Replaces `ice_servers` with the STUN entry and one entry per usable TURN
// server of the provider, in its order; leaves `ice_servers` untouched (and
// logs the error once) when the provider fails.
void UpdateIceListWithTurnServers(std::vector<IceServer>& ice_servers, TurnConfigProvider& provider,
                                  const std::vector<std::string>& stun_hosts = DefaultStunHosts());

}  // namespace brindlemo::torrentclient
