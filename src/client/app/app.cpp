/*
 * Builds one client application around BaseApp, runs it and takes it down again. Subsystems holds
 * the factories for the larger parts, and the Ensure methods call them for parts that do not exist
 * yet. BaseInit fixes the order: the database first, because the peer id is kept there, then the
 * service client, the torrent engine that draws on it, and the UDP forwarder that needs the
 * engine's port. SIGINT and SIGTERM pass through a pipe to the interrupt task, which calls
 * HandleInterrupt and through it Stop. Stop does its work once, closing the engine first and the
 * database last.
 */
#include "client/app/app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/localapi/browser_interaction.h"
#include "client/service/server_requests.h"
#include "client/share/share_db_model.h"
#include "client/share/share_info.h"
#include "client/store/sqlite_db_handler.h"
#include "utils/env_vars.h"
#include "utils/fail.h"
#include "utils/misc.h"
#include "utils/text.h"
#include "webtorrent/webrtc_factory.h"

namespace brindlemo::client {

namespace {

// The name the engine's log lines carry when APP_NAME is not set. It must
// not be "seed", which keeps shares from opening relayed tunnels.
constexpr const char* kDefaultAppName = "brindlemo-client";

// Self-pipe of the signal handler: the handler only writes one byte, the
// interrupt task reads it. Made once per process.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  // write may change errno, and the signal may have landed between a failed call and its errno
  // check in the interrupted code, so the old value is put back.
  const int saved = errno;
  const char b = 1;
  if (g_signal_pipe[1] >= 0) (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

Status InstallSignalPipe() {
  // The pipe and handlers belong to the process, so a second BaseApp reuses them.
  if (g_signal_pipe[0] >= 0) return Ok();
  // Non-blocking, so that a full pipe cannot hang the handler; a lost byte does no harm while
  // others are waiting to be read.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno("signal pipe", errno);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Interrupted system calls resume by themselves where the kernel allows it. poll is not among
  // them, so the interrupt task handles EINTR itself.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
    return Error::FromErrno("sigaction", errno);
  }
  return Ok();
}

}  // namespace

Status MkdirAll(const std::string& path, unsigned mode) {
  // Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". The search starts at index 1, so a
  // leading slash is never tried alone. An empty path makes nothing and fails at stat.
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Error::FromErrno("mkdir " + partial, errno);
    }
  }
  // EEXIST also comes back when a plain file has the name, so the final path is checked here. stat
  // follows links, so a link to a directory passes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + path + ": not a directory");
  return Ok();
}

