/*
 * Carries the calls to the sharing service and its tracker: looking up, publishing and reporting
 * on shares, fetching cached lists, starting cloud uploads and asking for peers. Each request goes
 * to a URL under the configured server or tracker base and runs through http_ on the calling
 * thread. A call can fail in the transfer, by its status, in decoding or by the service's own
 * Success flag; depending on the method this becomes an error, an empty optional or just a log
 * line. The request context is never cancelled, so the client's time-outs are what bounds a call.
 */
#include "client/service/server_requests.h"

#include "utils/json.h"
#include "utils/redact.h"
#include "utils_web/json_routines.h"

namespace brindlemo::client {
namespace {

constexpr int kShareInfoTries = 4;
// Waits before the second, third and fourth try: the try's index times this.
constexpr std::chrono::milliseconds kShareInfoRetryStep{250};

// Knows nothing of the HTTP status, which callers must judge themselves. The error is that of the
// parse or of messages::FromJson, whichever fails first.
template <class R>
Result<R> DecodeRecord(std::string_view body) {
  auto j = JsonParse(body);
  if (!j.ok()) return j.error();
  R r;
  BR_TRY(messages::FromJson(*j, r));
  return r;
}

// Reads a service answer into a record with the shared JSON routine.
template <class R>
Result<R> StructFromResponse(const utils_web::HttpResponse& resp) {
  R r;
  BR_TRY(utils_web::StructFromResponse(resp, r));
  return r;
}

// A GET without body or headers of its own (the calls not built by newRequest).
HttpRequest PlainGet(std::string url) {
  HttpRequest req;
  req.Url = std::move(url);
  return req;
}

bool HasCloudPrefix(std::string_view peerId) { return peerId.size() >= 5 && peerId.starts_with("cloud"); }

// Never cancelled: the service calls are bounded by the client's time-outs.
Notification& NeverFires() {
  static Notification n;
  return n;
}

}  // namespace

// The message is used twice: copied into the typed detail, then moved into the error's text.
// Swapping the two steps would build the detail from a moved-from string.
Error ClientTooOldError::Make(std::string message, std::string minVersion) {
  auto detail = std::make_shared<const ClientTooOldError>(message, std::move(minVersion));
  return Error::WithDetail<ClientTooOldError>(std::move(message), std::move(detail));
}

// http_ is built from config_, so config_ must come first in the class's member order. Without a
// WaitClock the retries wait on the real clock.
ServerRequests::ServerRequests(utils::Entry log, ServerRequestsConfig config)
    : Log(std::move(log)), config_(std::move(config)), http_(config_.Http) {
  if (config_.WaitClock == nullptr) config_.WaitClock = &Clock::Real();
}

// Cuts at the first # and keeps what follows the last slash: host/s/abc#k/1 gives abc. Cutting
// first matters because the fragment may hold a slash itself, and it keeps the fragment out of the
// request. A bare id comes back unchanged, and a link ending in a slash gives an empty id.
std::string ServerRequests::ShareIdFromLink(std::string_view shareLink) {
  std::string_view before = shareLink.substr(0, shareLink.find('#'));
  size_t slash = before.rfind('/');
  return std::string(slash == std::string_view::npos ? before : before.substr(slash + 1));
}

// The callback is asked on each call, so its answer may change while this object lives. Without
// one the tracker is reached under the service's own address.
std::string ServerRequests::trackerBase() const {
  if (config_.HttpTrackerUrl) return config_.HttpTrackerUrl();
  return config_.Env.ServerUrl + "/tracker";
}

std::string ServerRequests::peerId() const { return config_.PeerId ? config_.PeerId() : std::string(); }

// Checks the URL before anything is sent, so a malformed server address comes back as an error
// from here. Headers are left to the caller: a body without a Content-Type goes out unlabelled.
Result<HttpRequest> ServerRequests::newRequest(std::string method, std::string url,
                                              std::optional<std::string> body) const {
  BR_TRY(ValidateUrl(url));
  HttpRequest req;
  req.Method = std::move(method);
  req.Url = std::move(url);
  req.Body = std::move(body);
  return req;
}

Result<utils_web::HttpResponse> ServerRequests::send(HttpRequest request) const {
  return http_.Do(Context::Background(), std::move(request));
}

// ---- share lookup ----

Result<messages::ShareInfoResponse> ServerRequests::GetShareInfo(std::string_view shareLink) {
  return getShareInfo(shareLink, "");
}

Result<messages::ShareInfoResponse> ServerRequests::GetShareInfoAuthed(std::string_view shareLink,
                                                                       std::string_view uploadToken) {
  return getShareInfo(shareLink, uploadToken);
}

// Runs getShareInfoOnce until it yields a share, meets a status that is not retried or has used up
// its tries. The error returned is the one from the last try.
Result<messages::ShareInfoResponse> ServerRequests::getShareInfo(std::string_view shareLink,
                                                                std::string_view uploadToken) {
  std::string shareId = ShareIdFromLink(shareLink);
  OnceResult last;
  for (int i = 0; i < kShareInfoTries; ++i) {
    // The first try goes at once; the others wait 250, 500 and 750 ms, so the waits add up to at
    // most 1.5 seconds. The calling thread is blocked meanwhile.
    if (i > 0) SleepFor(*config_.WaitClock, kShareInfoRetryStep * i, NeverFires());
    last = getShareInfoOnce(shareId, uploadToken);
    if (last.Share) return std::move(*last.Share);
    // Only "bad request" and "not found" are worth another try: the share
    // may not be registered yet when the uploader has just published it.
    if (last.StatusCode != 400 && last.StatusCode != 404) break;
  }
  return last.Err.value_or(Error("Could not get share info"));
}

// One lookup without retries. Each return sets either Share or Err; StatusCode is filled as soon
// as the headers are in, before the body is read, because getShareInfo decides on a retry from it.
ServerRequests::OnceResult ServerRequests::getShareInfoOnce(const std::string& shareId,
                                                            std::string_view uploadToken) {
  OnceResult out;
  std::string url = config_.Env.ServerUrl + "/share_info?" +
                    EncodeQuery({{"app_version", kAppVersion}, {"share_url", shareId}});
  auto req = newRequest("GET", url, std::nullopt);
  if (!req.ok()) {
    Log.Errorf("Could not build share info request: {}", req.error().Text());
    out.Err = req.error();
    return out;
  }
  if (!uploadToken.empty()) req->Headers.emplace("X-Upload-Token", std::string(uploadToken));

  auto stream = http_.Open(Context::Background(), std::move(*req));
  if (!stream.ok()) {
    Log.Errorf("Could not get share info from server: {}", stream.error().Text());
    out.Err = stream.error();
    return out;
  }
  out.StatusCode = (*stream)->StatusCode();
  std::string status = (*stream)->Status();
  auto body = (*stream)->ReadAll();
  if (!body.ok()) {
    Log.Errorf("Could not read share info response: {}", body.error().Text());
    out.Err = body.error();
    return out;
  }

  if (out.StatusCode == 426) {
    messages::ShareInfoResponse refused;
    // Decoding is optional here: if it fails, refused keeps its defaults and the built-in notice
    // stands in for the service's message. The caller gets a ClientTooOldError detail in either
    // case.
    if (auto r = DecodeRecord<messages::ShareInfoResponse>(*body); r.ok()) refused = std::move(*r);
    std::string message = refused.ErrorMessage.empty() ? kClientTooOldNotice : refused.ErrorMessage;
    Log.Errorf("server refused share (client too old, min {}): {}", refused.MinVersion, message);
    out.Err = ClientTooOldError::Make(message, refused.MinVersion);
    return out;
  }
  if (out.StatusCode == 200) {
    auto r = DecodeRecord<messages::ShareInfoResponse>(*body);
    if (!r.ok()) {
      Log.Errorf("Could not parse share info response: {} {}", r.error().Text(),
                 utils::RedactBody(*body));
      out.Err = r.error();
      return out;
    }
    // A 200 with Success false is final: the status is neither 400 nor 404, so getShareInfo does
    // not try again.
    if (!r->Success) {
      Log.Errorf("Could not get share info: {}", r->ErrorMessage);
      out.Err = Error("Could not get share info: " + r->ErrorMessage);
      return out;
    }
    out.Share = std::move(*r);
    return out;
  }
  Log.Errorf("share_info status not 200: {}", status);
  out.Err = Error("Could not get share info: status " + status);
  return out;
}

Result<std::string> ServerRequests::GetMagnetLink(std::string_view shareLink) {
  Log.Debug("Getting magnet link");
  auto share = GetShareInfo(shareLink);
  if (!share.ok()) return share.error();
  return share->MagnetLink;
}

// ---- publishing ----

Status ServerRequests::PublishNewShare(PublishableShare& share, std::optional<bool> cloudUpload) {
  messages::NewShareRequest req = share.NewShareFields();
  req.AppVersion = kAppVersion;
  req.CloudUpload = cloudUpload;
  Json j = req;
  std::string body = JsonDump(j);
  // The level is tested so that the redacted copy is built only when it will be logged. This has
  // to happen before body is moved into the request.
  if (Log.Enabled(utils::Level::Debug)) {
    Log.Debugf("{}", utils::RedactBody(body));
  }
  auto http = newRequest("POST", config_.Env.ServerUrl + "/new_share", std::move(body));
  if (!http.ok()) return http.error();
  http->Headers.emplace("Content-Type", "application/json");
  auto resp = send(std::move(*http));
  if (!resp.ok()) {
    Log.Errorf("Could not create new share: {}", resp.error().Text());
    return resp.error();
  }
  auto answer = StructFromResponse<messages::NewShareResponse>(*resp);
  if (!answer.ok()) {
    Log.Errorf("Could not parse new share response: {}", resp->status);
    return answer.error();
  }
  if (!answer->Success) {
    Log.Errorf("Could not create new share: {}", answer->ErrorMessage);
    return Error("Could not create new share: " + answer->ErrorMessage);
  }
  // The share gets its published identity only after the service has accepted it; none of the
  // error returns above reach this step.
  share.setPublishedIdentity(answer->ShareUrl, answer->UploaderToken);
  // The answer's upload token is never kept: the push authenticates with
  // the uploader token.
  if (answer->HTTPUpload && !answer->HTTPUpload->Endpoint.empty()) {
    share.SetHTTPUploadEndpoint(answer->HTTPUpload->Endpoint);
  }
  return Ok();
}

Status ServerRequests::PublishMagnetLink(const std::string& shareUrl, const std::string& magnetLink,
                                         const std::string& uploaderToken, bool skipCloudPull) {
  // The record is filled by position, and its first three values are all strings, so a changed
  // field order would still compile and mix them up.
  messages::SetMagnetLinkRequest req{shareUrl, magnetLink, uploaderToken, skipCloudPull};
  Json j = req;
  std::string body = JsonDump(j);
  if (Log.Enabled(utils::Level::Debug)) {
    Log.Debugf("{}", utils::RedactBody(body));
  }
  auto http = newRequest("POST", config_.Env.ServerUrl + "/set_magnet_link", std::move(body));
  if (!http.ok()) return http.error();
  http->Headers.emplace("Content-Type", "application/json");
  auto resp = send(std::move(*http));
  if (!resp.ok()) {
    Log.Errorf("Could not set magnet link: {}", resp.error().Text());
    return resp.error();
  }
  auto answer = StructFromResponse<messages::SetMagnetLinkResponse>(*resp);
  if (!answer.ok()) {
    Log.Errorf("Could not parse set magnet link response: {}", resp->status);
    return answer.error();
  }
  if (!answer->Success) {
    Log.Errorf("Could not set magnet link: {}", answer->ErrorMessage);
    return Error("Could not set magnet link: " + answer->ErrorMessage);
  }
  return Ok();
}

// Logs nothing, unlike the publishing calls above; the returned error is the only trace of a
// failure.
Status ServerRequests::MarkShareUnretrievable(const std::string& shareUrl, const std::string& uploaderToken) {
  Json j = messages::ShareUnretrievableRequest{shareUrl, uploaderToken};
  auto http = newRequest("POST", config_.Env.ServerUrl + "/share_unretrievable", JsonDump(j));
  if (!http.ok()) return http.error();
  http->Headers.emplace("Content-Type", "application/json");
  auto resp = send(std::move(*http));
  if (!resp.ok()) return resp.error();
  auto answer = StructFromResponse<messages::ShareUnretrievableResponse>(*resp);
  if (!answer.ok()) return answer.error();
  if (!answer->Success) return Error("could not mark share unretrievable: " + answer->ErrorMessage);
  return Ok();
}

// ---- statistics and reports ----

Result<messages::TorrentInfoResponse> ServerRequests::GetTorrentInfo(const std::string& shareUrl,
                                                                    const std::string& infoHash) {
  // The info hash wins when both are given; the share URL is used only when the hash is empty.
  // Just one of the two is sent.
  std::string url = config_.Env.ServerUrl + "/torrent_info?" +
                    (infoHash.empty() ? EncodeQuery({{"share_url", shareUrl}}) : EncodeQuery({{"info_hash", infoHash}}));
  Log.Debugf("{}", url);
  auto req = newRequest("GET", url, std::nullopt);
  if (!req.ok()) return req.error();
  auto resp = send(std::move(*req));
  if (!resp.ok()) {
    Log.Errorf("Could not get torrent info: {}", resp.error().Text());
    return resp.error();
  }
  auto answer = StructFromResponse<messages::TorrentInfoResponse>(*resp);
  if (!answer.ok()) {
    Log.Errorf("Could not get torrent info: {} {}", answer.error().Text(), resp->status);
    return answer.error();
  }
  answer->FetchTime = std::chrono::system_clock::now();
  return answer;
}

// Reporting never returns a failure to the caller: SendMap logs what goes wrong and gives nothing
// back. Without a PeerId callback the id is empty and is_cloud_uploader is false.
void ServerRequests::DownloadStarted(const std::string& infoHash) {
  std::string url = config_.Env.ServerUrl + "/download_started";
  Log.Debugf("{}", url);
  // Keys in alphabetical order.
  Json report = Json::object();
  report["app_version"] = kAppVersion;
  report["info_hash"] = infoHash;
  report["is_cloud_uploader"] = HasCloudPrefix(peerId());
  SendMap(report, url);
}

void ServerRequests::DownloadFinished(const std::string& infoHash) {
  std::string url = config_.Env.ServerUrl + "/download_completed";
  Log.Debugf("{}", url);
  // Asked for once, so that is_cloud_uploader and peer_id in one report describe the same id even
  // if the callback's answer changes.
  std::string id = peerId();
  Json report = Json::object();
  report["info_hash"] = infoHash;
  report["is_cloud_uploader"] = HasCloudPrefix(id);
  report["peer_id"] = id;
  SendMap(report, url);
}

// Blocks until the answer has been read, although only its status matters: anything but 200 is
// logged as a failure, and the body is not decoded.
void ServerRequests::SendMap(const Json& report, const std::string& url) {
  std::string body = JsonDump(report);
  Log.Debugf("sending get request: {} - {}", url, utils::RedactBody(body));
  // The reports go as the body of a GET, without a content type.
  auto req = newRequest("GET", url, body);
  if (!req.ok()) {
    Log.Errorf("Could not create map request :  {} {}", url, req.error().Text());
    return;
  }
  auto resp = send(std::move(*req));
  if (!resp.ok()) {
    Log.Errorf("Could not send map: {} {}", url, resp.error().Text());
    return;
  }
  Log.Debugf("{}", resp->status);
  if (resp->status_code != 200) {
    Log.Errorf("Could not send map: {}, {}, {}", url, resp->status, utils::RedactBody(resp->body));
    return;
  }
  Log.Debugf("{}", utils::RedactBody(resp->body));
}

// ---- cached lists ----

Result<std::string> ServerRequests::GetCachedInfo(const std::string& url, const std::string& settingsKey) {
  // An empty string counts as nothing cached and leads to a fetch. Without a DBHandler each call
  // goes to the service.
  if (config_.DBHandler != nullptr) {
    std::string cached = config_.DBHandler->GetSetting(settingsKey, "");
    if (!cached.empty()) {
      Log.Debugf("Using cached {}, {}", settingsKey, utils::RedactBody(cached));
      return cached;
    }
  }
  auto stream = http_.Open(Context::Background(), PlainGet(url));
  if (!stream.ok()) {
    Log.Errorf("Could not get {} from server: {}", settingsKey, stream.error().Text());
    return stream.error();
  }
  int code = (*stream)->StatusCode();
  std::string status = (*stream)->Status();
  auto body = (*stream)->ReadAll();
  if (!body.ok()) {
    Log.Errorf("Could not read response body: {}", body.error().Text());
    return body.error();
  }
  if (code != 200) {
    Log.Errorf("Could not get {}: {}, {}", settingsKey, status, utils::RedactBody(*body));
    return Error("Could not get " + settingsKey + ": " + status);
  }
  // Decoded here only for Success, ErrorMessage and Validity; the raw text is what gets cached and
  // returned, and callers decode it again into their own record. That way one method serves lists
  // of different types.
  auto info = DecodeRecord<messages::InfoResponse>(*body);
  if (!info.ok()) {
    Log.Errorf("Could not parse {} response: {}", settingsKey, info.error().Text());
    return info.error();
  }
  if (!info->Success) {
    Log.Errorf("Could not get {}: {}", settingsKey, info->ErrorMessage);
    return Error("Could not get " + settingsKey + ": " + info->ErrorMessage);
  }
  Log.Debugf("fetched new setting for {} from {}: {}", settingsKey, url, utils::RedactBody(*body));
  // Stored only after the status, the decoding and Success have passed, so a refusal is never
  // cached in place of a list. Validity from the answer is the lifetime in seconds, and the result
  // of storing is ignored: the fetched text is returned either way.
  if (config_.DBHandler != nullptr) {
    (void)config_.DBHandler->SetSettingWithExpiration(settingsKey, *body, std::chrono::seconds(info->Validity));
  }
  return std::move(*body);
}

namespace {

// Turns a document from GetCachedInfo into the one field a caller wants. An error in doc is passed
// on without a log line because GetCachedInfo has logged it already. The record is a local, so
// field may move the list out of it; the decayed return type makes the result a value, not a
// reference to that local.
template <class R, class F>
auto ListFromDocument(const utils::Entry& log, const Result<std::string>& doc, const char* key, F field)
    -> Result<std::decay_t<decltype(field(std::declval<R&>()))>> {
  if (!doc.ok()) return doc.error();
  auto r = DecodeRecord<R>(*doc);
  if (!r.ok()) {
    log.Errorf("Could not parse {} from cached response: {}", key, r.error().Text());
    return r.error();
  }
  return field(*r);
}

}  // namespace

Result<std::vector<std::string>> ServerRequests::GetTrackers() {
  return ListFromDocument<messages::TrackerInfoResponse>(
      Log, GetCachedInfo(config_.Env.ServerUrl + "/info/trackers", "trackers"), "trackers",
      [](messages::TrackerInfoResponse& r) { return std::move(r.Trackers); });
}

Result<std::vector<std::string>> ServerRequests::GetForwardServerAddresses() {
  return ListFromDocument<messages::ForwardServerInfoResponse>(
      Log, GetCachedInfo(config_.Env.ServerUrl + "/info/forward_servers", "forward_servers"), "forward_servers",
      [](messages::ForwardServerInfoResponse& r) { return std::move(r.Forwarders); });
}

// The settings key turn_info differs from the path's last part. Entries cached under it would no
// longer be found if the key changed.
Result<std::vector<messages::TurnServerInfo>> ServerRequests::GetTurnConfigs() {
  return ListFromDocument<messages::TurnInfoResponse>(
      Log, GetCachedInfo(config_.Env.ServerUrl + "/info/turn", "turn_info"), "turn_info",
      [](messages::TurnInfoResponse& r) { return std::move(r.Servers); });
}

// ---- cloud upload ----

Result<std::string> ServerRequests::StartCloudUpload(const std::string& shareUrl, const std::string& uploaderToken,
                                                     bool skipCloudPull) {
  if (shareUrl.empty()) return Error("share_url is required");
  if (uploaderToken.empty()) return Error("uploader_token is required");
  Json req = Json::object();
  req["share_url"] = shareUrl;
  if (skipCloudPull) req["skip_cloud_pull"] = true;
  req["uploader_token"] = uploaderToken;
  auto http = newRequest("POST", config_.Env.ServerUrl + "/api/cloud_upload", JsonDump(req));
  if (!http.ok()) return http.error();
  http->Headers.emplace("Content-Type", "application/json");
  auto stream = http_.Open(Context::Background(), std::move(*http));
  if (!stream.ok()) {
    Log.Errorf("Could not start cloud upload: {}", stream.error().Text());
    return stream.error();
  }
  int code = (*stream)->StatusCode();
  auto body = (*stream)->ReadAll();
  if (!body.ok()) return body.error();
  // The body is decoded whatever the status says, so that a refusal can return the service's own
  // words. A body that does not decode gives the decoding error, and the status is then not
  // mentioned.
  auto reply = DecodeRecord<messages::CloudUploadResponse>(*body);
  if (!reply.ok()) {
    Log.Errorf("Could not parse cloud upload response: {}", reply.error().Text());
    return reply.error();
  }
  // Success needs both the status and the flag. An endpoint is returned only when the caller
  // skipped the cloud pull and the service named one; an empty string is success without an
  // endpoint, not a failure.
  if (code == 200 && reply->Success) {
    if (skipCloudPull && reply->HTTPUpload) return reply->HTTPUpload->Endpoint;
    return std::string();
  }
  // The first text that is not empty wins: Error, then ErrorMessage, then a fixed one. A 200 with
  // Success false ends up here too.
  if (!reply->Error.empty()) return Error(reply->Error);
  if (!reply->ErrorMessage.empty()) return Error(reply->ErrorMessage);
  return Error("cloud upload failed");
}

// ---- tracker ----

Status ServerRequests::AddExtraIp(const std::string& infoHash, const std::string& ip, int port,
                                  const std::string& type, const std::string& peerId, int64_t left) {
  if (infoHash.empty()) return Error("Info hash is empty");
  std::string url = trackerBase() + "/extra_ip?" +
                    EncodeQuery({{"info_hash", infoHash},
                                 {"ip", ip},
                                 {"left", std::to_string(left)},
                                 {"peer_id", peerId},
                                 {"port", std::to_string(port)},
                                 {"type", type}});
  Log.Debugf("{}", url);
  auto stream = http_.Open(Context::Background(), PlainGet(url));
  if (!stream.ok()) {
    Log.Errorf("Could not add extra ip: {}", stream.error().Text());
    return stream.error();
  }
  int code = (*stream)->StatusCode();
  std::string status = (*stream)->Status();
  Log.Debugf("{}", status);
  auto body = (*stream)->ReadAll();
  if (!body.ok()) {
    Log.Errorf("Could not read response body: {}", body.error().Text());
    return body.error();
  }
  // The status alone decides; the body is read for the log and not decoded.
  if (code != 200) {
    Log.Errorf("Could not add extra ip: {}, {}", status, utils::RedactBody(*body));
    return Error("Could not add extra ip: " + status);
  }
  Log.Debugf("{}", utils::RedactBody(*body));
  return Ok();
}

std::optional<messages::PeersInfoResponse> ServerRequests::GetPeersInfo(const std::string& infoHash,
                                                                        const std::string& ownPeerId) {
  // No value means the peers could not be learned; a value with an empty Peers list means that
  // nobody was left after filtering. Each failure is logged here, as the caller gets no reason.
  std::string url = trackerBase() + "/get_peers?" + EncodeQuery({{"info_hash", infoHash}});
  Log.Debugf("{}", url);
  auto stream = http_.Open(Context::Background(), PlainGet(url));
  if (!stream.ok()) {
    Log.Errorf("Could not get peer ids: {}", stream.error().Text());
    return std::nullopt;
  }
  auto body = (*stream)->ReadAll();
  if (!body.ok()) {
    Log.Errorf("Could not read response body: {}", body.error().Text());
    return std::nullopt;
  }
  // The tracker answers bencode whatever its status says.
  auto peers = messages::PeerInfosFromBencode(*body);
  if (!peers.ok()) {
    Log.Errorf("Could not get peer ids: {}", peers.error().Text());
    return std::nullopt;
  }
  // With own id cloud-1, the peers cloud-1, cloud-2 and abc shrink to abc: the first is this peer
  // itself, the second another cloud peer. With own id abc the same list keeps cloud-1 and
  // cloud-2.
  bool selfIsCloud = HasCloudPrefix(ownPeerId);
  messages::PeersInfoResponse out;
  out.Success = true;
  for (auto& p : *peers) {
    if (p.PeerId == ownPeerId) continue;
    // A cloud peer has every other cloud peer's data already.
    if (selfIsCloud && HasCloudPrefix(p.PeerId)) {
      Log.Debugf("Skipping cloud peer: {}", p.PeerId);
      continue;
    }
    out.Peers.push_back(std::move(p));
  }
  out.FetchTime = std::chrono::system_clock::now();
  return out;
}

}  // namespace brindlemo::client
