#pragma once
// The relay's control datagram: one compact JSON object keyed by
// "udp_forward_action". Every key but the action and "remote_torrent_port"
// is left out when empty. A plain value type; safe to use from any thread
// as long as each instance stays with one thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace brindlemo::udp_forward_client {

// The relay protocol version carried by registrations and tunnel stops.
inline constexpr int64_t kRelayProtocolVersion = 2;

struct UdpForwarderPacket {
  std::string Action;              // udp_forward_action
  std::string PeerId;              // peer_id
  bool CanPingTorrentPort = false; // can_ping_torrent_port
  std::string InfoHash;            // info_hash
  std::string SenderIp;            // sender_ip
  int64_t SenderPort = 0;          // sender_port
  std::string SenderPeerId;        // sender_peer_id
  std::string ReceiverPeerId;      // receiver_peer_id
  std::string PublicIp;            // public_ip
  int64_t PublicPort = 0;          // public_port
  int64_t ProtocolVersion = 0;     // v
  std::string RemoteIp;            // remote_ip
  int64_t RemotePort = 0;          // remote_port
  bool NewConnection = false;      // new_connection
  int64_t RemoteTorrentPort = 0;   // remote_torrent_port

  // The datagram's text.
  Result<std::string> AsJson() const;
  // Fills this record from datagram text; unknown keys are ignored and
  // missing keys leave their field as it was. A value of the wrong type or
  // text that is not one JSON object is an error.
  Status FromJson(std::string_view text);
};

// Whether a datagram from the relay is a control datagram: it begins with an
// opening brace and a quotation mark. Anything else is relayed data.
bool IsControlDatagram(std::string_view datagram);

// Whether text is an info hash as the relay carries it: 40 lower-case hex digits.
bool IsInfoHashText(std::string_view text);

}  // namespace brindlemo::udp_forward_client
