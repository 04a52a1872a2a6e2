#pragma once
// ServerRequests: the one client of the service's web API and of the
// tracker's peer API (see ServerRequestsInterface for the operations).
//
// Made once by the application when the manager starts (and briefly by the
// command line to look a share link up). Holds no mutable state after
// construction: safe from any thread, any number of calls at once. Every
// call blocks its thread for one HTTP exchange, bounded by the client's
// time-outs (the share lookup also waits between its tries).

#include <functional>
#include <memory>
#include <string>

#include "client/service/http_client.h"
#include "client/service/server_requests_interface.h"
#include "client/store/db_handler_interface.h"
#include "utils/clock.h"
#include "utils/environment.h"
#include "utils/log.h"

namespace brindlemo::client {

// Time-outs of the service's calls: a silent service must not hang the
// manager's start-up, yet a slow answer of a busy service still gets in.
inline constexpr std::chrono::seconds kServiceConnectTimeout{15};
inline constexpr std::chrono::seconds kServiceRequestTimeout{60};

struct ServerRequestsConfig {
  // The selected environment; its ServerUrl is the base of every service path.
  utils::Environment Env;
  // Where the service's lists are cached (GetSetting and
  // SetSettingWithExpiration only); kept alive by the application. None:
  // nothing is cached.
  DBHandlerInterface* DBHandler = nullptr;
  // The application's peer id (read at each call: it is known only once
  // the engine has started).
  std::function<std::string()> PeerId;
  // The tracker base for get_peers and extra_ip (the application's
  // GetHttpTrackerUrl). Unset: Env.ServerUrl + "/tracker".
  std::function<std::string()> HttpTrackerUrl;
  HttpClientOptions Http{.ConnectTimeout = kServiceConnectTimeout, .Timeout = kServiceRequestTimeout};
  // Times the share lookup's waits between tries.
  Clock* WaitClock = &Clock::Real();
};

class ServerRequests : public ServerRequestsInterface {
 public:
  ServerRequests(utils::Entry log, ServerRequestsConfig config);

  Result<messages::ShareInfoResponse> GetShareInfo(std::string_view shareLink) override;
  Result<messages::ShareInfoResponse> GetShareInfoAuthed(std::string_view shareLink,
                                                         std::string_view uploadToken) override;
  Result<messages::ShareInfoResponse> getShareInfo(std::string_view shareLink, std::string_view uploadToken) override;
  Result<std::string> GetMagnetLink(std::string_view shareLink) override;
  Status PublishNewShare(PublishableShare& share, std::optional<bool> cloudUpload) override;
  Status PublishMagnetLink(const std::string& shareUrl, const std::string& magnetLink,
                           const std::string& uploaderToken, bool skipCloudPull) override;
  Status MarkShareUnretrievable(const std::string& shareUrl, const std::string& uploaderToken) override;
  Result<messages::TorrentInfoResponse> GetTorrentInfo(const std::string& shareUrl,
                                                      const std::string& infoHash) override;
  void DownloadStarted(const std::string& infoHash) override;
  void DownloadFinished(const std::string& infoHash) override;
  Result<std::vector<std::string>> GetTrackers() override;
  Result<std::vector<std::string>> GetForwardServerAddresses() override;
  Result<std::vector<messages::TurnServerInfo>> GetTurnConfigs() override;
  Result<std::string> StartCloudUpload(const std::string& shareUrl, const std::string& uploaderToken,
                                       bool skipCloudPull) override;
  Status AddExtraIp(const std::string& infoHash, const std::string& ip, int port, const std::string& type,
                    const std::string& peerId, int64_t left) override;
  std::optional<messages::PeersInfoResponse> GetPeersInfo(const std::string& infoHash,
                                                          const std::string& peerId) override;

  // One share_info request: the share, or none; the HTTP status (0 when no
  // answer came); the error.
  struct OnceResult {
    std::optional<messages::ShareInfoResponse> Share;
    int StatusCode = 0;
    std::optional<Error> Err;
  };
  OnceResult getShareInfoOnce(const std::string& shareId, std::string_view uploadToken);

  // Encodes `report`, sends it as the body of a GET to `url`; failures are
  // only logged.
  void SendMap(const nlohmann::ordered_json& report, const std::string& url);
  // The cached document of `settingsKey`, or a fresh one from `url`.
  Result<std::string> GetCachedInfo(const std::string& url, const std::string& settingsKey);

  // The share id of a share link or bare id: the last "/" segment of the
  // part before "#".
  static std::string ShareIdFromLink(std::string_view shareLink);

 private:
  // A request of the service API (method, URL, optional JSON body); an
  // error when the URL cannot be parsed.
  Result<HttpRequest> newRequest(std::string method, std::string url, std::optional<std::string> body) const;
  Result<utils_web::HttpResponse> send(HttpRequest request) const;
  std::string trackerBase() const;
  std::string peerId() const;

  utils::Entry Log;
  ServerRequestsConfig config_;
  HttpClient http_;
};

}  // namespace brindlemo::client
