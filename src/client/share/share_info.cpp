/*
 * Holds a share's metadata behind locked accessors, converts the record to and from JSON, and
 * reads and writes share times as text. Metadata sits in one fields_ struct under metaMu; single
 * getters copy one field, while ReadFields, EditFields, Meta and the JSON calls treat many fields
 * as one unit. Tracker parameters, the saved bytes-left count, the torrent and the cloud state
 * have separate locks, so some of them can be read while metaMu is held. ToJsonLocked and FromJson
 * must agree on key names, because a stored record is rebuilt from that text.
 */
#include "client/share/share_info.h"
#include "utils/tasks.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "cryptostorage/download_path.h"
#include "messages/service_info.h"
#include "messages/service_peers.h"
#include "messages/service_share.h"
#include "utils/environment.h"
#include "utils/json.h"
#include "utils/text.h"

namespace brindlemo::client {

namespace {

// Unix seconds of 0001-01-01T00:00:00Z, the unset share time.
constexpr int64_t kZeroTimeUnix = -62135596800;

// The range a SystemTime (nanoseconds since 1970 in 64 bits) can hold, with
// a margin.
constexpr int64_t kMaxUnixSeconds = 9'000'000'000;

// Reads exactly `n` decimal digits starting at `pos`, with no sign or space accepted. `out` is
// written only on success. There is no overflow check; the callers ask for two or four digits.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Status ValidateShareFileName(const std::string& name) {
  if (name.empty()) return Error("invalid file name: empty");
  if (name == "." || name == "..") {
    return Error(fmt::format("invalid file name {}: not a file or folder name", Quote(name)));
  }
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return Error(fmt::format("invalid file name {}: must be one path element without \"/\", \"\\\" or NUL",
                             Quote(name)));
  }
  return Ok();
}

