#pragma once
// Hands out loopback addresses, one per bridged WebRTC connection, so that
// the engine sees every bridged peer at an address of its own (it refuses
// a second connection from one address) and an engine peer's address maps
// back to its connection key.
//
// Safe from any thread. The addresses come from the bridge's own block
// (utils/loopback_ranges.h).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brindlemo::webtorrent {

class LoopbackPool : public std::enable_shared_from_this<LoopbackPool> {
 public:
  // Gives its address back when destroyed.
  class Lease {
   public:
    Lease(std::shared_ptr<LoopbackPool> pool, uint32_t addr) : pool_(std::move(pool)), addr_(addr) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::string Address() const;

   private:
    std::shared_ptr<LoopbackPool> pool_;
    uint32_t addr_;
  };

  static std::shared_ptr<LoopbackPool> Create() { return std::shared_ptr<LoopbackPool>(new LoopbackPool()); }

  // A free address recorded under `key`; nothing when every one is taken.
  std::unique_ptr<Lease> Acquire(const std::string& key);
  // The key of the connection holding `address`, if any.
  std::optional<std::string> KeyOf(const std::string& address) const;

 private:
  LoopbackPool() = default;
  void Release(uint32_t addr);

  mutable std::mutex mu_;
  uint32_t next_ = 0;                    // guarded by mu_: where the search starts
  std::map<uint32_t, std::string> used_;  // guarded by mu_: address -> key
};

}  // namespace brindlemo::webtorrent
