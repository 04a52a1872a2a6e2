#pragma once
// Records of the local API's routes beyond the manager protocol's own
// (local_api.h): tracker parameters, one share's state, the state of all
// shares, and a folder listing. Plain values; safe to copy between threads.
//
// Each record writes its keys in field order (to_json); the request record
// reads itself leniently (FromJson: unknown keys ignored, missing keys keep
// their zero).

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace brindlemo::messages {

// A float64 as the JSON encoders of the service's pages write it: a whole
// number without a fraction ("100", not "100.0").
inline Json JsonFloat(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return Json(static_cast<int64_t>(v));
  return Json(v);
}

// How JsonPutRecordsOrNull writes a list that is present but holds nothing.
enum class EmptyList { kArray, kNull };

// Writes `list` under `key` as an array of its records (each by its to_json),
// or null when it is absent, and for an empty list as `empty` says.
template <class T>
void JsonPutRecordsOrNull(Json& j, const char* key, const std::optional<std::vector<T>>& list, EmptyList empty) {
  if (!list || (list->empty() && empty == EmptyList::kNull)) {
    j[key] = nullptr;
    return;
  }
  Json records = Json::array();
  for (const auto& r : *list) {
    Json one;
    to_json(one, r);
    records.push_back(std::move(one));
  }
  j[key] = std::move(records);
}

// Body of /set-tracker-params.
struct SetTrackerParamsRequest {
  std::string InfoHash;
  std::map<std::string, std::string> Params;
  bool Wipe = false;
};

inline void to_json(Json& j, const SetTrackerParamsRequest& r) {
  j = Json::object();
  JsonPut(j, "info_hash", r.InfoHash);
  JsonPutOmitEmpty(j, "params", r.Params);
  JsonPutOmitEmpty(j, "wipe", r.Wipe);
}

inline Status FromJson(const Json& j, SetTrackerParamsRequest& r) {
  BR_TRY(JsonGet(j, "info_hash", r.InfoHash));
  BR_TRY(JsonGet(j, "params", r.Params));
  return JsonGet(j, "wipe", r.Wipe);
}

// One connected peer of a share.
struct PeerResponse {
  std::string PeerId;
  int64_t ConnectedSince = 0;
  bool Active = false;
  double ProgressPercentage = 0;
  double EstimatedProgressPercentage = 0;
  int64_t UploadBps = 0;
  std::string Ip;
};

inline void to_json(Json& j, const PeerResponse& r) {
  j = Json::object();
  JsonPut(j, "peer_id", r.PeerId);
  JsonPut(j, "connected_since", r.ConnectedSince);
  JsonPut(j, "active", r.Active);
  j["progress"] = JsonFloat(r.ProgressPercentage);
  j["estimated_progress"] = JsonFloat(r.EstimatedProgressPercentage);
  JsonPut(j, "up_speed", r.UploadBps);
  JsonPut(j, "ip", r.Ip);
}

// One share's state. `Peers` and `PeerConnections` are written as null when
// absent and as objects (keys in byte order) when present.
struct FileStatusResponse {
  bool FileFound = false;
  std::string FileName;
  int64_t FileSize = 0;
  std::string ShareUrl;
  std::string FileState;
  bool IsUploader = false;
  std::string UploaderToken;
  std::string KeyFragment;
  bool IsDirectory = false;
  int64_t NumOfFiles = 0;
  int64_t Created = 0;
  bool IsHashingPieces = false;
  bool UploadFile = false;
  std::string AppVersion;
  std::string MagnetLink;
  std::string TorrentState;
  // Why the share failed (TorrentState "error"); omitted otherwise.
  std::string ErrorMessage;
  int64_t NumOfDownloads = 0;
  bool Modification = false;
  bool IsMissing = false;
  bool IsModified = false;
  bool HadAtLeastOneSeeder = false;
  bool CloudUploadFinished = false;
  bool CloudUploadActive = false;
  bool CloudUploadCompleted = false;
  std::string ParentDir;
  std::string InfoHash;
  int64_t DownloadRate = 0;
  int64_t UploadRate = 0;
  bool DownloadComplete = false;
  std::optional<std::map<std::string, PeerResponse>> Peers;
  std::optional<std::map<std::string, Json>> PeerConnections;
  int64_t NumberOfPeers = 0;
  int64_t RemainingSeconds = 0;
  bool SeederOnline = false;
  double Progress = 0;
};

inline void to_json(Json& j, const FileStatusResponse& r) {
  j = Json::object();
  JsonPut(j, "file_found", r.FileFound);
  JsonPut(j, "file_name", r.FileName);
  JsonPut(j, "file_size", r.FileSize);
  JsonPut(j, "share_url", r.ShareUrl);
  JsonPut(j, "file_state", r.FileState);
  JsonPut(j, "is_uploader", r.IsUploader);
  JsonPut(j, "uploader_token", r.UploaderToken);
  JsonPutOmitEmpty(j, "key_fragment", r.KeyFragment);
  JsonPut(j, "is_directory", r.IsDirectory);
  JsonPut(j, "num_of_files", r.NumOfFiles);
  JsonPut(j, "created", r.Created);
  JsonPut(j, "is_hashing_pieces", r.IsHashingPieces);
  JsonPut(j, "upload_file", r.UploadFile);
  JsonPut(j, "app_version", r.AppVersion);
  JsonPut(j, "magnet_link", r.MagnetLink);
  JsonPut(j, "torrent_state", r.TorrentState);
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
  JsonPut(j, "num_of_downloads", r.NumOfDownloads);
  JsonPut(j, "modification", r.Modification);
  JsonPut(j, "is_missing", r.IsMissing);
  JsonPut(j, "is_modified", r.IsModified);
  JsonPut(j, "had_at_least_one_seeder", r.HadAtLeastOneSeeder);
  JsonPut(j, "cloud_upload_finished", r.CloudUploadFinished);
  JsonPut(j, "cloud_upload_active", r.CloudUploadActive);
  JsonPut(j, "cloud_upload_completed", r.CloudUploadCompleted);
  JsonPut(j, "parent_dir", r.ParentDir);
  JsonPut(j, "info_hash", r.InfoHash);
  JsonPut(j, "download_rate", r.DownloadRate);
  JsonPut(j, "upload_rate", r.UploadRate);
  JsonPut(j, "download_complete", r.DownloadComplete);
  if (r.Peers) {
    Json peers = Json::object();
    for (const auto& [id, p] : *r.Peers) {
      Json one;
      to_json(one, p);
      peers[id] = std::move(one);
    }
    j["peers"] = std::move(peers);
  } else {
    j["peers"] = nullptr;
  }
  if (r.PeerConnections) {
    Json conns = Json::object();
    for (const auto& [k, v] : *r.PeerConnections) conns[k] = v;
    j["peer_connections"] = std::move(conns);
  } else {
    j["peer_connections"] = nullptr;
  }
  JsonPut(j, "num_peers", r.NumberOfPeers);
  JsonPut(j, "remaining_seconds", r.RemainingSeconds);
  JsonPut(j, "seeder_online", r.SeederOnline);
  j["progress"] = JsonFloat(r.Progress);
}

// Answer of /file-status for a share URL.
struct FileStatusResponseWithSuccess {
  bool Success = false;
  bool FileFound = false;
  std::string FileState;
  FileStatusResponse FileStatus;
  std::string ErrorMessage;
};

inline void to_json(Json& j, const FileStatusResponseWithSuccess& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPut(j, "file_found", r.FileFound);
  JsonPutOmitEmpty(j, "file_state", r.FileState);
  Json status;
  to_json(status, r.FileStatus);
  j["file_status"] = std::move(status);
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
}

// Answer of /status.
struct StatusResponse {
  bool Success = false;
  bool Installed = false;
  std::optional<std::vector<FileStatusResponse>> Files;  // null when no share is registered
  std::string Version;
  std::string PeerId;
  std::string Environment;
};

inline void to_json(Json& j, const StatusResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  j["status"] = Json{{"installed", r.Installed}};
  JsonPutRecordsOrNull(j, "files", r.Files, EmptyList::kArray);
  Json client = Json::object();
  JsonPut(client, "version", r.Version);
  JsonPut(client, "peer_id", r.PeerId);
  j["client"] = std::move(client);
  JsonPut(j, "env", r.Environment);
}

// One entry of a folder listing.
struct FileBrowserEntry {
  std::string Name;
  std::string FileType;  // "folder" or "file"
  std::string Id;
  std::string Hash;
};

inline void to_json(Json& j, const FileBrowserEntry& r) {
  j = Json::object();
  JsonPut(j, "name", r.Name);
  JsonPut(j, "type", r.FileType);
  JsonPut(j, "id", r.Id);
  JsonPut(j, "hash", r.Hash);
}

// Answer of /browseFiles.
struct FileBrowserDirectoryResponse {
  bool Success = false;
  std::string Env;
  std::optional<std::vector<FileBrowserEntry>> Files;  // null when there are none
  std::string Path;
};

inline void to_json(Json& j, const FileBrowserDirectoryResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPut(j, "env", r.Env);
  JsonPutRecordsOrNull(j, "files", r.Files, EmptyList::kNull);
  JsonPut(j, "path", r.Path);
}

}  // namespace brindlemo::messages