std::string FormatShareTime(const ShareTime& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(*t);
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch falls on 1969-12-31 with 23:59:59 left over.
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  hh_mm_ss<nanoseconds> tod(ns - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto frac = tod.subseconds().count();
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros of the fraction before the trailing ones are
    // cut: 50,000,000 ns becomes "050000000" and then ".05".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

// Reads the fixed-width date and time by position, then an optional fraction, then a mandatory
// zone. Text left over after the zone is an error.
Result<ShareTime> ParseShareTime(std::string_view s) {
  auto bad = [&]() { return Error(fmt::format("cannot parse {} as an RFC 3339 date-time", Quote(s))); };
  int year, month, day, hour, minute, second;
  // The length test comes first so that the fixed positions below are in range; 20 characters is
  // the shortest form, ending in "Z".
  if (s.size() < 20 || !ParseDigits(s, 0, 4, year) || s[4] != '-' || !ParseDigits(s, 5, 2, month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, minute) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000 ns. After nine digits
      // the scale is 0, so further digits are accepted but dropped.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point with no digit after it is refused.
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month does not have, such as 30 February. Second 60 is let through for
  // leap seconds and counts as the first second of the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  // Local time minus its offset gives UTC: 1970-01-02T00:00:00+01:00 is 1 * 86400 - 3600 = 82800.
  int64_t unix = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  // Must come before the range check, which would refuse the year 1 and so make the text written
  // for an unset time unreadable.
  if (unix == kZeroTimeUnix && nanos == 0) return ShareTime{};
  if (unix > kMaxUnixSeconds || unix < -kMaxUnixSeconds) {
    return Error(fmt::format("date-time {} is out of the supported range", Quote(s)));
  }
  return ShareTime{SystemTime(duration_cast<SystemTime::duration>(seconds(unix) + nanoseconds(nanos)))};
}

std::shared_ptr<ShareInfo> NewShareInfoFromResponse(const messages::ShareInfoResponse& r, ShareEnv env) {
  // Read before `env` is moved into New; afterwards its clock pointer can no longer be relied on.
  const SystemTime now = env.clock->Now();
  auto share = ShareInfo::New(std::move(env));
  share->EditFields([&](ShareFields& f) {
    f.MagnetLink = r.MagnetLink;
    f.InfoHash = r.InfoHash;
    f.FileName = r.FileName;
    f.FileSize = r.FileSize;
    f.ShareUrl = r.ShareUrl;
    f.IsDirectory = r.IsDirectory;
    f.IsEncrypted = r.IsEncrypted;
    f.NumOfFiles = r.NumOfFiles;
    f.Created = r.Created;
    f.UploaderToken = r.UploaderToken;
    f.CloudUploadActive = r.CloudUploadActive;
    f.ServerTrackers = r.Trackers;
    f.CloudState = r.CloudState;
    // Any value but absent, null or false counts as complete.
    f.CloudUploadCompleted = r.CloudUploadCompletedSet();
    // Without an HTTP download in the response the URL stays empty. The JSON form does not carry
    // it either, so a record rebuilt from JSON lacks it.
    if (r.HTTPDownload) f.HTTPDownloadURL = r.HTTPDownload->URL;
    f.LastRefreshFromServer = now;
  });
  return share;
}

std::shared_ptr<ShareInfo> ShareInfo::New(ShareEnv env) {
  // make_shared needs a public constructor; the private tag type keeps other code from naming its
  // argument, so records are made here and shared_from_this works.
  return std::make_shared<ShareInfo>(PrivateTag{}, std::move(env));
}

// Log_ copies from the member because the parameter has been moved from by then. This relies on
// env_ being declared before Log_.
ShareInfo::ShareInfo(PrivateTag, ShareEnv env) : env_(std::move(env)), Log_(env_.Log) {}

ShareInfo::~ShareInfo() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    // The threads are taken out under the lock but joined after it is released, so a task that
    // needs tasksMu_ can still finish.
    tasks.swap(tasks_);
  }
  JoinAll(tasks);
}

utils::Entry ShareInfo::Log() const {
  std::lock_guard lock(logMu_);
  return Log_;
}

// One read lock covers the whole copy, so the values belong to the same moment. The initializers
// are positional: their order must follow the member order of ShareMeta.
ShareMeta ShareInfo::Meta() const {
  std::shared_lock lock(metaMu);
  const auto& f = fields_;
  return ShareMeta{f.MagnetLink, f.InfoHash,   f.FileName,      f.FileSize,   f.ShareUrl,
                   f.FilePath,   f.IsDirectory, f.IsEncrypted,  f.NumOfFiles, f.Created,
                   f.UploaderToken, f.NumberOfDownloads, f.LastModified, f.CreatedPath};
}

// Getters return a copy taken under the shared lock, so the caller's value stays valid when the
// field changes later.
#define BR_META_GET(Type, Name, Field)  \
  Type ShareInfo::Name() const {        \
    std::shared_lock lock(metaMu);      \
    return fields_.Field;               \
  }
// With a `const std::string&` type the move falls back to a copy; with a by-value type it really
// moves.
#define BR_META_SET(Type, Name, Field)  \
  void ShareInfo::Name(Type v) {        \
    std::unique_lock lock(metaMu);      \
    fields_.Field = std::move(v);       \
  }

// BaseNonce and Piece0Slot get no setter in this list because SetBaseNonceAndSlot writes them as a
// pair.
BR_META_GET(std::string, GetShareUrl, ShareUrl)
BR_META_GET(std::string, GetMagnetLink, MagnetLink)
BR_META_GET(std::string, GetFileName, FileName)
BR_META_GET(std::string, GetFilePath, FilePath)
BR_META_GET(std::string, GetUploaderToken, UploaderToken)
BR_META_GET(bool, GetIsEncrypted, IsEncrypted)
BR_META_SET(bool, SetIsEncrypted, IsEncrypted)
BR_META_GET(std::string, GetInfoHash, InfoHash)
BR_META_SET(const std::string&, SetInfoHash, InfoHash)
BR_META_GET(std::string, GetMetaInfoBencoded, MetaInfoBencoded)
BR_META_SET(std::string, SetMetaInfoBencoded, MetaInfoBencoded)
BR_META_GET(std::shared_ptr<const messages::PeersInfoResponse>, GetLatestPeerInfo, LatestPeerInfo)
BR_META_SET(std::shared_ptr<const messages::PeersInfoResponse>, SetLatestPeerInfo, LatestPeerInfo)
BR_META_GET(ShareTime, GetLastModified, LastModified)
BR_META_SET(ShareTime, SetLastModified, LastModified)
BR_META_GET(std::string, GetKeyFragment, KeyFragment)
BR_META_SET(const std::string&, SetKeyFragment, KeyFragment)
BR_META_GET(std::string, GetBaseNonce, BaseNonce)
BR_META_GET(std::string, GetPiece0Slot, Piece0Slot)
BR_META_GET(std::string, GetManifest, Manifest)
BR_META_SET(const std::string&, SetManifest, Manifest)
BR_META_GET(std::string, GetHTTPUploadEndpoint, HTTPUploadEndpoint)
BR_META_SET(const std::string&, SetHTTPUploadEndpoint, HTTPUploadEndpoint)
BR_META_GET(std::string, GetHTTPDownloadURL, HTTPDownloadURL)

#undef BR_META_GET
#undef BR_META_SET

bool ShareInfo::SetMagnetLinkIfEmpty(const std::string& link) {
  // The test and the store share one exclusive lock, so of two callers racing to set a link only
  // the first stores it.
  std::unique_lock lock(metaMu);
  if (!fields_.MagnetLink.empty()) return false;
  fields_.MagnetLink = link;
  return true;
}

Status ShareInfo::SetDownloadDir(const std::string& folder) {
  std::unique_lock lock(metaMu);
  // Checked before any path is built, since the name becomes the last element of the path.
  if (auto st = ValidateShareFileName(fields_.FileName); !st) {
    return Wrap("setting the download folder of share " + fields_.ShareUrl, st.error());
  }
  if (folder.empty()) {
    // CreatedPath is left alone here, because no free name was picked.
    fields_.FilePath = utils::CleanSlashPath(fields_.FileName);
    return Ok();
  }
  const std::string dir = utils::CleanSlashPath(folder);
  const std::string current = utils::CleanSlashPath(fields_.FilePath);
  const auto slash = current.rfind('/');
  // Compares only the direct parent of the current path: with `dir` "/dl", a path "/dl/a (1).bin"
  // is kept instead of being given another free name. The minimum of 1 keeps the slash for a path
  // in the root, so "/a.bin" has the parent "/" and not an empty one.
  if (!fields_.FilePath.empty() && slash != std::string::npos && current.substr(0, std::max<size_t>(slash, 1)) == dir) {
    return Ok();  // chosen before (a restart): the same place again
  }
  // Never into a file or folder of the same name that is already there.
  auto picked = cryptostorage::PickFreeDownloadPath(dir, fields_.FileName);
  if (!picked.ok()) return Wrap("setting the download folder of share " + fields_.ShareUrl, picked.error());
  fields_.FilePath = utils::CleanSlashPath(*picked);
  // Recorded only after a successful pick, because cleanup may delete what this path names.
  fields_.CreatedPath = fields_.FilePath;
  return Ok();
}

void ShareInfo::setPublishedIdentity(const std::string& shareUrl, const std::string& uploaderToken) {
  // Both values change in one critical section, so Meta never shows the new URL with the old
  // token.
  std::unique_lock lock(metaMu);
  fields_.ShareUrl = shareUrl;
  fields_.UploaderToken = uploaderToken;
}

void ShareInfo::SetBaseNonceAndSlot(const std::string& baseNonce, const std::string& piece0Slot) {
  std::unique_lock lock(metaMu);
  fields_.BaseNonce = baseNonce;
  fields_.Piece0Slot = piece0Slot;
}

// The count has a lock apart from metaMu, which lets ShareInfoToDBModel call this from inside
// ReadFields.
std::optional<int64_t> ShareInfo::DBLeft() const {
  std::lock_guard lock(dbLeftMu);
  return dbLeft;
}

void ShareInfo::SetDBLeft(std::optional<int64_t> left) {
  std::lock_guard lock(dbLeftMu);
  dbLeft = left;
}

std::shared_ptr<torrentclient::Torrent> ShareInfo::GetTorrent() const {
  std::shared_lock lock(torrentMu);
  // The returned shared_ptr keeps the torrent object alive for the caller even if the record lets
  // go of it meanwhile.
  return liveTorrent;
}

void ShareInfo::ReadFields(const std::function<void(const ShareFields&)>& f) const {
  // The lock is held for the whole callback, and the reference is valid only during it. A long
  // callback holds up every writer of the metadata.
  std::shared_lock lock(metaMu);
  f(fields_);
}

void ShareInfo::EditFields(const std::function<void(ShareFields&)>& f) {
  std::unique_lock lock(metaMu);
  f(fields_);
}

std::optional<TrackerParamsMap> ShareInfo::GetTrackerParams() const {
  std::lock_guard lock(trackerParamsMu);
  return TrackerParams;
}

std::string ShareInfo::GetCloudUploadToken() const {
  std::lock_guard lock(cloudUploadTokenMu_);
  // This token is not part of the JSON form, so a new record filled by FromJson has an empty one.
  return cloudUploadToken;
}

void ShareInfo::SetCloudUploadToken(const std::string& token) {
  std::lock_guard lock(cloudUploadTokenMu_);
  cloudUploadToken = token;
}

void ShareInfo::WithCloudDial(const std::function<void(std::map<std::string, SystemTime>&)>& f) {
  std::lock_guard lock(cloudDialMutex);
  // The callback works on the live map, so a lookup and the insert that depends on it can be one
  // atomic step.
  f(cloudDialStarted);
}

void ShareInfo::WithCloudDiscovery(const std::function<void(bool&, uint64_t&)>& f) {
  std::lock_guard lock(cloudDiscoveryMutex);
  f(cloudDiscoveryLive, cloudDiscoveryRun);
}

void ShareInfo::WithCloudFetch(const std::function<void(std::shared_ptr<torrentclient::Torrent>&)>& f) {
  std::lock_guard lock(cloudFetchMu);
  f(cloudFetchTorrent);
}

std::string ShareInfo::ToJsonText() const { return JsonDump(ToJson()); }

std::shared_ptr<const messages::TorrentInfoResponse> ShareInfo::GetLatestTorrentInfo() const {
  std::shared_lock lock(metaMu);
  return fields_.LatestTorrentInfo;
}

Json ShareInfo::ToJson() const {
  std::shared_lock lock(metaMu);
  return ToJsonLocked(fields_);
}

// Metainfo, the HTTP download URL and the latest peer and torrent answers are not written. A key
// added here needs a matching read in FromJson, or its value is lost when the record is rebuilt.
Json ShareInfo::ToJsonLocked(const ShareFields& f) const {
  Json j = Json::object();
  JsonPut(j, "magnet_link", f.MagnetLink);
  JsonPut(j, "info_hash", f.InfoHash);
  JsonPut(j, "file_name", f.FileName);
  JsonPut(j, "file_size", f.FileSize);
  JsonPut(j, "share_url", f.ShareUrl);
  JsonPut(j, "is_directory", f.IsDirectory);
  JsonPut(j, "is_encrypted", f.IsEncrypted);
  JsonPut(j, "num_of_files", f.NumOfFiles);
  JsonPut(j, "created", f.Created);
  JsonPut(j, "uploader_token", f.UploaderToken);
  JsonPut(j, "num_of_downloads", f.NumberOfDownloads);
  JsonPut(j, "filepath", f.FilePath);
  JsonPutOmitEmpty(j, "created_path", f.CreatedPath);
  // An unset time is written as the zero instant, not left out, and ParseShareTime turns that text
  // back into the unset time.
  JsonPut(j, "last_refresh", FormatShareTime(f.LastRefreshFromServer));
  JsonPut(j, "last_modified", FormatShareTime(f.LastModified));
  JsonPut(j, "forward_server", f.ForwardServer);
  JsonPut(j, "cloud_upload_active", f.CloudUploadActive);
  JsonPut(j, "cloud_upload_completed", f.CloudUploadCompleted);
  JsonPutOmitEmpty(j, "key_fragment", f.KeyFragment);
  JsonPutOmitEmpty(j, "base_nonce", f.BaseNonce);
  JsonPutOmitEmpty(j, "piece0_slot", f.Piece0Slot);
  JsonPutOmitEmpty(j, "manifest", f.Manifest);
  {
    // Taken while the caller holds metaMu. Code that took the two locks in the opposite order
    // could deadlock with this.
    std::lock_guard lock(trackerParamsMu);
    // Unset and empty parameters both leave the key out, so an empty map comes back as unset in a
    // new record.
    if (TrackerParams && !TrackerParams->empty()) {
      Json params = Json::object();
      for (const auto& [k, v] : *TrackerParams) params[k] = v;  // ascending key order
      j["tracker_params"] = std::move(params);
    }
  }
  JsonPutOmitEmpty(j, "cloud_state", f.CloudState);
  JsonPutOmitEmpty(j, "server_trackers", f.ServerTrackers);
  JsonPutOmitEmpty(j, "http_upload_endpoint", f.HTTPUploadEndpoint);
  return j;
}

Status ShareInfo::FromJson(const Json& j) {
  if (!j.is_object()) return Error("share info: expected a JSON object");
  auto present = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && !it->is_null();
  };
  // Decoded into a copy so that a bad value changes nothing.
  std::unique_lock lock(metaMu);
  ShareFields f = fields_;
  BR_TRY(JsonGet(j, "magnet_link", f.MagnetLink));
  BR_TRY(JsonGet(j, "info_hash", f.InfoHash));
  BR_TRY(JsonGet(j, "file_name", f.FileName));
  BR_TRY(JsonGet(j, "file_size", f.FileSize));
  BR_TRY(JsonGet(j, "share_url", f.ShareUrl));
  BR_TRY(JsonGet(j, "is_directory", f.IsDirectory));
  BR_TRY(JsonGet(j, "is_encrypted", f.IsEncrypted));
  BR_TRY(JsonGet(j, "num_of_files", f.NumOfFiles));
  BR_TRY(JsonGet(j, "created", f.Created));
  BR_TRY(JsonGet(j, "uploader_token", f.UploaderToken));
  BR_TRY(JsonGet(j, "num_of_downloads", f.NumberOfDownloads));
  BR_TRY(JsonGet(j, "filepath", f.FilePath));
  BR_TRY(JsonGet(j, "created_path", f.CreatedPath));
  // The pointers lead into the local copy, so an unreadable time also leaves the record unchanged.
  for (auto [key, field] : {std::pair{"last_refresh", &f.LastRefreshFromServer},
                            std::pair{"last_modified", &f.LastModified}}) {
    // Without this skip a missing key would leave `text` empty, and the parser would refuse it.
    if (!present(key)) continue;
    std::string text;
    BR_TRY(JsonGet(j, key, text));
    auto t = ParseShareTime(text);
    if (!t) return Wrap(std::string("json: cannot read key ") + key, t.error());
    *field = *t;
  }
  BR_TRY(JsonGet(j, "forward_server", f.ForwardServer));
  BR_TRY(JsonGet(j, "cloud_upload_active", f.CloudUploadActive));
  BR_TRY(JsonGet(j, "cloud_upload_completed", f.CloudUploadCompleted));
  BR_TRY(JsonGet(j, "key_fragment", f.KeyFragment));
  BR_TRY(JsonGet(j, "base_nonce", f.BaseNonce));
  BR_TRY(JsonGet(j, "piece0_slot", f.Piece0Slot));
  BR_TRY(JsonGet(j, "manifest", f.Manifest));
  TrackerParamsMap params;
  // Tells a missing key from an empty object: a missing one keeps the current parameters, while
  // `{}` replaces them with an empty map.
  const bool hasParams = present("tracker_params");
  BR_TRY(JsonGet(j, "tracker_params", params));
  BR_TRY(JsonGet(j, "cloud_state", f.CloudState));
  BR_TRY(JsonGet(j, "server_trackers", f.ServerTrackers));
  BR_TRY(JsonGet(j, "http_upload_endpoint", f.HTTPUploadEndpoint));
  // Every step that can refuse the input is done by here, so the changes are applied together.
  fields_ = std::move(f);
  if (hasParams) {
    // Nested inside the exclusive metaMu, so a concurrent ToJson sees both the fields and the
    // parameters from before this call or both from after it.
    std::lock_guard plock(trackerParamsMu);
    TrackerParams = std::move(params);
  }
  return Ok();
}

}  // namespace brindlemo::client
