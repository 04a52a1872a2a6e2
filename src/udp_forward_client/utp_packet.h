#pragma once
// The 20-byte uTP header (big-endian fields) of a relayed datagram, decoded
// only for trace lines. A plain value type; the payload is a view into the
// datagram, valid while the datagram is.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brindlemo::udp_forward_client {

struct UtpPacket {
  static constexpr size_t kHeaderSize = 20;

  uint8_t Type = 0;
  uint8_t Version = 0;
  uint8_t Extension = 0;
  uint16_t ConnectionId = 0;
  uint32_t TimeStampMicroSeconds = 0;
  uint32_t TimestampDifference = 0;
  uint32_t WindowSize = 0;
  uint16_t SequenceNumber = 0;
  uint16_t AckNumber = 0;
  std::string_view Payload;

  // Fills the header from a datagram; false when it is shorter than 20 bytes.
  bool Decode(std::string_view datagram);
  std::string ToString() const;
};

// "Data", "Fin", "State", "Reset", "Syn", or "Unknown" for any other value.
std::string_view UtpTypeName(uint8_t type);

}  // namespace brindlemo::udp_forward_client
