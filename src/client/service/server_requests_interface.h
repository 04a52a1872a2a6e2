#pragma once
// The client of the service's web API and of the tracker's peer API, as the
// rest of the program calls it (share lookup, publishing, statistics,
// download reports, the cached server lists, cloud upload, tracker peers).
// ServerRequests is the real one; tests put a fake in its place.
//
// Every operation blocks the calling thread for its HTTP exchange and holds
// no mutable state of its own: safe from any thread, any number at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torrentclient/turn_config_provider.h"
#include "messages/service_info.h"
#include "messages/service_peers.h"
#include "messages/service_share.h"
#include "utils/result.h"

namespace brindlemo::client {

// The client version reported to the service as app_version.
inline constexpr const char* kAppVersion = "4.5.0";

// The built-in notice of a share lookup refused with HTTP 426 and no message.
inline constexpr const char* kClientTooOldNotice =
    "Your Brindlemo app is too old to open this encrypted file. Please update to the latest version.";

// The detail of the error a share lookup returns when the service answers
// HTTP 426. The error's text is Message alone; callers that care find it
// with err.As<ClientTooOldError>().
class ClientTooOldError : public ErrorDetail {
 public:
  ClientTooOldError(std::string message, std::string minVersion)
      : Message(std::move(message)), MinVersion(std::move(minVersion)) {}
  // Makes the Error that carries this detail.
  static Error Make(std::string message, std::string minVersion);

  std::string Message;
  std::string MinVersion;  // as the service wrote it; may be empty
};

// What publishing a new share reads from and writes into the share being
// created. Implemented by the share record (or an adapter over it).
class PublishableShare {
 public:
  virtual ~PublishableShare() = default;
  // file_name, file_size, is_directory, is_encrypted, num_of_files and
  // created from the share's metadata snapshot, and the share's cloud
  // upload token. app_version and cloud_upload are filled by the client.
  virtual messages::NewShareRequest NewShareFields() const = 0;
  // Sets the share id and uploader token together.
  virtual void setPublishedIdentity(const std::string& shareUrl, const std::string& uploaderToken) = 0;
  virtual void SetHTTPUploadEndpoint(const std::string& endpoint) = 0;
};

class ServerRequestsInterface : public torrentclient::TurnConfigProvider {
 public:
  // Share lookup by link or id (the part after "#" never leaves the
  // machine). Gives the service's description of a share that it answered
  // with success; the share record is made from it by the caller. A 426
  // answer gives an error carrying ClientTooOldError.
  virtual Result<messages::ShareInfoResponse> GetShareInfo(std::string_view shareLink) = 0;
  // The same with the header "X-Upload-Token".
  virtual Result<messages::ShareInfoResponse> GetShareInfoAuthed(std::string_view shareLink,
                                                                 std::string_view uploadToken) = 0;
  // The lookup behind both, with its retries; `uploadToken` may be empty.
  virtual Result<messages::ShareInfoResponse> getShareInfo(std::string_view shareLink,
                                                          std::string_view uploadToken) = 0;
  virtual Result<std::string> GetMagnetLink(std::string_view shareLink) = 0;

  // Publishes a new share; on success writes the share id, uploader token
  // and (when the service names one) the upload endpoint into `share`.
  virtual Status PublishNewShare(PublishableShare& share, std::optional<bool> cloudUpload) = 0;
  virtual Status PublishMagnetLink(const std::string& shareUrl, const std::string& magnetLink,
                                   const std::string& uploaderToken, bool skipCloudPull) = 0;
  virtual Status MarkShareUnretrievable(const std::string& shareUrl, const std::string& uploaderToken) = 0;
  // Asks by info hash when one is given, else by share id.
  virtual Result<messages::TorrentInfoResponse> GetTorrentInfo(const std::string& shareUrl,
                                                              const std::string& infoHash) = 0;
  // Fire-and-forget reports; failures are only logged.
  virtual void DownloadStarted(const std::string& infoHash) = 0;
  virtual void DownloadFinished(const std::string& infoHash) = 0;

  virtual Result<std::vector<std::string>> GetTrackers() = 0;
  virtual Result<std::vector<std::string>> GetForwardServerAddresses() = 0;

  // The upload endpoint when `skipCloudPull` is set and the service names
  // one, else the empty text.
  virtual Result<std::string> StartCloudUpload(const std::string& shareUrl, const std::string& uploaderToken,
                                               bool skipCloudPull) = 0;
  virtual Status AddExtraIp(const std::string& infoHash, const std::string& ip, int port, const std::string& type,
                            const std::string& peerId, int64_t left) = 0;
  // None on any failure.
  virtual std::optional<messages::PeersInfoResponse> GetPeersInfo(const std::string& infoHash,
                                                                  const std::string& peerId) = 0;
};

}  // namespace brindlemo::client
