#pragma once
// BaseApp: the application object. It owns everything the manager runs on
// (exit-code channel, selected environment, database handler, service
// client, engine client, relay client, share registry, local HTTP API) and
// holds the start-up order (BaseInit), the stop order (Stop) and the
// interrupt handler.
//
// Made once per process by CreateBaseApp (through CreateApp) before logging
// is set up; lives until the process ends. Fields set at construction or
// during start-up are read-only afterwards; the registry has its own lock.
// Members are declared in dependency order: each one's "needs:" names what
// must exist before it is made, and destruction runs the other way round.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/app/app_seams.h"
#include "client/app/room_hooks.h"
#include "client/app/share_registry.h"
#include "client/service/server_requests_interface.h"
#include "client/share/share_lifecycle.h"
#include "client/store/db_handler_interface.h"
#include "torrentclient/engine.h"
#include "torrentclient/torrent_client.h"
#include "utils/environment.h"
#include "utils/log.h"
#include "utils/result.h"
#include "utils/sync.h"
#include "webrtc/event_loop.h"

namespace brindlemo::client {

namespace localapi {
class BrowserInteraction;
}
class BaseApp;
class ShareInfo;

// Share-level operations the application answers for the subsystems that
// need them; implemented by ClientApp.
class SubAppInterface {
 public:
  virtual ~SubAppInterface() = default;
  virtual bool CloudHTTPDownload() const = 0;
  virtual bool EnableFileWatcher() const = 0;
  virtual bool EncryptedShareRequiresKey() const = 0;
  virtual std::string GetDownloadDir() const = 0;
  virtual Result<torrentclient::StorageChoice> GetStorageForDownloading(const std::string& folder) = 0;
  // The engine's piece-completion store, opened at the first call; null
  // when it cannot be opened (the engine then remembers nothing).
  virtual std::shared_ptr<torrentclient::PieceCompletionStore> PieceCompletionStore() { return nullptr; }
  // Optional: closes the engine's piece-completion store. Ok when there is
  // nothing to close.
  virtual Status closePieceCompletion() { return Ok(); }
};

// How the application makes its subsystems. Each maker may be replaced (by
// the wiring of a subsystem, or by a test's fake); the defaults are the real
// database handler, service client and engine client, and the relay
// stand-in of app_seams.h.
struct Subsystems {
  std::function<std::unique_ptr<DBHandlerInterface>(BaseApp&, const std::string& path)> MakeDatabase;
  std::function<std::unique_ptr<ServerRequestsInterface>(BaseApp&)> MakeServerRequests;
  std::function<Result<std::shared_ptr<torrentclient::Client>>(BaseApp&)> MakeTorrentClient;
  // Given the engine's listening port and the relay address ("" when none).
  std::function<std::unique_ptr<RelayClient>(BaseApp&, int port, const std::string& relayAddress)> MakeUdpForwarder;
  // The recorded shares as records ready to register again; unset: records
  // made from the database's rows and bound to this application.
  std::function<std::vector<std::shared_ptr<ShareInfo>>(BaseApp&)> LoadRecordedShares;
  static Subsystems Defaults();
};

// A database handler whose connection can be closed (the stop sequence
// closes it when the handler offers this).
class ClosableDatabase {
 public:
  virtual ~ClosableDatabase() = default;
  virtual Status Close() = 0;
};

class BaseApp {
 public:
  // The process ends with the first integer received here.
  Channel<int> ExitCode{1};

  // needs: nothing. Set by the command line before Init.
  std::optional<utils::Environment> Env;
  // needs: nothing. Derived from the process logger at construction; the
  // command line derives it again after logging set-up.
  utils::Entry Log;

  // Switches read once from the environment at construction.
  std::string Name;
  bool NoAuth = false;
  bool DisableDHT = false;
  bool DisableWebTorrent = false;
  bool DisableEncryption = false;
  bool TorrentDebug = false;
  bool PersistKeyFragments = true;
  int TorrentPort = 0;

  // Held by each share while its bytes-left count still has to be saved.
  WaitGroup GracefulShutdownWG;
  // The torrents folder (mode 0750), made after the engine client.
  std::string TorrentsDir;

