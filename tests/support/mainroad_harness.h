#pragma once
// A manager's share road assembled from the real parts inside the test
// process: its own data and download folders, an SQLite database, the
// service client pointed at the stand-in, a quiet loopback engine, the
// storage layout and the share host. Several of them talk to each other
// over loopback through the stand-in's tracker.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "client/app/app.h"
#include "client/service/server_requests.h"
#include "client/share/torrent_loading.h"
#include "client/store/sqlite_db_handler.h"
#include "client/store/storage_layout.h"
#include "torrentclient/torrent_client.h"

namespace brindlemo::testing {

class RoadManager {
 public:
  // `home` holds the data folder (home/.brindlemo) and the download folder
  // (home/Downloads); it is kept between managers made on the same home.
  // `uploadLimit` (bytes per second per torrent, 0: none) slows what this
  // manager serves, for tests that interrupt a download half-way; such a
  // manager takes peers over TCP only, whose connections the kernel ends
  // as soon as a peer is killed (a killed uTP peer lingers until it times
  // out, and its restarted self is refused meanwhile).
  RoadManager(const std::string& home, const std::string& serverUrl, utils::Entry log = utils::Log(),
              std::string listenAddress = "127.0.0.1", int uploadLimit = 0)
      : home_(home) {
    std::filesystem::create_directories(DataDir() + "/torrents");
    std::filesystem::create_directories(DownloadDir());
    app = std::make_unique<client::BaseApp>();
    app->installSignalHandler = false;
    app->DBHandler = std::make_unique<client::SQLiteDBHandler>(log, DataDir() + "/local.db");
    db = app->DBHandler.get();
    EXPECT_TRUE(db->InitDB().ok());
    app->shareStore_ = std::make_unique<client::RegistryShareStore>(*app);
    client::ServerRequestsConfig sc;
    sc.Env = utils::Environment{"local", serverUrl, "local.db"};
    sc.DBHandler = db;
    sc.PeerId = [this] { return engine ? engine->PeerId() : std::string(); };
    server = std::make_unique<client::ServerRequests>(log, sc);
    layout = std::make_unique<client::StorageLayout>(DataDir(), "local", log);
    auto pc = layout->PieceCompletion();
    EXPECT_TRUE(pc.ok());
    torrentclient::EngineConfig ec;
    ec.app_name = "mainroadtest";
    ec.disable_dht = true;
    ec.options.listen_addresses = {listenAddress};
    ec.options.enable_upnp = false;
    ec.options.enable_natpmp = false;
    ec.options.piece_completion = pc.ok() ? *pc : nullptr;
    ec.options.torrent_upload_limit = uploadLimit;
    ec.options.incoming_utp = uploadLimit == 0;
    auto made = torrentclient::CreateTorrentClient(std::move(ec));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().Text());
    if (made.ok()) engine = *made;

    client::ShareHostDeps d;
    d.Log = log;
    d.ServerUrl = serverUrl;
    d.App = &app->shareHostHooks;
    d.Engine = [this] { return engine.get(); };
    d.Server = server.get();
    d.DB = db;
    d.Layout = layout.get();
    d.DownloadDir = [this] { return DownloadDir(); };
    // The engine only announces to a loopback tracker whose path starts
    // with "/announce"; the stand-in answers announces at its root too.
    d.TrackerUrls = [serverUrl] { return std::vector<std::string>{serverUrl}; };
    d.MagnetPollPeriod = std::chrono::milliseconds(200);
    d.ResumeCloudHTTPUpload = [this](const std::shared_ptr<client::ShareInfo>& share) {
      if (resumeCloudUpload) resumeCloudUpload(share);
    };
    d.CloudHTTPDownload = [this](const std::shared_ptr<client::ShareInfo>& share,
                                 const std::shared_ptr<torrentclient::Torrent>& torrent) {
      if (cloudHTTPDownload) cloudHTTPDownload(share, torrent);
    };
    host = std::make_unique<client::ShareHost>(std::move(d));
  }

  ~RoadManager() {
    // Shares first (their tasks use the host), then the host, the engine
    // and the stores below it.
    auto shares = app->GetAllSharedFiles();
    for (auto& s : shares) s->Stop();
    for (auto& s : shares) s->JoinTasks(std::chrono::seconds(10));
    {
      std::unique_lock lock(app->SharedFiles.sharedFilesMu);
      app->SharedFiles.files.clear();
    }
    host.reset();
    if (engine) (void)engine->Close();
    engine.reset();
    (void)layout->closePieceCompletion();
  }

  // Registers and starts every share recorded in the database.
  void RestartShares() { host->RestartShares(); }

  std::string DataDir() const { return home_ + "/.brindlemo"; }
  std::string DownloadDir() const { return home_ + "/Downloads"; }

  std::unique_ptr<client::BaseApp> app;
  client::DBHandlerInterface* db = nullptr;  // owned by app
  std::unique_ptr<client::ServerRequests> server;
  std::unique_ptr<client::StorageLayout> layout;
  std::shared_ptr<torrentclient::Client> engine;
  std::unique_ptr<client::ShareHost> host;
  // Every share start's cloud push, as the manager wires it; none unless a
  // test sets it before the first share starts.
  std::function<void(const std::shared_ptr<client::ShareInfo>&)> resumeCloudUpload;
  // A download's cloud pull before BitTorrent, likewise; what it calls must
  // outlive this manager (its shares' tasks end in the destructor).
  std::function<void(const std::shared_ptr<client::ShareInfo>&, const std::shared_ptr<torrentclient::Torrent>&)>
      cloudHTTPDownload;

 private:
  std::string home_;
};

}  // namespace brindlemo::testing
