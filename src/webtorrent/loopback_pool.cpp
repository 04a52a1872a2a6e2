#include "webtorrent/loopback_pool.h"

#include <arpa/inet.h>

#include "utils/loopback_ranges.h"

namespace brindlemo::webtorrent {

namespace {

constexpr uint32_t kBase = utils::kBridgeLoopbackBlock.base;
// Host parts from 1 up: the all-zero and all-one ends are left out.
constexpr uint32_t kCount = utils::kBridgeLoopbackBlock.Size() - 2;

std::string Text(uint32_t addr) {
  in_addr a{htonl(addr)};
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

LoopbackPool::Lease::~Lease() { pool_->Release(addr_); }

std::string LoopbackPool::Lease::Address() const { return Text(addr_); }

std::unique_ptr<LoopbackPool::Lease> LoopbackPool::Acquire(const std::string& key) {
  std::lock_guard lock(mu_);
  for (uint32_t i = 0; i < kCount; ++i) {
    // Round robin, so a released address is not handed out again at once
    // while the engine may still hold its closing connection.
    uint32_t addr = kBase + 1 + (next_ + i) % kCount;
    if (used_.count(addr)) continue;
    used_.emplace(addr, key);
    next_ = (next_ + i + 1) % kCount;
    return std::make_unique<Lease>(shared_from_this(), addr);
  }
  return nullptr;
}

std::optional<std::string> LoopbackPool::KeyOf(const std::string& address) const {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = used_.find(ntohl(a.s_addr));
  if (it == used_.end()) return std::nullopt;
  return it->second;
}

void LoopbackPool::Release(uint32_t addr) {
  std::lock_guard lock(mu_);
  used_.erase(addr);
}

}  // namespace brindlemo::webtorrent
