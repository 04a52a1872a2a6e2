#pragma once
// Narrow seams through which the application object reaches the subsystems
// it starts (database, service client, engine, relay client) and the few
// foundation routines the process front needs.
//
// Each seam is shaped to what the application needs and nothing more. The
// stand-ins below do nothing and fail nothing; each says so in a debug line
// when it is made, so a manager runs end to end before its subsystems are
// wired in. The application owns every object made here; all of them are
// safe from any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"
#include "utils/result.h"

namespace brindlemo::client {

// ---- Foundation routines used by the process front -------------------------

// One deployment of the service.
struct Environment {
  std::string Name;
  std::string ServerUrl;
  std::string DbName;
};

// An exact, case-sensitive match of live, test, local, docker or unittest;
// any other name selects live.
Environment GetEnvironment(const std::string& name);

// Folders and files below the home folder, computed from HOME at each call.
struct DataPaths {
  std::string Home;
  std::string DataDir;      // home/.brindlemo
  std::string TorrentsDir;  // data/torrents
  std::string LogFile;      // data/brindlemo.log
  std::string DownloadDir;  // home/Downloads
};
DataPaths GetDataPaths();

// Sets up the process logger once: info lines to stdout, warnings and worse
// to stderr, debug and up into the log file (when a path is given).
void InitClientLogging(bool verbose, const std::string& logFile);

// Ends the process with code 1 after a fatal line "<context>: <error>".
void FailOnError(const Status& status, std::string_view context);

// Reads a boolean switch; an unparsable value logs a warning and gives `def`.
bool DefaultEnvBool(const char* name, bool def);

// The user the process runs as, or "unknown".
std::string GetUserName();
// The name of a user id, or the id in decimal when it has no name.
std::string UserNameOfUid(uint32_t uid);

// False only when the path's status query says it does not exist.
bool FileExists(const std::string& path);
// An absolute request URI (scheme, ":", then a rest starting with "/").
bool IsURL(std::string_view text);
// n letters and digits from the secure random source.
std::string RandomString(size_t n);

// ---- Subsystem seams ---------------------------------------------------------

// The database handler as the application object uses it.
class AppDatabase {
 public:
  virtual ~AppDatabase() = default;
  virtual Status InitDB() = 0;
  virtual std::string GetSetting(const std::string& name, const std::string& def) = 0;
  virtual Status SetSetting(const std::string& name, const std::string& value) = 0;
  // Share ids recorded in the database, in the database's order.
  virtual std::vector<std::string> RecordedShareIds() = 0;
  // Closes the connection; a later call opens it again on demand.
  virtual Status Close() = 0;
};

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

// The service client, the relay client: only their lifetimes matter here.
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
std::unique_ptr<AppDatabase> NewStandInDatabase(const utils::Entry& log, const std::string& path);
std::unique_ptr<EngineClient> NewStandInEngine(const utils::Entry& log, const std::string& peerId);
std::unique_ptr<ServiceClient> NewStandInService(const utils::Entry& log);
std::unique_ptr<RelayClient> NewStandInRelay(const utils::Entry& log);

}  // namespace brindlemo::client
