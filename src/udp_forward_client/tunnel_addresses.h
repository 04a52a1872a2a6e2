#pragma once
// Loopback addresses for relayed tunnels. Each tunnel meets the local
// engine from an address of its own in 127.0.0.0/8 (never 127.0.0.x, which
// other loopback traffic uses, nor the WebTorrent bridge's block), so the
// engine can tell a relayed connection from any other loopback connection,
// and tell two relayed peers apart by address alone. Addresses are handed
// out in turn over the whole block, so one is reused only after some
// sixteen million others.
//
// Owned by the relay client; safe from any thread.

#include <cstdint>
#include <mutex>
#include <string>

namespace brindlemo::udp_forward_client {

class TunnelAddresses {
 public:
  // The next address, as dotted text ("127.0.1.1", "127.0.1.2", ...).
  std::string Next();

 private:
  std::mutex mu_;
  uint32_t next_ = 0;  // guarded by mu_: offset of the next address in the block
};

}  // namespace brindlemo::udp_forward_client