Subsystems Subsystems::Defaults() {
  Subsystems s;
  // The factories capture nothing and read the app's fields when called, so settings changed
  // between construction and BaseInit still count.
  s.MakeDatabase = [](BaseApp& app, const std::string& path) -> std::unique_ptr<DBHandlerInterface> {
    return std::make_unique<SQLiteDBHandler>(app.Log, path);
  };
  s.MakeServerRequests = [](BaseApp& app) -> std::unique_ptr<ServerRequestsInterface> {
    ServerRequestsConfig config;
    config.Env = *app.Env;
    config.DBHandler = app.DBHandler.get();
    // Passed as functions because the values are not there yet: EnsureTorrentClient picks the peer
    // id after this client is made, and GetHttpTrackerUrl itself goes through app.ServerRequests.
    config.PeerId = [&app] { return app.PeerId; };
    config.HttpTrackerUrl = [&app] { return app.GetHttpTrackerUrl(); };
    return std::make_unique<client::ServerRequests>(app.Log, std::move(config));
  };
  s.MakeTorrentClient = [](BaseApp& app) -> Result<std::shared_ptr<torrentclient::Client>> {
    torrentclient::EngineConfig config;
    config.peer_id = app.PeerId;
    config.listen_port = app.TorrentPort;
    config.app_name = app.Name;
    config.engine_debug = app.TorrentDebug;
    if (app.ServerRequests) {
      // The engine gets a bare pointer, so the app owns the provider and must keep it for as long
      // as the engine lives.
      app.engineTurnProvider_ = std::make_unique<EngineTurnProvider>(*app.ServerRequests);
      config.turn_provider = app.engineTurnProvider_.get();
    }
    config.disable_webtorrent = app.DisableWebTorrent;
    // WebTorrent peers' connections run on one WebRTC loop, started only
    // when WebTorrent is on. The engine settles its ICE list as it starts,
    // before any torrent of it can ask for a connection.
    std::shared_ptr<webtorrent::WebRtcFactory> rtcFactory;
    if (!app.DisableWebTorrent) {
      // A loop left from an earlier call is reused.
      if (!app.webrtcLoop_) {
        auto loop = webrtc::EventLoop::Start();
        if (loop.ok()) {
          app.webrtcLoop_ = std::move(*loop);
        } else {
          // Not fatal: config.webrtc stays unset and the engine is still created.
          app.Log.WithError(loop.error()).Error("Could not start WebRTC; WebTorrent peers are off");
        }
      }
      if (app.webrtcLoop_) {
        // Against the real service a peer's candidates at loopback or
        // link-local addresses lead only back into this machine or its link.
        const auto remote = app.Env && utils::ServiceIsLocal(*app.Env) ? webtorrent::RemoteCandidates::kAny
                                                                       : webtorrent::RemoteCandidates::kRoutable;
        rtcFactory = std::make_shared<webtorrent::WebRtcFactory>(*app.webrtcLoop_, webrtc::PeerConnectionConfig{},
                                                                 remote);
        config.webrtc = rtcFactory;
      }
    }
    config.disable_dht = app.DisableDHT;
    config.disable_encryption = app.DisableEncryption;
    if (app.SubApp) {
      auto storage = app.SubApp->GetStorageForDownloading(app.SubApp->GetDownloadDir());
      if (storage.ok()) {
        config.default_storage = *storage;
      } else {
        // The engine is then created without a default storage from the sub-app; the piece
        // completion store is set either way.
        utils::LogIfError(Status(storage.error()));
      }
      config.options.piece_completion = app.SubApp->PieceCompletionStore();
    }
    // A service on this machine announces at a loopback address under
    // paths other than "/announce" (the "<server>/tracker" fallback).
    if (app.Env && utils::ServiceIsLocal(*app.Env)) config.options.ssrf_mitigation = false;
    // Holds the app by reference, so the engine must be closed before the app is gone; the
    // destructor sees to that.
    config.close_callbacks.push_back(
        [&app](const torrentclient::PeerConnInfo& conn) { app.observePeerConnectionClosed(&conn); });
    // Test runs of whole managers keep the engine off every network but
    // loopback (no router port mapping).
    if (utils::DefaultEnvBool("BRINDLEMO_QUIET_ENGINE", false)) {
      config.options.listen_addresses = {"127.0.0.1"};
      config.options.enable_upnp = false;
      config.options.enable_natpmp = false;
    }
    auto client = torrentclient::CreateTorrentClient(std::move(config));
    if (!client.ok()) return client.error();
    // config has been moved into the engine by now, so the local shared pointer is what still
    // reaches the factory.
    if (rtcFactory) rtcFactory->SetIceServers(torrentclient::EngineIceServers(**client));
    return *client;
  };
  s.MakeUdpForwarder = [](BaseApp& app, int port, const std::string& relayAddress) {
    return NewUdpForwarderRelay(app.Log, app.PeerId, port, app.Env,
                                [&app](const std::string& addr, const std::string& peer, const std::string& hash) {
                                  app.RequestToConnectCallback(addr, peer, hash);
                                },
                                relayAddress,
                                // Connections from a tunnel's own address are relayed.
                                [&app](const std::string& ip, bool open) {
                                  // Checked at each call, since the forwarder can exist without an
                                  // engine.
                                  if (app.TorrentClient) app.TorrentClient->SetRelayAddress(ip, open);
                                },
                                [&app](const std::string& infoHash, const std::string& peerId) {
                                  app.PreferRelayedPeer(infoHash, peerId);
                                });
  };
  return s;
}

BaseApp::BaseApp() : Log(utils::Log()), TorrentsDir(utils::TorrentsDir()), subsystems(Subsystems::Defaults()) {
  DisableDHT = utils::DefaultEnvBool("DISABLE_DHT", false);
  DisableWebTorrent = utils::DefaultEnvBool("DISABLE_WEBTORRENT", false);
  // A variable that is set but empty counts as set and gives an empty name.
  if (const char* name = std::getenv("APP_NAME")) {
    Name = name;
  } else {
    Name = kDefaultAppName;
  }
  NoAuth = utils::DefaultEnvBool("NO_AUTH", false);
  TorrentDebug = utils::DefaultEnvBool("TORRENT_DEBUG", false);
  DisableEncryption = utils::DefaultEnvBool("DISABLE_ENCRYPTION", false);
  TorrentPort = 0;
  PersistKeyFragments = true;
  BrowserInteraction = std::make_unique<localapi::BrowserInteraction>(Log.WithField("logger", "BrowserInteraction"));
}

BaseApp::~BaseApp() {
  // The interrupt task is stopped and joined first, so HandleInterrupt cannot run while the
  // members below are being taken down.
  interrupt_stop_.Fire();
  if (interrupt_task_.joinable()) interrupt_task_.join();
  if (BrowserInteraction) BrowserInteraction->Close();
  // The engine's callbacks reach the registry; they end with the engine.
  if (TorrentClient) (void)TorrentClient->Close();
  // Shares' tasks use this object's store and hooks; they end once their
  // share stops. (The process itself ends by _Exit and never gets here.)
  for (const auto& share : GetAllSharedFiles()) {
    // Stop comes before JoinTasks, which would otherwise wait for tasks nobody has told to end.
    share->Stop();
    share->JoinTasks();
  }
}