  // needs: Env (file name), the data folder. Made by Init.
  std::unique_ptr<DBHandlerInterface> DBHandler;
  // needs: Log, Env, DBHandler (cache of the service's lists).
  std::unique_ptr<ServerRequestsInterface> ServerRequests;
  // needs: DBHandler (the persisted peer id), ServerRequests (TURN servers).
  std::string PeerId;
  std::unique_ptr<EngineTurnProvider> engineTurnProvider_;
  // The WebRTC connections of WebTorrent peers; made with the engine client
  // only when WebTorrent is on, stopped after it.
  std::unique_ptr<webrtc::EventLoop> webrtcLoop_;
  std::shared_ptr<torrentclient::Client> TorrentClient;
  // needs: TorrentClient (listening port), ServerRequests (relay address),
  // the registry's connect callback.
  std::unique_ptr<RelayClient> UdpForwarder;
  // needs: nothing; read by the engine callbacks and the local API.
  ShareRegistry SharedFiles;
  // What every share of this application is bound to. needs: DBHandler,
  // ServerRequests, SharedFiles; made by BaseInit.
  std::unique_ptr<RegistryShareStore> shareStore_;
  std::unique_ptr<ShareService> shareService_;
  AppShareHooks shareHooks_{*this};
  // The application as the share host and the local API reach it.
  AppShareHostHooks shareHostHooks{*this};
  AppApiHooks apiHooks{*this};
  // needs: Env, PeerId, SharedFiles, ExitCode. Made at construction, started
  // by BaseInit; declared last so it is closed before what its handlers use.
  std::unique_ptr<localapi::BrowserInteraction> BrowserInteraction;

  // The desktop application that contains this object (not owned).
  SubAppInterface* SubApp = nullptr;
  Subsystems subsystems;

  // Construction as CreateBaseApp describes it, without an environment.
  BaseApp();
  virtual ~BaseApp();
  BaseApp(const BaseApp&) = delete;
  BaseApp& operator=(const BaseApp&) = delete;

  // Shared start-up: database, service client, engine, relay client, local
  // API, signal handler. Fatal (exit 1) on the failures that leave nothing
  // to run on.
  void BaseInit();
  // Registers and starts every share recorded in the database.
  void RestartShares();
  void EnsureServerRequests();
  void EnsureTorrentClient();
  void EnsureUdpForwarder();
  // What a share of this application is bound to (logger, database,
  // service, application hooks).
  ShareEnv NewShareEnv();

  // The service's tracker base URLs; [server URL + "/tracker"] when the
  // service cannot be asked.
  std::vector<std::string> GetTrackerUrls();
  // One HTTP(S) tracker base URL, or server URL + "/tracker".
  std::string GetHttpTrackerUrl();
  // The first relay address of the service's list, or "".
  std::string GetForwardServerAddress();

  // The stop sequence: engine, WebRTC loop, piece-completion store, local
  // API, relay client, database; each step skipped when its component does not exist.
  void Stop();
  void Close() { Stop(); }
  // What the interrupt task does once a signal arrived: stop, wait for the
  // pending saves, send 0.
  void HandleInterrupt();

  // Whether BaseInit routes SIGINT and SIGTERM to the interrupt task (off in
  // tests that run a manager inside the test process).
  bool installSignalHandler = true;

  // ---- Share registry operations (share_registry.cpp) ----
  void RegisterFile(const std::shared_ptr<ShareInfo>& share);
  void AddSharedFile(const std::shared_ptr<ShareInfo>& share);
  void dropSharedFileEntry(const std::string& shareId);
  std::shared_ptr<ShareInfo> GetSharedFile(const std::string& shareId) const;
  std::vector<std::shared_ptr<ShareInfo>> GetAllSharedFiles() const;
  std::shared_ptr<ShareInfo> GetShareByInfoHash(const std::string& infoHash) const;
  std::shared_ptr<ShareInfo> shareForInfoHash(const std::string& infoHash) const;
  bool doneWithCloudPeersForInfoHash(const std::string& infoHash) const;
  void RequestToConnectCallback(const std::string& addr, const std::string& peerId, const std::string& infoHash);
  // A relayed connection to `peerId` is about to arrive for that torrent
  // (every torrent when the info hash is empty): its direct connections
  // give way, so the relayed one is the one kept.
  void PreferRelayedPeer(const std::string& infoHash, const std::string& peerId);
  void observePeerConnectionClosed(const torrentclient::PeerConnInfo* conn);
  Status SuspendShare(const std::string& shareId);
  std::vector<std::string> SignAnnounceURLs(std::vector<std::string> urls) const { return urls; }
  // Takes the share out of the registry and runs `removeRow` (its database
  // row removal) so that no save of it runs in between or afterwards: a
  // cancelled share's row never comes back.
  Status ForgetShare(const std::string& shareId, const std::function<Status()>& removeRow);

 private:
  void startInterruptTask();

  std::atomic<bool> stopped_{false};
  std::thread interrupt_task_;
  Notification interrupt_stop_;
};

// Creates the folder and its missing parents with `mode`; an existing
// folder is left as it is.
Status MkdirAll(const std::string& path, unsigned mode);

std::unique_ptr<BaseApp> CreateBaseApp(std::optional<utils::Environment> env);

}  // namespace brindlemo::client
