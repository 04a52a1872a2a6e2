/*
 * Implements the share operations of the local API on top of RoutesHost. Install hangs them on the
 * server's route table; an operation decodes its request, finds or creates a share through the
 * host and writes a JSON answer, or returns an error for the wrapper to write. Work that should
 * not delay an answer is handed to Go, whose threads are joined at the latest by the destructor.
 * Preparation progress travels through the shared registry, which create-transfer fills and
 * prepare-progress reads. FileStatus and Status both build their share descriptions in
 * DescribeShare.
 */
#include "client/localapi/routes_local_api.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "client/localapi/browser_interaction.h"
#include "messages/success_response.h"
#include "utils/environment.h"
#include "utils/misc.h"
#include "utils/text.h"
#include "utils/writer.h"
#include "utils_web/json_routines.h"

namespace brindlemo::client::localapi {

namespace {

// A share link as it may appear in a log line: without the key fragment.
std::string LoggableShareUrl(const std::string& shareUrl) { return shareUrl.substr(0, shareUrl.find('#')); }

// The plain answers written from a text-keyed map: keys in byte order.
Status WriteRefusal(utils_web::ResponseWriter& w, const std::string& message) {
  // Returns the result of the write, so the wrapper sees no error and the refusal goes out as an
  // ordinary JSON answer with success false.
  Json j = Json::object();
  j["error_message"] = message;
  j["success"] = false;
  return utils_web::WriteJsonResponse(w, j);
}

// Per-peer lines get a logger of their own, at Info level on standard error, independent of the
// log entry passed to the constructor.
utils::Entry DefaultPeerLog() {
  auto logger = std::make_shared<utils::Logger>(utils::Level::Info);
  logger->SetOutput(utils::StderrWriter());
  return utils::Entry(logger);
}

// The engine's per-peer statistics in a literal form for the per-peer log
// line. The peer's cloud token is a secret and is left out.
std::string PeerStatsLiteral(const torrentclient::PeerInfo& p) {
  // Counts the pieces the peer has; 3 set bits out of 8 are printed as "Pieces:3/8".
  size_t have = static_cast<size_t>(std::count(p.pieces.begin(), p.pieces.end(), true));
  return "torrentclient.PeerInfo{PeerId:" + Quote(p.peer_id) + ", Transport:" + Quote(p.transport) +
         ", Ip:" + Quote(p.ip) + ", Port:" + std::to_string(p.port) + ", Incoming:" + BoolText(p.incoming) +
         ", Source:" + Quote(p.source) + ", Pieces:" + std::to_string(have) + "/" + std::to_string(p.pieces.size()) +
         ", PayloadDownloaded:" + std::to_string(p.payload_downloaded) +
         ", PayloadUploaded:" + std::to_string(p.payload_uploaded) +
         ", DownloadRate:" + std::to_string(p.download_rate) + ", UploadRate:" + std::to_string(p.upload_rate) + "}";
}

std::string RemoteAddress(const torrentclient::PeerInfo& p) {
  // A colon inside the address marks IPv6, which needs brackets to set the port apart: "::1" with
  // port 80 becomes "[::1]:80".
  const bool v6 = p.ip.find(':') != std::string::npos;
  return (v6 ? "[" + p.ip + "]" : p.ip) + ":" + std::to_string(p.port);
}

}  // namespace

// The parent folder of a slash path, or "." when there is no slash. The last slash is kept for the
// clean-up, so "/b" yields the root and not an empty string.
std::string SlashDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return utils::CleanSlashPath(path.substr(0, slash + 1));
}

// The host, the registry and the mutex are held by reference and used from background tasks too,
// so they must outlive this object.
LocalApiRoutes::LocalApiRoutes(RoutesHost& host, prepareProgressRegistry& registry, std::mutex& registerFileMu,
                               utils::Entry log)
    : host_(host),
      registry_(registry),
      registerFileMu_(registerFileMu),
      Log(std::move(log)),
      peerLog_(DefaultPeerLog()),
      PeerSpeedSampler_(NewPeerSpeedSampler()) {}

// Background tasks use this object, the host and the registry, so they must have ended before the
// members go.
LocalApiRoutes::~LocalApiRoutes() { WaitForTasks(); }