std::unique_ptr<BaseApp> CreateBaseApp(std::optional<utils::Environment> env) {
  auto app = std::make_unique<BaseApp>();
  // Without an environment the app can be made, but BaseInit panics.
  app->Env = std::move(env);
  return app;
}

void BaseApp::BaseInit() {
  if (!Env) Log.Panic("Environment not set");
  // DBHandler must have been set by the caller; BaseInit does not make one.
  if (auto st = DBHandler->InitDB(); !st.ok()) {
    // The handler's error already names the step ("failed to connect
    // database: ..." or "Could not migrate database: ..."), so it is the
    // whole fatal line.
    utils::WriteStackTrace();
    Log.Fatal(st.error().Text());
  }
  EnsureServerRequests();
  // The share store and service must exist before NewShareEnv hands out pointers to them.
  // ServerShareService wraps the service client, so it is built after EnsureServerRequests.
  shareStore_ = std::make_unique<RegistryShareStore>(*this);
  shareService_ = std::make_unique<ServerShareService>(*ServerRequests);
  EnsureTorrentClient();
  EnsureUdpForwarder();
  // Set before Start, so the hooks are in place when the browser side begins to run.
  BrowserInteraction->App = &apiHooks;
  BrowserInteraction->Start();
  if (installSignalHandler) startInterruptTask();
}

void BaseApp::EnsureServerRequests() {
  // A client put in place beforehand is kept, and the factory is not called.
  if (ServerRequests) return;
  ServerRequests = subsystems.MakeServerRequests(*this);
}

void BaseApp::EnsureTorrentClient() {
  if (TorrentClient) return;
  if (PeerId.empty()) {
    // 4 characters plus the 16 asked for make 20, the length BitTorrent gives a peer id.
    const std::string candidate = "brnd" + utils::RandomString(16);
    // An id already stored wins over the candidate. It is written back in both cases, so the next
    // start uses the same one; if storing fails, the id still serves for this run.
    PeerId = DBHandler ? DBHandler->GetSetting("PeerId", candidate) : candidate;
    if (DBHandler) {
      if (auto st = DBHandler->SetSetting("PeerId", PeerId); !st.ok()) {
        Log.WithError(st.error()).Warn("Could not store the peer id");
      }
    }
  }
  auto client = subsystems.MakeTorrentClient(*this);
  utils::FailOnError(client, "Failed to create torrent client");
  TorrentClient = *client;
  utils::FailOnError(MkdirAll(TorrentsDir, 0750), "Could not create torrent folder " + TorrentsDir);
}

void BaseApp::EnsureUdpForwarder() {
  if (UdpForwarder) return;
  // The port comes from the running engine and not from TorrentPort, which may be 0. Without an
  // engine the forwarder gets 0.
  const int port = TorrentClient ? TorrentClient->ListenPort() : 0;
  const std::string relay = GetForwardServerAddress();
  UdpForwarder = subsystems.MakeUdpForwarder(*this, port, relay);
}

void BaseApp::RestartShares() {
  // When set, this hook replaces the database rows altogether.
  if (subsystems.LoadRecordedShares) {
    for (const auto& share : subsystems.LoadRecordedShares(*this)) {
      Log.Debugf("Restarting share {} {}", share->GetShareUrl(), share->String());
      RegisterFile(share);
    }
    return;
  }
  auto rows = DBHandler->GetAllShares();
  if (!rows.ok()) return;  // the handler logged it; nothing to restart
  // One environment serves all rows. BaseInit must have run, or its store and service pointers
  // would be null.
  const ShareEnv env = NewShareEnv();
  for (const auto& row : *rows) {
    auto share = DBModelToShareInfo(env, row);
    if (!share) continue;  // a row that cannot be read does not stop the others
    Log.Debugf("Restarting share {} {}", share->GetShareUrl(), share->String());
    RegisterFile(share);
  }
}

ShareEnv BaseApp::NewShareEnv() {
  ShareEnv env;
  // The pointers below are not owned: they lead into this app, so a share's tasks must end before
  // it does. The destructor joins them for the shares in the registry.
  env.Log = Log;
  env.store = shareStore_.get();
  env.service = shareService_.get();
  env.app = &shareHooks_;
  return env;
}

std::vector<std::string> BaseApp::GetTrackerUrls() {
  auto trackers = ServerRequests ? ServerRequests->GetTrackers() : Error("no service client");
  if (!trackers.ok()) {
    Log.Errorf("Could not get trackers from server: {}", trackers.error().Text());
    // The fallback covers a failed request only; an empty list from the server is returned as it
    // is, unlike in GetHttpTrackerUrl.
    return {Env->ServerUrl + "/tracker"};
  }
  return *trackers;
}

