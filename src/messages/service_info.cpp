/*
 * Converts the service's answers between records and JSON. The answers built on InfoResponse share
 * its keys: PutInfo writes them and the InfoResponse reader reads them, after which each answer
 * handles its own list. Readers stop at the first key that fails, so the record may then be partly
 * filled.
 */
#include "messages/service_info.h"

#include "utils/json.h"

namespace brindlemo::messages {
namespace {

// Adds to the object the caller has made; a later `j = Json::object()` would drop these keys.
void PutInfo(Json& j, const InfoResponse& r) {
  JsonPut(j, "success", r.Success);
  JsonPutOmitEmpty(j, "error_message", r.ErrorMessage);
  JsonPut(j, "validity", r.Validity);
}

}  // namespace

void to_json(Json& j, const InfoResponse& r) {
  j = Json::object();
  PutInfo(j, r);
}
Status FromJson(const Json& j, InfoResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  BR_TRY(JsonGet(j, "error_message", r.ErrorMessage));
  return JsonGet(j, "validity", r.Validity);
}

void to_json(Json& j, const TrackerInfoResponse& r) {
  j = Json::object();
  PutInfo(j, r);
  JsonPut(j, "trackers", r.Trackers);
}
Status FromJson(const Json& j, TrackerInfoResponse& r) {
  // The cast selects the InfoResponse overload; without it this function would call itself without
  // end.
  BR_TRY(FromJson(j, static_cast<InfoResponse&>(r)));
  return JsonGet(j, "trackers", r.Trackers);
}

void to_json(Json& j, const ForwardServerInfoResponse& r) {
  j = Json::object();
  PutInfo(j, r);
  JsonPut(j, "forwarders", r.Forwarders);
}
Status FromJson(const Json& j, ForwardServerInfoResponse& r) {
  BR_TRY(FromJson(j, static_cast<InfoResponse&>(r)));
  return JsonGet(j, "forwarders", r.Forwarders);
}

void to_json(Json& j, const TurnServerInfo& r) {
  j = Json::object();
  JsonPut(j, "url", r.Url);
  JsonPut(j, "username", r.Username);
  JsonPut(j, "credential", r.Credential);
}
Status FromJson(const Json& j, TurnServerInfo& r) {
  BR_TRY(JsonGet(j, "url", r.Url));
  BR_TRY(JsonGet(j, "username", r.Username));
  return JsonGet(j, "credential", r.Credential);
}

void to_json(Json& j, const TurnInfoResponse& r) {
  j = Json::object();
  PutInfo(j, r);
  // Made an array up front, so no servers are written as [] and not as null.
  Json servers = Json::array();
  for (const auto& s : r.Servers) servers.push_back(s);
  j["servers"] = std::move(servers);
}
Status FromJson(const Json& j, TurnInfoResponse& r) {
  BR_TRY(FromJson(j, static_cast<InfoResponse&>(r)));
  auto it = j.find("servers");
  // A missing or null list is no error and leaves r.Servers as it was.
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Error("json: cannot read key servers: expected an array");
  // Makes a reused record take the new list instead of appending to the old one.
  r.Servers.clear();
  for (const auto& item : *it) {
    TurnServerInfo s;
    // A null element becomes a server with default fields, so positions are kept.
    if (!item.is_null()) BR_TRY(FromJson(item, s));
    r.Servers.push_back(std::move(s));
  }
  return Ok();
}

// Writes `success` itself instead of using PutInfo, as this answer carries neither error_message
// nor validity.
void to_json(Json& j, const TorrentInfoResponse& r) {
  j = Json::object();
  JsonPut(j, "success", r.Success);
  JsonPut(j, "num_of_downloads", r.NumOfDownloads);
  JsonPut(j, "cloud_upload_finished", r.CloudUploadFinished);
  JsonPut(j, "info_hash", r.InfoHash);
}
Status FromJson(const Json& j, TorrentInfoResponse& r) {
  BR_TRY(JsonGet(j, "success", r.Success));
  BR_TRY(JsonGet(j, "num_of_downloads", r.NumOfDownloads));
  BR_TRY(JsonGet(j, "cloud_upload_finished", r.CloudUploadFinished));
  return JsonGet(j, "info_hash", r.InfoHash);
}

}  // namespace brindlemo::messages
