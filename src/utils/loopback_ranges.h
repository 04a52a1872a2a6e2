#pragma once
// How the program shares out 127.0.0.0/8 between the parts that meet the
// local engine from loopback addresses of their own, so that the engine can
// tell who carries a connection by its address alone. 127.0.0.x stays with
// the engine and the rest of the program.

#include <cstdint>

namespace brindlemo::utils {

// A block of IPv4 addresses, in host byte order.
struct Ipv4Block {
  uint32_t base;
  int prefix_length;

  constexpr uint32_t Mask() const { return prefix_length == 0 ? 0 : ~uint32_t{0} << (32 - prefix_length); }
  constexpr uint32_t Size() const { return ~Mask() + 1; }
  constexpr bool Contains(uint32_t addr) const { return (addr & Mask()) == base; }
};

// 127.66.0.0/16: the WebTorrent bridge's connections, one address each.
// The relay client's tunnels take their addresses from the rest of 127/8.
inline constexpr Ipv4Block kBridgeLoopbackBlock{(127u << 24) | (66u << 16), 16};

}  // namespace brindlemo::utils