// The installed handlers capture `this`, so the object has to stay alive as long as the server may
// call them. A path the server already knows gets its operation replaced.
void LocalApiRoutes::Install(BrowserInteraction& server) {
  using Op = brindlemo::Status (LocalApiRoutes::*)(utils_web::ResponseWriter&, const Request&);
  const std::pair<const char*, Op> routes[] = {
      {"/create-transfer", &LocalApiRoutes::CreateTransfer},
      {"/prepare-progress", &LocalApiRoutes::PrepareProgress},
      {"/register-file", &LocalApiRoutes::RegisterFile},
      {"/stop-share", &LocalApiRoutes::StopShare},
      {"/file-status", &LocalApiRoutes::FileStatus},
      {"/status", &LocalApiRoutes::Status},
      {"/open-file", &LocalApiRoutes::OpenFile},
      {"/open-directory", &LocalApiRoutes::OpenDirectory},
      {"/browseFiles", &LocalApiRoutes::BrowseFiles},
      {"/set-tracker-params", &LocalApiRoutes::SetTrackerParams},
  };
  for (const auto& [path, op] : routes) {
    server.SetRoute(path, [this, op](utils_web::ResponseWriter& w, const Request& r) { return (this->*op)(w, r); });
  }
}

// ---- Background tasks ----

void LocalApiRoutes::Go(std::function<void()> body) {
  // Shared between the thread and its Task entry, because entries move when the vector grows or is
  // reaped and the thread needs a flag that stays put.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Collecting finished threads on each call keeps the list from growing for the life of the
  // process.
  reapLocked();
  tasks_.push_back(Task{std::thread([body = std::move(body), done] {
                          body();
                          done->store(true);
                        }),
                        done});
}

// Requires `tasksMu_`. Only threads that have set their flag are joined, so the join takes hardly
// any time under the lock.
void LocalApiRoutes::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void LocalApiRoutes::WaitForTasks() {
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasksMu_);
      // The tasks are taken out under the lock but joined without it, so a running task can still
      // call Go. The loop repeats until no new ones have appeared.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.thread.join();
  }
}

// ---- create-transfer and prepare-progress ----

Status LocalApiRoutes::CreateTransfer(utils_web::ResponseWriter& w, const Request& r) {
  messages::FileRequest req;
  BR_TRY(utils_web::StructFromRequest(r.Body, req));
  const bool encrypt = !req.NoEncryption;

  // The two-step way needs a progress id as well, since the id is the caller's means of learning
  // the outcome. With Async alone the request takes the blocking way below.
  if (req.Async && !req.ProgressId.empty()) {
    const std::string id = req.ProgressId;
    // Entered before StartShare, so that a poll arriving meanwhile already finds the id.
    registry_.set(id, messages::PrepareProgress{"Preparing share", 0, 0});
    auto pending = host_.StartShare(req.File, req.CloudUploadToken, encrypt,
                                    [this, id](const messages::PrepareProgress& p) { registry_.set(id, p); });
    if (!pending.ok()) {
      // The caller receives this error directly, so no progress entry is left behind.
      registry_.clear(id);
      return pending.error();
    }
    // Turned into a shared_ptr because the task's lambda is stored in a std::function, which must
    // be copyable.
    std::shared_ptr<PendingTransfer> share(std::move(*pending));
    messages::CreateTransferResponse answer;
    answer.Success = true;
    answer.Env = host_.EnvName();
    share->Share()->ReadFields([&answer](const ShareFields& f) {
      answer.ShareUrl = f.ShareUrl;
      answer.UploaderToken = f.UploaderToken;
      answer.KeyFragment = f.KeyFragment;
    });
    // Marks the answer as preliminary: the share exists on the service but its torrent is still to
    // be built. The background task gets its own copy, and clears the mark on success.
    answer.Accepted = true;
    Go([this, id, share, answer] { finishPendingShare(id, share, answer); });
    return utils_web::WriteJsonResponse(w, answer);
  }

  RouteProgressFunc progress;
  if (!req.ProgressId.empty()) {
    progress = [this, id = req.ProgressId](const messages::PrepareProgress& p) { registry_.set(id, p); };
  }
  // The entry follows this request only; it goes when the request ends.
  struct ClearOnExit {
    prepareProgressRegistry& registry;
    std::string id;
    // A destructor, so the entry also goes on the error return and when ShareFile throws. An empty
    // id means nothing was entered.
    ~ClearOnExit() {
      if (!id.empty()) registry.clear(id);
    }
  } clearOnExit{registry_, req.ProgressId};

  // Blocks until the share is seeded and registered, so this answer is final and leaves Accepted
  // untouched.
  auto shared = host_.ShareFile(req.File, req.CloudUploadToken, encrypt, progress);
  if (!shared.ok()) return shared.error();
  messages::CreateTransferResponse answer;
  answer.Success = true;
  answer.Env = host_.EnvName();
  (*shared)->ReadFields([&answer](const ShareFields& f) {
    answer.ShareUrl = f.ShareUrl;
    answer.UploaderToken = f.UploaderToken;
    answer.KeyFragment = f.KeyFragment;
  });
  return utils_web::WriteJsonResponse(w, answer);
}

