/*
 * Converts relay control records to and from JSON text and makes two cheap checks on raw text.
 * AsJson and FromJson use the same key names, so a key changed in one must change in the other.
 * The two checks keep no state and need no parsed record.
 */
#include "udp_forward_client/udp_forwarder_packet.h"

#include "utils/json.h"

namespace brindlemo::udp_forward_client {

// A record with just an action still yields two keys, since the action and remote_torrent_port are
// written even when empty or 0.
Result<std::string> UdpForwarderPacket::AsJson() const {
  Json j = Json::object();
  JsonPut(j, "udp_forward_action", Action);
  JsonPutOmitEmpty(j, "peer_id", PeerId);
  JsonPutOmitEmpty(j, "can_ping_torrent_port", CanPingTorrentPort);
  JsonPutOmitEmpty(j, "info_hash", InfoHash);
  JsonPutOmitEmpty(j, "sender_ip", SenderIp);
  JsonPutOmitEmpty(j, "sender_port", SenderPort);
  JsonPutOmitEmpty(j, "sender_peer_id", SenderPeerId);
  JsonPutOmitEmpty(j, "receiver_peer_id", ReceiverPeerId);
  JsonPutOmitEmpty(j, "public_ip", PublicIp);
  JsonPutOmitEmpty(j, "public_port", PublicPort);
  JsonPutOmitEmpty(j, "v", ProtocolVersion);
  JsonPutOmitEmpty(j, "remote_ip", RemoteIp);
  JsonPutOmitEmpty(j, "remote_port", RemotePort);
  JsonPutOmitEmpty(j, "new_connection", NewConnection);
  JsonPut(j, "remote_torrent_port", RemoteTorrentPort);
  return JsonDump(j);
}

// Fields are filled in order, so an error part-way leaves the earlier ones already overwritten;
// drop the record on failure.
Status UdpForwarderPacket::FromJson(std::string_view text) {
  auto parsed = JsonParse(text);
  if (!parsed.ok()) return Wrap("decode relay datagram", parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Error("decode relay datagram: not a JSON object");
  BR_TRY(JsonGet(j, "udp_forward_action", Action));
  BR_TRY(JsonGet(j, "peer_id", PeerId));
  BR_TRY(JsonGet(j, "can_ping_torrent_port", CanPingTorrentPort));
  BR_TRY(JsonGet(j, "info_hash", InfoHash));
  BR_TRY(JsonGet(j, "sender_ip", SenderIp));
  BR_TRY(JsonGet(j, "sender_port", SenderPort));
  BR_TRY(JsonGet(j, "sender_peer_id", SenderPeerId));
  BR_TRY(JsonGet(j, "receiver_peer_id", ReceiverPeerId));
  BR_TRY(JsonGet(j, "public_ip", PublicIp));
  BR_TRY(JsonGet(j, "public_port", PublicPort));
  BR_TRY(JsonGet(j, "v", ProtocolVersion));
  BR_TRY(JsonGet(j, "remote_ip", RemoteIp));
  BR_TRY(JsonGet(j, "remote_port", RemotePort));
  BR_TRY(JsonGet(j, "new_connection", NewConnection));
  BR_TRY(JsonGet(j, "remote_torrent_port", RemoteTorrentPort));
  return Ok();
}

// Looks at two bytes only: a brace followed by a space fails, and text that passes may still be
// refused by FromJson.
bool IsControlDatagram(std::string_view datagram) {
  return datagram.size() >= 2 && datagram[0] == '{' && datagram[1] == '"';
}

// Upper-case digits fail, so ABCD and so on must be lowered first.
bool IsInfoHashText(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace brindlemo::udp_forward_client
