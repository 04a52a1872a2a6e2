#include "udp_forward_client/tunnel_addresses.h"

#include <fmt/format.h>

#include "utils/loopback_ranges.h"

namespace brindlemo::udp_forward_client {

namespace {
// Offsets in 127.0.0.0/8 start past 127.0.1.0, leaving 127.0.0.x to others.
constexpr uint32_t kFirst = 0x000101;
constexpr uint32_t kBlock = 0x1000000;
constexpr uint32_t kLoopbackNet = 127u << 24;
}  // namespace

std::string TunnelAddresses::Next() {
  std::lock_guard lock(mu_);
  for (;;) {
    uint32_t offset = kFirst + next_;
    next_ = (next_ + 1) % (kBlock - kFirst);
    uint32_t last = offset & 0xff;
    if (last == 0 || last == 0xff) continue;  // network and broadcast look-alikes
    if (utils::kBridgeLoopbackBlock.Contains(kLoopbackNet | offset)) {
      // The bridge's block is not ours: go on right after it.
      next_ = utils::kBridgeLoopbackBlock.base + utils::kBridgeLoopbackBlock.Size() - kLoopbackNet - kFirst;
      continue;
    }
    return fmt::format("127.{}.{}.{}", (offset >> 16) & 0xff, (offset >> 8) & 0xff, last);
  }
}

}  // namespace brindlemo::udp_forward_client