// The second half of an asynchronous create-transfer, run on a Go thread. Each way out calls the
// registry's finish, as the request was answered long ago and the entry is the only channel for
// the result.
void LocalApiRoutes::finishPendingShare(const std::string& progressId, std::shared_ptr<PendingTransfer> pending,
                                        messages::CreateTransferResponse answer) {
  const std::string shareUrl = answer.ShareUrl;
  std::optional<Error> failure;
  try {
    if (auto st = pending->Finish(); !st.ok()) failure = st.error();
  } catch (const std::exception& e) {
    // Exceptions are caught here because one that left the thread's function would end the
    // process.
    Log.Errorf("async create-transfer for {} panicked: {}", shareUrl, e.what());
    registry_.finish(progressId, std::nullopt, std::string("preparing the share failed: ") + e.what());
    return;
  } catch (...) {
    Log.Errorf("async create-transfer for {} panicked: {}", shareUrl, "unknown exception");
    registry_.finish(progressId, std::nullopt, "preparing the share failed: unknown exception");
    return;
  }
  if (failure) {
    Log.Errorf("async create-transfer for {} failed: {}", shareUrl, failure->Text());
    registry_.finish(progressId, std::nullopt, failure->Text());
    return;
  }
  // The stored result is the first answer with the preliminary mark removed; the links and tokens
  // are the same.
  answer.Accepted = false;
  registry_.finish(progressId, answer, "");
}

Status LocalApiRoutes::PrepareProgress(utils_web::ResponseWriter& w, const Request& r) {
  return ServePrepareProgress(w, r.QueryValue("id"), registry_);
}

// ---- register-file, stop-share, set-tracker-params ----

Status LocalApiRoutes::RegisterFile(utils_web::ResponseWriter& w, const Request& r) {
  messages::ShareUrlRequest req;
  BR_TRY(utils_web::StructFromRequest(r.Body, req));
  if (req.ShareUrl.empty()) return Error("no share url given");
  // Held from the look-up to the registration, so two simultaneous requests for one share cannot
  // both find it absent and register it twice.
  std::lock_guard lock(registerFileMu_);

  auto writeAnswer = [&w] {
    Json j = Json::object();
    j["is_uploader"] = false;
    j["success"] = true;
    return utils_web::WriteJsonResponse(w, j);
  };

  auto fetched = host_.FetchShareFromServer(req.ShareUrl);
  if (!fetched.ok()) return fetched.error();
  std::shared_ptr<ShareInfo> share = *fetched;
  // Looked up by the fetched record's own URL, since the request may name the share by its id or
  // by a full link. A share already registered gets the same success answer and stays unchanged.
  if (host_.GetSharedFile(share->GetShareUrl())) return writeAnswer();

  const std::string logged = LoggableShareUrl(req.ShareUrl);
  // A supplied key outranks the service's flag: the share is then treated as encrypted. An
  // encrypted share without a key is only warned about and is still registered.
  if (!req.KeyFragment.empty()) {
    share->SetKeyFragment(req.KeyFragment);
    if (!share->GetIsEncrypted()) {
      Log.Warnf("share {} has a key fragment but is_encrypted=false; treating as encrypted", logged);
      share->SetIsEncrypted(true);
    }
  } else if (share->GetIsEncrypted()) {
    Log.Warnf("encrypted share {} registered without a key fragment; the saved file will be ciphertext", logged);
  }
  // Must come before RegisterFile, which starts the share.
  BR_TRY(share->SetDownloadDir(host_.GetDownloadDir()));
  auto existing = host_.GetSharedFile(req.ShareUrl);
  // This look-up uses the string from the request, not the record's URL. The call is skipped only
  // if that finds a share that is already complete.
  if (!(existing && existing->IsComplete())) share->InformServerOnComplete();
  BR_TRY(host_.RegisterFile(share));
  return writeAnswer();
}

