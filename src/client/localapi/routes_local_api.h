#pragma once
// LocalApiRoutes: the operations behind the local API's routes that the
// service's web page and the command line call (every route but /ping and
// /shutdown, which BrowserInteraction serves itself): create a share
// (synchronously, or asynchronously with a background finisher), follow
// its preparation, register a download, stop a share, the state of one
// share or of all, open a downloaded file or its folder, list a folder,
// set tracker parameters. It owns the process's PeerSpeedSampler and the
// background tasks its operations start.
//
// Owned by the application next to BrowserInteraction; built after it and
// destroyed before it (the destructor waits for the background tasks:
// a create-transfer finisher runs until the share is built, a file-status
// refresh until the service client's bounded time-out). Operations run on
// the server's request tasks, concurrently.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/localapi/request.h"
#include "client/localapi/routes_host.h"
#include "client/share/peer_speed_sampler.h"
#include "client/share/prepare_progress.h"
#include "messages/local_api_routes.h"
#include "utils/log.h"
#include "utils/result.h"
#include "utils_web/http.h"

namespace brindlemo::client::localapi {

class BrowserInteraction;

// The folder part of a slash-separated path: up to its last "/", cleaned;
// "." when there is no "/".
std::string SlashDir(const std::string& path);

class LocalApiRoutes {
 public:
  // `registry` and `registerFileMu` belong to the BrowserInteraction the
  // routes are installed in, which outlives this object.
  LocalApiRoutes(RoutesHost& host, prepareProgressRegistry& registry, std::mutex& registerFileMu, utils::Entry log);
  ~LocalApiRoutes();
  LocalApiRoutes(const LocalApiRoutes&) = delete;
  LocalApiRoutes& operator=(const LocalApiRoutes&) = delete;

  // Puts every operation of this object into the server's route table
  // (each wrapped by the server's request steps).
  void Install(BrowserInteraction& server);

  // The route operations (the type is spelled in full: the /status
  // operation's name would hide it).
  brindlemo::Status CreateTransfer(utils_web::ResponseWriter& w, const Request& r);
  brindlemo::Status PrepareProgress(utils_web::ResponseWriter& w, const Request& r);
  brindlemo::Status RegisterFile(utils_web::ResponseWriter& w, const Request& r);
  brindlemo::Status StopShare(utils_web::ResponseWriter& w, const Request& r);
  brindlemo::Status SetTrackerParams(utils_web::ResponseWriter& w, const Request& r);
  brindlemo::Status FileStatus(utils_web::ResponseWriter& w, const Request& r);
  brindlemo::Status OpenFile(utils_web::ResponseWriter& w, const Request& r);
  brindlemo::Status OpenDirectory(utils_web::ResponseWriter& w, const Request& r);
  brindlemo::Status BrowseFiles(utils_web::ResponseWriter& w, const Request& r);
  brindlemo::Status Status(utils_web::ResponseWriter& w, const Request& r);

  // The share named by the request: the query's share_url for GET, the
  // body's for POST, none for any other method.
  Result<std::shared_ptr<ShareInfo>> GetShareFromRequest(const Request& r);

  // One share as /file-status (detailed) or /status describes it.
  messages::FileStatusResponse DescribeShare(const std::shared_ptr<ShareInfo>& share, bool detailed);

  PeerSpeedSampler& Sampler() { return *PeerSpeedSampler_; }
  // Where the per-peer lines of /file-status go: standard error at info
  // level, never the log file. Tests replace it.
  void SetPeerLog(utils::Entry log) { peerLog_ = std::move(log); }
  // Waits until every background task started so far has ended.
  void WaitForTasks();

 private:
  void finishPendingShare(const std::string& progressId, std::shared_ptr<PendingTransfer> pending,
                          messages::CreateTransferResponse answer);
  // Runs `body` on a task of this object's own, joined by WaitForTasks or
  // the destructor.
  void Go(std::function<void()> body);
  void reapLocked();

  RoutesHost& host_;
  prepareProgressRegistry& registry_;
  std::mutex& registerFileMu_;
  utils::Entry Log;
  utils::Entry peerLog_;
  std::unique_ptr<PeerSpeedSampler> PeerSpeedSampler_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  // Guarded by tasksMu_.
  std::vector<Task> tasks_;
};

}  // namespace brindlemo::client::localapi
