/*
 * Rebuilds the ICE server list from STUN host names and the TURN servers that a provider returns.
 */
#include "torrentclient/ice_list.h"

#include "utils/log.h"

namespace brindlemo::torrentclient {

std::vector<std::string> DefaultStunHosts() {
  return {"stun.l.google.com", "stun1.l.google.com", "stun2.l.google.com", "stun3.l.google.com",
          "stun4.l.google.com"};
}

void UpdateIceListWithTurnServers(std::vector<IceServer>& ice_servers, TurnConfigProvider& provider,
                                  const std::vector<std::string>& stun_hosts) {
  auto turns = provider.GetTurnConfigs();
  if (!turns.ok()) {
    utils::Log().Errorf("getting turn configs: {}", turns.error().Text());
    return;
  }
  // Clearing waits until the provider has answered, so a failure keeps the earlier list.
  ice_servers.clear();
  IceServer stun;
  for (const auto& host : stun_hosts) stun.urls.push_back("stun:" + host + ":19302");
  ice_servers.push_back(std::move(stun));
  for (const auto& t : *turns) {
    // An entry lacking its URL, user name or credential is skipped; if all are, the STUN entry
    // stands alone.
    if (t.Url.empty() || t.Credential.empty() || t.Username.empty()) continue;
    // The second URL reaches the same server over TCP, for networks that block UDP.
    ice_servers.push_back(IceServer{{"turn:" + t.Url, "turn:" + t.Url + "?transport=tcp"}, t.Username, t.Credential});
  }
}

}  // namespace brindlemo::torrentclient
