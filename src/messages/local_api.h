#pragma once
// Records exchanged over the manager's local HTTP API: what the browser page
// and later command-line invocations send, and what the manager answers.
// Plain values; safe to copy between threads.
//
// Each record writes its keys in field order (to_json) and reads itself
// leniently (FromJson: unknown keys ignored, missing keys keep their zero).

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json.h"

namespace brindlemo::messages {

// The one client version: printed by `version`, reported by /ping and status.
inline constexpr const char* kClientVersion = "4.5.0";
// The fixed name by which the command line recognises a running manager.
inline constexpr const char* kManagerAppName = "brindlemo_manager";

struct PingResponse {
  bool Success = false;
  std::string AppName;
  std::string AppVersion;
  std::string User;
  std::string Env;
  std::string PeerId;
};

inline void to_json(Json& j, const PingResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPut(j, "app_name", r.AppName);
  JsonPut(j, "app_version", r.AppVersion);
  JsonPut(j, "user", r.User);
  JsonPut(j, "env", r.Env);
  JsonPut(j, "peer_id", r.PeerId);
}

inline Status FromJson(const Json& j, PingResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  BR_TRY(JsonGet(j, "app_name", r.AppName));
  BR_TRY(JsonGet(j, "app_version", r.AppVersion));
  BR_TRY(JsonGet(j, "user", r.User));
  BR_TRY(JsonGet(j, "env", r.Env));
  BR_TRY(JsonGet(j, "peer_id", r.PeerId));
  return Ok();
}

// Body of /create-transfer.
struct FileRequest {
  std::string File;
  std::string CloudUploadToken;
  bool NoEncryption = false;
  std::string ProgressId;
  bool Async = false;
};

inline void to_json(Json& j, const FileRequest& r) {
  j = Json::object();
  JsonPut(j, "file", r.File);
  JsonPutOmitEmpty(j, "cloud_upload_token", r.CloudUploadToken);
  JsonPutOmitEmpty(j, "no_encryption", r.NoEncryption);
  JsonPutOmitEmpty(j, "progress_id", r.ProgressId);
  JsonPutOmitEmpty(j, "async", r.Async);
}

inline Status FromJson(const Json& j, FileRequest& r) {
  BR_TRY(JsonGet(j, "file", r.File));
  BR_TRY(JsonGet(j, "cloud_upload_token", r.CloudUploadToken));
  BR_TRY(JsonGet(j, "no_encryption", r.NoEncryption));
  BR_TRY(JsonGet(j, "progress_id", r.ProgressId));
  BR_TRY(JsonGet(j, "async", r.Async));
  return Ok();
}

// Answer of /create-transfer, and the record the command line decodes every
// manager answer into.
struct CreateTransferResponse {
  bool Success = false;
  std::string Env;
  std::string ShareUrl;
  std::string UploaderToken;
  std::string KeyFragment;
  std::string ErrorMessage;
  bool Accepted = false;
};

inline void to_json(Json& j, const CreateTransferResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPut(j, "env", r.Env);
  JsonPut(j, "share_url", r.ShareUrl);
  JsonPut(j, "uploader_token", r.UploaderToken);
  JsonPutOmitEmpty(j, "key_fragment", r.KeyFragment);
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
  JsonPutOmitEmpty(j, "accepted", r.Accepted);
}

inline Status FromJson(const Json& j, CreateTransferResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  BR_TRY(JsonGet(j, "env", r.Env));
  BR_TRY(JsonGet(j, "share_url", r.ShareUrl));
  BR_TRY(JsonGet(j, "uploader_token", r.UploaderToken));
  BR_TRY(JsonGet(j, "key_fragment", r.KeyFragment));
  BR_TRY(JsonGet(j, "error_message", r.ErrorMessage));
  BR_TRY(JsonGet(j, "accepted", r.Accepted));
  return Ok();
}

// One step of a share's preparation (phase name, progress within it).
struct PrepareProgress {
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
};

inline void to_json(Json& j, const PrepareProgress& r) {
  j = Json::object();
  JsonPut(j, "phase", r.Phase);
  JsonPut(j, "done", r.Done);
  JsonPut(j, "total", r.Total);
}

inline Status FromJson(const Json& j, PrepareProgress& r) {
  BR_TRY(JsonGet(j, "phase", r.Phase));
  BR_TRY(JsonGet(j, "done", r.Done));
  BR_TRY(JsonGet(j, "total", r.Total));
  return Ok();
}

// Answer of /prepare-progress; the progress keys sit at the top level.
struct PrepareProgressResponse {
  bool Success = false;
  bool Found = false;
  PrepareProgress Progress;
  bool Finished = false;
  std::optional<CreateTransferResponse> Result;
  std::string ErrorMessage;
};

inline void to_json(Json& j, const PrepareProgressResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPut(j, "found", r.Found);
  JsonPut(j, "phase", r.Progress.Phase);
  JsonPut(j, "done", r.Progress.Done);
  JsonPut(j, "total", r.Progress.Total);
  JsonPutOmitEmpty(j, "finished", r.Finished);
  if (r.Result) {
    Json result;
    to_json(result, *r.Result);
    j["result"] = std::move(result);
  }
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
}

inline Status FromJson(const Json& j, PrepareProgressResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  BR_TRY(JsonGet(j, "found", r.Found));
  BR_TRY(FromJson(j, r.Progress));
  BR_TRY(JsonGet(j, "finished", r.Finished));
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
    CreateTransferResponse result;
    BR_TRY(FromJson(*it, result));
    r.Result = std::move(result);
  }
  BR_TRY(JsonGet(j, "error_message", r.ErrorMessage));
  return Ok();
}

// Body of /register-file and /stop-share (and open-file when posted).
struct ShareUrlRequest {
  std::string ShareUrl;
  std::string KeyFragment;
  bool IsEncrypted = false;
};

inline void to_json(Json& j, const ShareUrlRequest& r) {
  j = Json::object();
  JsonPut(j, "share_url", r.ShareUrl);
  JsonPutOmitEmpty(j, "key_fragment", r.KeyFragment);
  JsonPutOmitEmpty(j, "is_encrypted", r.IsEncrypted);
}

inline Status FromJson(const Json& j, ShareUrlRequest& r) {
  BR_TRY(JsonGet(j, "share_url", r.ShareUrl));
  BR_TRY(JsonGet(j, "key_fragment", r.KeyFragment));
  BR_TRY(JsonGet(j, "is_encrypted", r.IsEncrypted));
  return Ok();
}

}  // namespace brindlemo::messages
