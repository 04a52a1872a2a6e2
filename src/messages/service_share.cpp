/*
 * Maps each record about a share to a JSON object and back, one to_json and FromJson pair per
 * record. The order of the JsonPut calls sets the order of the keys, since the JSON type keeps
 * insertion order. Reading goes key by key and returns at the first failure, so a record may be
 * partly filled after an error. Nested records go through GetRecord, and cloud_upload_completed
 * travels as raw JSON text because its type varies.
 */
#include "messages/service_share.h"

#include "utils/json.h"

namespace brindlemo::messages {
namespace {

// Reads an optional nested record: absent or null leaves `out` empty.
template <class R>
Status GetRecord(const Json& j, const char* key, std::optional<R>& out) {
  // Calling find on a non-object would just report the key as missing; this check turns that case
  // into an error.
  if (!j.is_object()) return Error("json: expected an object");
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Error(std::string("json: cannot read key ") + key + ": expected an object");
  // The record is read into a local first, so a failure inside it leaves out unchanged.
  R r;
  BR_TRY(FromJson(*it, r));
  out = std::move(r);
  return Ok();
}

}  // namespace

// Compares JSON text, not a parsed value: false is excluded, but the JSON string "false" keeps its
// quotes in the text and therefore counts as set, as does 0.
bool ShareInfoResponse::CloudUploadCompletedSet() const {
  return !CloudUploadCompleted.empty() && CloudUploadCompleted != "null" && CloudUploadCompleted != "false";
}

void to_json(Json& j, const HTTPDownload& r) {
  j = Json::object();
  JsonPut(j, "url", r.URL);
  JsonPut(j, "metadata_url", r.MetadataURL);
}
Status FromJson(const Json& j, HTTPDownload& r) {
  BR_TRY(JsonGet(j, "url", r.URL));
  return JsonGet(j, "metadata_url", r.MetadataURL);
}

// Keys up to cloud_upload_completed are always written, even when their value is empty; those
// after it appear only when they hold something.
void to_json(Json& j, const ShareInfoResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPut(j, "magnet_link", r.MagnetLink);
  JsonPut(j, "info_hash", r.InfoHash);
  JsonPut(j, "file_name", r.FileName);
  JsonPut(j, "file_size", r.FileSize);
  JsonPut(j, "share_url", r.ShareUrl);
  JsonPut(j, "is_directory", r.IsDirectory);
  JsonPut(j, "is_encrypted", r.IsEncrypted);
  JsonPut(j, "num_of_files", r.NumOfFiles);
  JsonPut(j, "created", r.Created);
  JsonPut(j, "uploader_token", r.UploaderToken);
  JsonPut(j, "cloud_upload_active", r.CloudUploadActive);
  // Unlike the optional keys below, this one stays in the object as null when there is no value.
  if (r.CloudUploadCompleted.empty()) {
    j["cloud_upload_completed"] = nullptr;
  } else {
    // Parsing restores the original type: the text true goes out as a boolean, not as a quoted
    // string. Text that is not valid JSON goes out as a JSON string instead of failing.
    auto raw = JsonParse(r.CloudUploadCompleted);
    j["cloud_upload_completed"] = raw.ok() ? *raw : Json(r.CloudUploadCompleted);
  }
  JsonPutOmitEmpty(j, "trackers", r.Trackers);
  JsonPutOmitEmpty(j, "cloud_state", r.CloudState);
  // Presence decides, not content: a set record with two empty strings is still written.
  if (r.HTTPDownload) JsonPut(j, "http_download", *r.HTTPDownload);
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
  JsonPutOmitEmpty(j, "error_code", r.ErrorCode);
  JsonPutOmitEmpty(j, "upgrade_required", r.UpgradeRequired);
  JsonPutOmitEmpty(j, "min_version", r.MinVersion);
}
Status FromJson(const Json& j, ShareInfoResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  BR_TRY(JsonGet(j, "magnet_link", r.MagnetLink));
  BR_TRY(JsonGet(j, "info_hash", r.InfoHash));
  BR_TRY(JsonGet(j, "file_name", r.FileName));
  BR_TRY(JsonGet(j, "file_size", r.FileSize));
  BR_TRY(JsonGet(j, "share_url", r.ShareUrl));
  BR_TRY(JsonGet(j, "is_directory", r.IsDirectory));
  BR_TRY(JsonGet(j, "is_encrypted", r.IsEncrypted));
  BR_TRY(JsonGet(j, "num_of_files", r.NumOfFiles));
  BR_TRY(JsonGet(j, "created", r.Created));
  BR_TRY(JsonGet(j, "uploader_token", r.UploaderToken));
  BR_TRY(JsonGet(j, "cloud_upload_active", r.CloudUploadActive));
  // Accepts a value of any type and stores its dump, which to_json can parse back into the same
  // value. A string therefore keeps its quotes here.
  if (auto it = j.find("cloud_upload_completed"); it != j.end() && !it->is_null()) {
    r.CloudUploadCompleted = JsonDump(*it);
  }
  BR_TRY(JsonGet(j, "trackers", r.Trackers));
  BR_TRY(JsonGet(j, "cloud_state", r.CloudState));
  BR_TRY(GetRecord(j, "http_download", r.HTTPDownload));
  BR_TRY(JsonGet(j, "error_message", r.ErrorMessage));
  BR_TRY(JsonGet(j, "error_code", r.ErrorCode));
  BR_TRY(JsonGet(j, "upgrade_required", r.UpgradeRequired));
  return JsonGet(j, "min_version", r.MinVersion);
}

// The body differs by case: is_encrypted appears only when true, and cloud_upload_token only when
// there is one.
void to_json(Json& j, const NewShareRequest& r) {
  j = Json::object();
  JsonPut(j, "file_name", r.FileName);
  JsonPut(j, "file_size", r.FileSize);
  JsonPut(j, "is_directory", r.IsDirectory);
  JsonPutOmitEmpty(j, "is_encrypted", r.IsEncrypted);
  JsonPut(j, "num_of_files", r.NumOfFiles);
  JsonPut(j, "created", r.Created);
  JsonPut(j, "app_version", r.AppVersion);
  JsonPutOmitEmpty(j, "cloud_upload_token", r.CloudUploadToken);
  // Three states must survive: unset leaves the key out, while false is written as false.
  // JsonPutOmitEmpty would not fit here, as an explicit false has to reach the service.
  if (r.CloudUpload) JsonPut(j, "cloud_upload", *r.CloudUpload);
}
Status FromJson(const Json& j, NewShareRequest& r) {
  BR_TRY(JsonGet(j, "file_name", r.FileName));
  BR_TRY(JsonGet(j, "file_size", r.FileSize));
  BR_TRY(JsonGet(j, "is_directory", r.IsDirectory));
  BR_TRY(JsonGet(j, "is_encrypted", r.IsEncrypted));
  BR_TRY(JsonGet(j, "num_of_files", r.NumOfFiles));
  BR_TRY(JsonGet(j, "created", r.Created));
  BR_TRY(JsonGet(j, "app_version", r.AppVersion));
  BR_TRY(JsonGet(j, "cloud_upload_token", r.CloudUploadToken));
  // Testing for the key first keeps "not given" apart from false. The value goes through a local,
  // so the optional is set only after a successful read.
  if (auto it = j.find("cloud_upload"); it != j.end() && !it->is_null()) {
    bool b = false;
    BR_TRY(JsonGet(j, "cloud_upload", b));
    r.CloudUpload = b;
  }
  return Ok();
}

void to_json(Json& j, const HTTPUpload& r) {
  j = Json::object();
  JsonPut(j, "endpoint", r.Endpoint);
  JsonPut(j, "token", r.Token);
}
Status FromJson(const Json& j, HTTPUpload& r) {
  BR_TRY(JsonGet(j, "endpoint", r.Endpoint));
  return JsonGet(j, "token", r.Token);
}

// http_upload is left out when unset, whereas CloudUploadResponse writes null for the same case.
void to_json(Json& j, const NewShareResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPut(j, "share_url", r.ShareUrl);
  JsonPut(j, "uploader_token", r.UploaderToken);
  JsonPut(j, "upload_file", r.UploadFile);
  if (r.HTTPUpload) JsonPut(j, "http_upload", *r.HTTPUpload);
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
}
Status FromJson(const Json& j, NewShareResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  BR_TRY(JsonGet(j, "share_url", r.ShareUrl));
  BR_TRY(JsonGet(j, "uploader_token", r.UploaderToken));
  BR_TRY(JsonGet(j, "upload_file", r.UploadFile));
  // Absent and null both leave the optional unset; any other value that is not an object is an
  // error naming the key.
  BR_TRY(GetRecord(j, "http_upload", r.HTTPUpload));
  return JsonGet(j, "error_message", r.ErrorMessage);
}

void to_json(Json& j, const SetMagnetLinkRequest& r) {
  j = Json::object();
  JsonPut(j, "share_url", r.ShareUrl);
  JsonPut(j, "magnet_link", r.MagnetLink);
  JsonPut(j, "uploader_token", r.UploaderToken);
  JsonPutOmitEmpty(j, "skip_cloud_pull", r.SkipCloudPull);
}
// skip_cloud_pull is read like the required-looking keys although to_json drops it when false, so
// JsonGet must go on accepting a missing key.
Status FromJson(const Json& j, SetMagnetLinkRequest& r) {
  BR_TRY(JsonGet(j, "share_url", r.ShareUrl));
  BR_TRY(JsonGet(j, "magnet_link", r.MagnetLink));
  BR_TRY(JsonGet(j, "uploader_token", r.UploaderToken));
  return JsonGet(j, "skip_cloud_pull", r.SkipCloudPull);
}

// With success and no error the output is just success and upload_file; an error message would
// stand between them.
void to_json(Json& j, const SetMagnetLinkResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
  JsonPut(j, "upload_file", r.UploadFile);
}
Status FromJson(const Json& j, SetMagnetLinkResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  BR_TRY(JsonGet(j, "error_message", r.ErrorMessage));
  return JsonGet(j, "upload_file", r.UploadFile);
}

// Both keys are written even when empty, so the body has a fixed shape.
void to_json(Json& j, const ShareUnretrievableRequest& r) {
  j = Json::object();
  JsonPut(j, "share_url", r.ShareUrl);
  JsonPut(j, "uploader_token", r.UploaderToken);
}
Status FromJson(const Json& j, ShareUnretrievableRequest& r) {
  BR_TRY(JsonGet(j, "share_url", r.ShareUrl));
  return JsonGet(j, "uploader_token", r.UploaderToken);
}

// A plain success shrinks to a single key, {"success":true}.
void to_json(Json& j, const ShareUnretrievableResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
}
Status FromJson(const Json& j, ShareUnretrievableResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  return JsonGet(j, "error_message", r.ErrorMessage);
}

// Starts with the same four keys, in the same order and with the same omissions, as
// SuccessResponse, then adds http_upload.
void to_json(Json& j, const CloudUploadResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
  JsonPutOmitEmpty(j, "error", r.Error);
  JsonPutOmitEmpty(j, "message", r.Message);
  if (r.HTTPUpload) {
    JsonPut(j, "http_upload", *r.HTTPUpload);
  } else {
    // The key is always present in this answer; GetRecord reads the null back as an unset
    // optional.
    j["http_upload"] = nullptr;
  }
}
Status FromJson(const Json& j, CloudUploadResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  BR_TRY(JsonGet(j, "error_message", r.ErrorMessage));
  BR_TRY(JsonGet(j, "error", r.Error));
  BR_TRY(JsonGet(j, "message", r.Message));
  return GetRecord(j, "http_upload", r.HTTPUpload);
}

}  // namespace brindlemo::messages
