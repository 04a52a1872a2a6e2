/*
 * Unpacks the fixed header of a datagram into plain fields and prints them as one line of text.
 * Decode goes first; ToString then formats whatever the fields hold at that moment.
 */
#include "udp_forward_client/utp_packet.h"

#include <fmt/format.h>

namespace brindlemo::udp_forward_client {

namespace {
uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to 32 bits before the shift: as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
}  // namespace

bool UtpPacket::Decode(std::string_view datagram) {
  // Nothing has been assigned yet, so a reused packet keeps its earlier values on failure.
  if (datagram.size() < kHeaderSize) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(datagram.data());
  // Two fields share the first byte: 0x41 gives type 4 (Syn) and version 1.
  Type = p[0] >> 4;
  Version = p[0] & 0x0F;
  Extension = p[1];
  ConnectionId = Be16(p + 2);
  TimeStampMicroSeconds = Be32(p + 4);
  TimestampDifference = Be32(p + 8);
  WindowSize = Be32(p + 12);
  SequenceNumber = Be16(p + 16);
  AckNumber = Be16(p + 18);
  // Everything after byte 20, empty for a bare header. Extension is not followed, so any extension
  // data stays at the front.
  Payload = datagram.substr(kHeaderSize);
  return true;
}

std::string_view UtpTypeName(uint8_t type) {
  switch (type) {
    case 0: return "Data";
    case 1: return "Fin";
    case 2: return "State";
    case 3: return "Reset";
    case 4: return "Syn";
    default: return "Unknown";
  }
}

std::string UtpPacket::ToString() const {
  return fmt::format(
      "Type: {}, Version: {}, Extension: {}, ConnectionId: {}, TimeStampMicroSeconds: {}, "
      "TimestampDifference: {}, WindowSize: {}, SequenceNumber: {}, AckNumber: {}, Payload: {}",
      UtpTypeName(Type), Version, Extension, ConnectionId, TimeStampMicroSeconds, TimestampDifference, WindowSize,
      SequenceNumber, AckNumber, Payload);
}

}  // namespace brindlemo::udp_forward_client
