#pragma once
// Quiet engines for tests: loopback only, no DHT, LSD, UPnP or NAT-PMP, a
// temporary folder per test, and content helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/file_contents.h"
#include "torrentclient/plain_seed.h"
#include "torrentclient/sqlite_piece_completion.h"
#include "torrentclient/torrent_client.h"

namespace brindlemo::torrentclient::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "br-engine-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& sub) const { return path_ + "/" + sub; }

 private:
  std::string path_;
};

inline void WriteRandomFile(const std::string& path, size_t size, uint32_t seed) {
  brindlemo::testing::WriteRandom(path, size, seed);
}

inline std::string ReadFile(const std::string& path) { return brindlemo::testing::ReadAll(path); }

struct EngineOptionsForTest {
  bool outgoing_tcp = true;
  bool outgoing_utp = true;
};

inline EngineConfig QuietConfig(std::shared_ptr<PieceCompletionStore> store, EngineOptionsForTest t = {}) {
  EngineConfig c;
  c.app_name = "enginetest";
  c.disable_dht = true;
  c.options.listen_addresses = {"127.0.0.1"};
  c.options.enable_upnp = false;
  c.options.enable_natpmp = false;
  c.options.piece_completion = std::move(store);
  c.options.outgoing_tcp = t.outgoing_tcp;
  c.options.outgoing_utp = t.outgoing_utp;
  return c;
}

// How long a small transfer between engines may take: far above what it
// takes on a loaded machine, far below the minute a refused or lost
// connection costs (the engine waits that long before dialling a peer
// again).
inline constexpr std::chrono::seconds kPromptly{25};

// Whether the torrent has a connection from `ip`.
inline bool ConnectedFrom(Torrent& t, const std::string& ip) {
  for (const auto& p : t.Peers()) {
    if (p.ip == ip) return true;
  }
  return false;
}

// A seeding owner backed by one engine.
class TestOwner : public TorrentClientOwner {
 public:
  explicit TestOwner(Client& c) : client_(c) {}
  utils::Entry GetLogger() override { return utils::Log(); }
  Result<StorageChoice> GetStorageForSeed(const std::string& folder) override {
    return StorageChoice(FileStorage{folder, false, true});
  }
  Client& GetTorrentClient() override { return client_; }
  std::vector<std::string> GetTrackerUrls() override { return trackers; }
  std::vector<std::string> trackers;

 private:
  Client& client_;
};

}  // namespace brindlemo::torrentclient::testing