Status LocalApiRoutes::StopShare(utils_web::ResponseWriter& w, const Request& r) {
  messages::ShareUrlRequest req;
  BR_TRY(utils_web::StructFromRequest(r.Body, req));
  // A missing or unknown share is left to CancelShare to judge; its error goes to the wrapper.
  BR_TRY(host_.CancelShare(req.ShareUrl));
  return utils_web::WriteJsonResponse(w, messages::SuccessResponse{true, "", "", ""});
}

Status LocalApiRoutes::SetTrackerParams(utils_web::ResponseWriter& w, const Request& r) {
  messages::SetTrackerParamsRequest req;
  BR_TRY(utils_web::StructFromRequest(r.Body, req));
  // Both refusals here are JSON answers with success false, whereas RegisterFile returns an error
  // for a missing share URL.
  if (req.InfoHash.empty()) return WriteRefusal(w, "no info_hash given");
  auto share = host_.GetShareByInfoHash(req.InfoHash);
  if (!share) return WriteRefusal(w, "404 - no active share for info_hash " + req.InfoHash);
  share->SetTrackerParams(req.Params, req.Wipe);
  return utils_web::WriteJsonResponse(w, messages::SuccessResponse{true, "", "", ""});
}

// ---- file-status and status ----

messages::FileStatusResponse LocalApiRoutes::DescribeShare(const std::shared_ptr<ShareInfo>& share, bool detailed) {
  // Describes one share for both status routes. `detailed` adds the transfer rates and the
  // connected peers.
  const ShareMeta meta = share->Meta();
  bool cloudActive = false, cloudCompleted = false;
  share->ReadFields([&](const ShareFields& f) {
    cloudActive = f.CloudUploadActive;
    cloudCompleted = f.CloudUploadCompleted;
  });
  const FileWatchFlags watch = host_.FileWatch(*share);

  messages::FileStatusResponse s;
  s.FileFound = true;
  s.FileName = meta.FileName;
  s.FileSize = meta.FileSize;
  s.ShareUrl = meta.ShareUrl;
  s.FileState = share->FileState();
  s.IsUploader = meta.IsUploader();
  s.UploaderToken = meta.UploaderToken;
  // The key is included only for shares uploaded from here; a downloaded share's answer leaves the
  // field at its default.
  if (meta.IsUploader()) s.KeyFragment = share->GetKeyFragment();
  s.IsDirectory = meta.IsDirectory;
  s.NumOfFiles = meta.NumOfFiles;
  s.Created = meta.Created;
  s.IsHashingPieces = share->IsHashingPieces();
  s.UploadFile = false;
  s.AppVersion = messages::kClientVersion;
  s.MagnetLink = meta.MagnetLink;
  s.TorrentState = share->State();
  if (auto failure = share->Failure()) s.ErrorMessage = failure->Text();
  s.Modification = watch.HasModification;
  s.IsMissing = watch.IsMissing;
  s.IsModified = watch.IsModified;
  s.CloudUploadActive = cloudActive;
  s.CloudUploadCompleted = cloudCompleted;
  s.ParentDir = SlashDir(meta.FilePath);
  s.InfoHash = meta.InfoHash;
  s.DownloadComplete = share->IsComplete();
  s.Progress = share->ProgressPercentage();
  // The list of all shares stops here, which spares it a peer query and the per-peer log lines for
  // every share.
  if (!detailed) return s;

  s.NumOfDownloads = meta.NumberOfDownloads;
  auto [up, down] = share->UpAndDownloadSpeed();
  s.UploadRate = up;
  s.DownloadRate = down;

  auto torrent = share->GetTorrent();
  const bool hasInfo = torrent && torrent->GotInfo().HasFired();
  // Never below 1, as it is the divisor of each peer's percentage; the piece count is read only
  // once the torrent's info is known.
  const int pieceCount = hasInfo ? std::max(torrent->NumPieces(), 1) : 1;
  std::vector<torrentclient::PeerInfo> conns;
  PeerSpeeds upSpeeds;
  if (torrent) {
    conns = torrent->Peers();
    upSpeeds = PeerSpeedSampler_->MeasureUploadSpeeds(conns, torrent->GetWebRtcPeerConnStats());
  }
  std::map<std::string, messages::PeerResponse> peers;
  int64_t downloadSum = 0;
  bool seeder = false;
  for (const auto& c : conns) {
    const std::string addr = RemoteAddress(c);
    peerLog_.Infof("peer {} stats: {}", addr, PeerStatsLiteral(c));
    peerLog_.Infof("Peer Pieces for {}: {}", c.peer_id, utils::PrintBitmapRanges(c.pieces));
    const auto have = static_cast<double>(std::count(c.pieces.begin(), c.pieces.end(), true));
    // A percentage rounded to two decimals: 1 piece of 3 gives round(3333.33) / 100 = 33.33.
    const double p = std::round(10000.0 * have / pieceCount) / 100.0;
    messages::PeerResponse pr;
    pr.PeerId = c.peer_id;
    pr.ConnectedSince = 0;
    pr.Active = true;
    pr.ProgressPercentage = p;
    pr.EstimatedProgressPercentage = p;
    auto speed = upSpeeds.find(c.peer_id);
    // A peer for which the sampler returned no speed is reported with 0.
    pr.UploadBps = speed == upSpeeds.end() ? 0 : speed->second;
    pr.Ip = addr;
    // Keyed by peer id, so a second connection of the same peer replaces the first and the peer
    // count is one of distinct ids. The download sum below still adds up both connections.
    peers[c.peer_id] = pr;
    downloadSum += c.download_rate;
    // One peer with all the pieces is enough; both seeder fields are set from this flag and so
    // describe this moment only.
    if (p >= 100) seeder = true;
  }
  s.NumberOfPeers = static_cast<int64_t>(peers.size());
  s.Peers = std::move(peers);
  s.PeerConnections = std::map<std::string, Json>{};
  // With 1000 bytes missing and a summed rate of 250 this gives 4; -1 stands for no estimate. A
  // sum above 0 implies there were peers and therefore a torrent, so the pointer is not null here.
  s.RemainingSeconds = downloadSum > 0 ? torrent->BytesMissing() / downloadSum : -1;
  s.HadAtLeastOneSeeder = seeder;
  s.SeederOnline = seeder;
  // rfind at position 0 is a prefix test. `hasInfo` comes before the piece counts because it also
  // guarantees a torrent.
  s.CloudUploadFinished = host_.PeerId().rfind("cloud", 0) == 0 && hasInfo &&
                          torrent->NumCompletedPieces() == torrent->NumPieces();
  return s;
}

