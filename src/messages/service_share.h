#pragma once
// Records exchanged with the service about one share: the share lookup's
// answer, publishing a new share and its magnet link, marking a share
// unretrievable and asking for a cloud upload. Plain values; copy freely.
//
// Each record writes itself with to_json (keys in field order, the keys
// marked "omitted when empty" left out when empty) and reads itself with
// FromJson (unknown keys ignored, null treated as absent).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace brindlemo::messages {

using JsonValue = nlohmann::ordered_json;

// Where the cloud copy of a share can be fetched over HTTP.
struct HTTPDownload {
  std::string URL;          // url
  std::string MetadataURL;  // metadata_url (not used by this program)
};

// A share as the service describes it (answer of share_info). Read only.
struct ShareInfoResponse {
  bool Success = false;
  std::string MagnetLink;
  std::string InfoHash;
  std::string FileName;
  int64_t FileSize = 0;
  std::string ShareUrl;
  bool IsDirectory = false;
  bool IsEncrypted = false;
  int64_t NumOfFiles = 0;
  int64_t Created = 0;
  std::string UploaderToken;
  bool CloudUploadActive = false;
  // The raw JSON text of cloud_upload_completed; empty when absent or null.
  std::string CloudUploadCompleted;
  std::vector<std::string> Trackers;       // omitted when empty
  std::string CloudState;                  // omitted when empty
  std::optional<messages::HTTPDownload> HTTPDownload;  // http_download, omitted when absent
  std::string ErrorMessage;                // omitted when empty
  std::string ErrorCode;                   // omitted when empty
  bool UpgradeRequired = false;            // omitted when false
  std::string MinVersion;                  // omitted when empty

  // Whether the cloud copy counts as complete: any value but absent, null or false.
  bool CloudUploadCompletedSet() const;
};

// Body of new_share.
struct NewShareRequest {
  std::string FileName;
  int64_t FileSize = 0;
  bool IsDirectory = false;
  bool IsEncrypted = false;  // omitted when false
  int64_t NumOfFiles = 0;
  int64_t Created = 0;
  std::string AppVersion;
  std::string CloudUploadToken;     // omitted when empty
  std::optional<bool> CloudUpload;  // omitted when the caller gives no choice
};

// The cloud store's upload address for a share.
struct HTTPUpload {
  std::string Endpoint;  // endpoint
  std::string Token;     // token (never used: the upload authenticates with the uploader token)
};

struct NewShareResponse {
  bool Success = false;
  std::string ShareUrl;
  std::string UploaderToken;
  bool UploadFile = false;
  std::optional<messages::HTTPUpload> HTTPUpload;  // http_upload, omitted when absent
  std::string ErrorMessage;               // omitted when empty
};

struct SetMagnetLinkRequest {
  std::string ShareUrl;
  std::string MagnetLink;
  std::string UploaderToken;
  bool SkipCloudPull = false;  // omitted when false
};

struct SetMagnetLinkResponse {
  bool Success = false;
  std::string ErrorMessage;  // omitted when empty
  bool UploadFile = false;
};

struct ShareUnretrievableRequest {
  std::string ShareUrl;
  std::string UploaderToken;
};

struct ShareUnretrievableResponse {
  bool Success = false;
  std::string ErrorMessage;  // omitted when empty
};

// Answer of api/cloud_upload: the generic success keys plus http_upload.
struct CloudUploadResponse {
  bool Success = false;
  std::string ErrorMessage;  // omitted when empty
  std::string Error;         // omitted when empty
  std::string Message;       // omitted when empty
  std::optional<messages::HTTPUpload> HTTPUpload;  // http_upload; null or absent
};

#define BR_SERVICE_RECORD(R)          \
  void to_json(JsonValue& j, const R& r); \
  Status FromJson(const JsonValue& j, R& r);

BR_SERVICE_RECORD(HTTPDownload)
BR_SERVICE_RECORD(ShareInfoResponse)
BR_SERVICE_RECORD(NewShareRequest)
BR_SERVICE_RECORD(HTTPUpload)
BR_SERVICE_RECORD(NewShareResponse)
BR_SERVICE_RECORD(SetMagnetLinkRequest)
BR_SERVICE_RECORD(SetMagnetLinkResponse)
BR_SERVICE_RECORD(ShareUnretrievableRequest)
BR_SERVICE_RECORD(ShareUnretrievableResponse)
BR_SERVICE_RECORD(CloudUploadResponse)
#undef BR_SERVICE_RECORD

}  // namespace brindlemo::messages