std::string BaseApp::GetHttpTrackerUrl() {
  const std::string fallback = Env->ServerUrl + "/tracker";
  auto trackers = ServerRequests ? ServerRequests->GetTrackers() : Error("no service client");
  if (!trackers.ok()) {
    Log.Errorf("Could not get trackers from server: {}", trackers.error().Text());
    return fallback;
  }
  if (trackers->empty()) {
    Log.Errorf("No trackers received from server: {}", ListText(*trackers));
    return fallback;
  }
  for (const auto& t : *trackers) {
    if (t.size() >= 4 && t.compare(0, 4, "http") == 0) return t;
  }
  Log.Errorf("No http trackers received from server: {}", ListText(*trackers));
  return fallback;
}

std::string BaseApp::GetForwardServerAddress() {
  auto addrs = ServerRequests ? ServerRequests->GetForwardServerAddresses() : Error("no service client");
  if (!addrs.ok()) {
    Log.Errorf("Could not get forward server addresses from server: {}", addrs.error().Text());
    // An empty string stands for no relay address; EnsureUdpForwarder hands it on unchanged.
    return "";
  }
  if (addrs->empty()) {
    Log.Warn("No forward server addresses received from server");
    return "";
  }
  return addrs->front();
}

void BaseApp::Stop() {
  // The interrupt task and another caller may both get here; the exchange lets the first one
  // through and the others return at once.
  if (stopped_.exchange(true)) return;
  // The engine goes first because it was given the WebRTC loop and the piece completion store,
  // which are released in the next steps.
  if (TorrentClient) {
    if (auto st = TorrentClient->Close(); !st.ok()) Log.WithError(st.error()).Warn("Failed to close torrent client");
  }
  webrtcLoop_.reset();
  if (SubApp) {
    if (auto st = SubApp->closePieceCompletion(); !st.ok()) {
      Log.WithField("error", st.error().Text()).Warn("Failed to close piece completion database");
    }
  }
  if (BrowserInteraction) BrowserInteraction->Close();
  if (UdpForwarder) UdpForwarder->Stop();
  Status closed;
  // Closed last, after the parts that work with it. A handler of neither type is left alone.
  if (auto* sqlite = dynamic_cast<SQLiteDBHandler*>(DBHandler.get())) {
    closed = sqlite->Close();
  } else if (auto* closable = dynamic_cast<ClosableDatabase*>(DBHandler.get())) {
    closed = closable->Close();
  }
  if (!closed.ok()) Log.Warnf("Failed to close database: {}", closed.error().Text());
}

void BaseApp::HandleInterrupt() {
  Log.Info("Received interrupt signal, shutting down gracefully...");
  Stop();
  // The exit code goes out only after the wait group is done, so work registered there can finish
  // before a reader of ExitCode ends the process.
  GracefulShutdownWG.Wait();
  ExitCode.TrySend(0);
}

void BaseApp::startInterruptTask() {
  // On failure the app keeps running, but without this graceful way out on a signal.
  if (auto st = InstallSignalPipe(); !st.ok()) {
    Log.WithError(st.error()).Error("Could not install the signal handler");
    return;
  }
  // The signal pipe is shared by the process, so each app needs a descriptor of its own to stop
  // just its own task.
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  interrupt_task_ = std::thread([this, stop_fd] {
    // The stop notification of this task is only fired by the destructor;
    // a small helper thread turns it into a readable descriptor.
    std::thread waker([this, stop_fd] {
      interrupt_stop_.Wait();
      // An eventfd takes exactly 8 bytes per write; a nonzero value makes it readable and wakes
      // the poll below.
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
    });
    bool signalled = false;
    for (;;) {
      pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        // A signal handled on this thread interrupts poll; the next round then finds the handler's
        // byte in the pipe.
        if (errno == EINTR) continue;
        break;
      }
      // Looked at before the signal pipe, so if both are ready the destructor wins and no shutdown
      // is started.
      if (fds[1].revents) break;
      if (fds[0].revents) {
        // Takes up to 16 waiting bytes at once, so a burst of signals leads to one shutdown.
        char buf[16];
        (void)!::read(g_signal_pipe[0], buf, sizeof buf);
        signalled = true;
        break;
      }
    }
    if (signalled) HandleInterrupt();
    // The helper may still be waiting when a signal ended the loop; without this Fire the join
    // would hang. The join comes before the close, so the helper cannot write to a closed
    // descriptor.
    interrupt_stop_.Fire();
    waker.join();
    ::close(stop_fd);
  });
}

}  // namespace brindlemo::client
