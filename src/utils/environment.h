#pragma once
// The deployments of the service this client can talk to, and where the
// program keeps its files.
//
// The live, test and docker addresses are build settings
// (BRINDLEMO_LIVE_SERVER_URL, BRINDLEMO_TEST_SERVER_URL,
// BRINDLEMO_DOCKER_SERVER_URL in CMakeLists.txt) with placeholder defaults.
//
// The data paths are computed once, when the program starts, and never
// change; safe from any thread.

#include <string>
#include <string_view>
#include <initializer_list>

namespace brindlemo::utils {

// One deployment of the service; a plain value.
struct Environment {
  std::string Name;       // "live", "test", "local", "docker" or "unittest"
  std::string ServerUrl;  // base URL of the web API and site, no trailing "/"
  std::string DbName;     // SQLite database file in the data folder

  // The folder of the engine's piece-completion store under `base`: `base`
  // itself for live, else base/"piece-completion-<Name>".
  std::string PieceCompletionDir(const std::string& base) const;

  bool operator==(const Environment&) const = default;
};

// Whether the environment's service runs on this machine (local, docker and
// unittest): its tracker and cloud peers then sit at loopback addresses,
// which the live and test deployments never use.
bool ServiceIsLocal(const Environment& env);

// The environment of that exact (case-sensitive) name; any other name gives
// live. Logs the choice at debug.
Environment GetEnvironment(std::string_view name);
// The docker deployment; its server is WWW_SERVER when that variable is set
// (even to the empty text), looked up at each call.
Environment DockerEnvironment();

// HOME when not empty, else the user's home folder from the system, else
// "/root" (with a warning).
std::string GetHomeDir();

// The data paths, joined with "/" and cleaned.
const std::string& HomeDir();             // GetHomeDir at start
const std::string& AppDataDir();          // <home>/.brindlemo
const std::string& TorrentsDir();         // <data>/torrents
const std::string& LogFilePath();         // <data>/brindlemo.log
const std::string& DefaultDownloadDir();  // <home>/Downloads

// Joins slash-separated path elements and cleans the result like a
// slash-separated path ("a//b/../c" -> "a/c"); empty elements are skipped.
std::string JoinSlashPath(std::initializer_list<std::string_view> elems);
// Cleans a slash-separated path: repeated "/" collapsed, "." and ".."
// resolved, no trailing "/"; "" gives ".". Backslashes are ordinary
// characters.
std::string CleanSlashPath(std::string_view path);

}  // namespace brindlemo::utils