Status LocalApiRoutes::FileStatus(utils_web::ResponseWriter& w, const Request& r) {
  const std::string shareUrl = r.QueryValue("share_url");
  if (shareUrl.empty()) return WriteRefusal(w, "No share url given");
  auto share = host_.GetSharedFile(shareUrl);
  if (!share) {
    // An unknown share is a regular answer: the fields are filled both at the top level and in the
    // nested status, and the "404" appears only in the message text.
    messages::FileStatusResponseWithSuccess res;
    res.Success = false;
    res.FileFound = false;
    res.FileState = "DOWNLOADED_FILE_ACTIVE";
    res.FileStatus.FileFound = false;
    res.FileStatus.ShareUrl = shareUrl;
    res.FileStatus.FileState = "DOWNLOADED_FILE_ACTIVE";
    res.ErrorMessage = "404 - Could not find file for given share url (" + shareUrl + ")";
    return utils_web::WriteJsonResponse(w, res);
  }
  // The answer does not wait for the service; what the refreshes learn
  // shows in later answers. Each refresh is bounded by the service
  // client's time-outs and throttled by the share itself.
  Go([share] { share->UpdateFromServer(); });
  // The lambdas copy the shared_ptr, so the record survives until the refresh ends even if the
  // share is cancelled meanwhile.
  Go([share] { share->UpdatePeersInfo(); });
  Go([share] { share->UpdateTorrentInfoFromServer(); });

  messages::FileStatusResponseWithSuccess res;
  res.Success = true;
  res.FileFound = true;
  res.FileStatus = DescribeShare(share, true);
  res.FileState = res.FileStatus.FileState;
  return utils_web::WriteJsonResponse(w, res);
}

