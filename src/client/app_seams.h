#pragma once
// Narrow seams through which the application object reaches the subsystems
// it starts that are not wired in yet (service client, engine, relay
// client).
//
// Each seam is shaped to what the application needs and nothing more. The
// stand-ins below do nothing and fail nothing; each says so in a debug line
// when it is made, so a manager runs end to end before its subsystems are
// wired in. The application owns every object made here; all of them are
// safe from any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/log.h"
#include "utils/result.h"

namespace brindlemo::client {

// One torrent of the engine as the connection callbacks see it.
class EngineTorrent {
 public:
  virtual ~EngineTorrent() = default;
  // 40 lower-case hexadecimal digits.
  virtual std::string InfoHashHex() const = 0;
  // Adds an address ("ip:port") as a peer the engine may connect to.
  virtual void AddPeerAddress(const std::string& addr) = 0;
};

// The engine client as the application object uses it.
class EngineClient {
 public:
  virtual ~EngineClient() = default;
  virtual int ListenPort() const = 0;
  // The torrent with that 20-byte info hash, or null.
  virtual std::shared_ptr<EngineTorrent> FindTorrent(const std::array<uint8_t, 20>& infoHash) const = 0;
  virtual std::vector<std::shared_ptr<EngineTorrent>> Torrents() const = 0;
  virtual Status Close() = 0;
};

// The service client and the relay client: only their lifetimes matter here.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
};
class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual void Stop() = 0;
};

// Stand-ins until the real subsystems are wired in.
std::unique_ptr<EngineClient> NewStandInEngine(const utils::Entry& log, const std::string& peerId);
std::unique_ptr<ServiceClient> NewStandInService(const utils::Entry& log);
std::unique_ptr<RelayClient> NewStandInRelay(const utils::Entry& log);

}  // namespace brindlemo::client