brindlemo::Status LocalApiRoutes::Status(utils_web::ResponseWriter& w, const Request&) {
  messages::StatusResponse res;
  res.Success = true;
  res.Installed = true;
  auto shares = host_.GetAllSharedFiles();
  // With no shares, Files is left unset instead of being given an empty list.
  if (!shares.empty()) {
    std::vector<messages::FileStatusResponse> files;
    files.reserve(shares.size());
    for (const auto& share : shares) files.push_back(DescribeShare(share, false));
    // Sorted by file name in byte order; being stable, it keeps shares of the same name in the
    // order the registry returned them.
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.FileName < b.FileName; });
    res.Files = std::move(files);
  }
  res.Version = messages::kClientVersion;
  res.PeerId = host_.PeerId();
  res.Environment = host_.EnvName();
  return utils_web::WriteJsonResponse(w, res);
}

// ---- open-file, open-directory, browseFiles ----

Result<std::shared_ptr<ShareInfo>> LocalApiRoutes::GetShareFromRequest(const Request& r) {
  // GET names the share in the query, POST in a JSON body. Any other method leaves this empty and
  // ends in the "no share url" error.
  std::string shareUrl;
  if (r.Method == "GET") {
    shareUrl = r.QueryValue("share_url");
  } else if (r.Method == "POST") {
    messages::ShareUrlRequest req;
    BR_TRY(utils_web::StructFromRequest(r.Body, req));
    shareUrl = req.ShareUrl;
  }
  if (shareUrl.empty()) return Error("no share url given");
  auto share = host_.GetSharedFile(shareUrl);
  if (!share) return Error("Could not find share for given share url: " + shareUrl);
  return share;
}

Status LocalApiRoutes::OpenFile(utils_web::ResponseWriter&, const Request& r) {
  auto share = GetShareFromRequest(r);
  if (!share.ok()) return share.error();
  // The path comes from the registered share; the request only selects which one.
  return host_.OpenInDefaultApp((*share)->GetFilePath());
}

Status LocalApiRoutes::OpenDirectory(utils_web::ResponseWriter&, const Request& r) {
  auto share = GetShareFromRequest(r);
  if (!share.ok()) return share.error();
  // Opens the containing folder, also when the share is itself a directory: "/d/x" opens "/d".
  return host_.OpenInDefaultApp(SlashDir((*share)->GetFilePath()));
}

Status LocalApiRoutes::BrowseFiles(utils_web::ResponseWriter& w, const Request& r) {
  std::string folder = r.QueryValue("path");
  // Without a path the listing starts at the home folder.
  if (folder.empty()) folder = host_.HomeDir();
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder (not following links)
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // A read error ends the listing; what was read is still answered.
  for (; !ec && it != end; it.increment(ec)) {
    // Separate from the loop's error code, so an entry whose type cannot be read is listed as a
    // file instead of ending the listing.
    std::error_code typeEc;
    const bool isDir = it->symlink_status(typeEc).type() == std::filesystem::file_type::directory;
    entries.emplace_back(it->path().filename().string(), isDir);
  }
  // Orders by name in byte order, so "B" precedes "a" and folders stand among the files.
  std::sort(entries.begin(), entries.end());
  messages::FileBrowserDirectoryResponse res;
  res.Success = true;
  res.Env = host_.EnvName();
  res.Path = folder;
  if (!entries.empty()) {
    std::vector<messages::FileBrowserEntry> files;
    for (const auto& [name, isDir] : entries) {
      files.push_back({name, isDir ? "folder" : "file", name, utils::CleanSlashPath(folder + "/" + name)});
    }
    res.Files = std::move(files);
  }
  return utils_web::WriteJsonResponse(w, res);
}

}  // namespace brindlemo::client::localapi
