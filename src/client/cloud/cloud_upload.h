#pragma once
// The cloud HTTP push: a share this client published, whose service answer
// named an HTTP upload endpoint, pushes its pieces straight to the cloud
// store instead of waiting for the cloud's BitTorrent pull. One push task
// per share start: it waits for the share's torrent, asks the store which
// pieces it holds (the endpoint's "progress" sub-path), streams the missing
// ones as one framed POST, retries up to 4 attempts 10, 20 and 40 s apart,
// and when every attempt failed hands the share over to the cloud's
// BitTorrent pull (set_magnet_link with skip_cloud_pull false).
//
// CloudUploader is owned by the application and outlives every share it
// pushes; its destructor ends and joins every push task (they also end when
// their share stops or its torrent closes). ResumeCloudHTTPUpload is safe
// from any thread and returns at once. The free functions are one attempt's
// steps, exposed for tests; they block the calling thread.
//
// The uploader token travels only in the "Authorization" header: no log
// line and no error text of this file carries it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/service/http_client.h"
#include "torrentclient/engine.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/result.h"
#include "utils/sync.h"

namespace brindlemo::client {

class ShareInfo;
class ShareHost;
class ServerRequestsInterface;

// ---- Helpers both cloud transfers use ----

// Up to `cap` bytes of the answer body; the rest is left unread.
Result<std::string> ReadCapped(HttpResponseStream& stream, size_t cap);
// White space removed at both ends.
std::string TrimSpace(std::string_view s);
// An error's text safe for a log line: the secret, when it shows, replaced.
std::string SafeErrorText(const Error& err, const std::string& secret);

// Cancels `ctx` with `cause` once `limit` passed on `clock` without a
// Reset. Reset is cheap (called for every slice of a transfer); one thread
// per timer, ended by Stop or the destructor.
class StallTimer {
 public:
  StallTimer(Clock& clock, Duration limit, std::shared_ptr<Context> ctx, Error cause);
  ~StallTimer();
  StallTimer(const StallTimer&) = delete;
  StallTimer& operator=(const StallTimer&) = delete;
  void Reset();
  void Stop();

 private:
  void run();

  Clock& clock_;
  const Duration limit_;
  std::shared_ptr<Context> ctx_;
  Error cause_;
  std::atomic<int64_t> lastActivity_;  // steady time since epoch, ns
  Notification stop_;
  std::thread thread_;
};

// Attempts per push task.
inline constexpr int kCloudUploadAttempts = 4;
// The store may take no body byte for this long before the attempt fails.
inline constexpr std::chrono::seconds kCloudUploadStallLimit{120};
inline constexpr std::chrono::seconds kCloudUploadProgressTimeout{60};
inline constexpr size_t kCloudUploadProgressAnswerCap = 16 * 1024 * 1024;
inline constexpr size_t kCloudUploadPushAnswerCap = 64 * 1024;
// Largest slice of the body handed to the HTTP client at once.
inline constexpr size_t kCloudUploadSlice = 64 * 1024;

// The wait before attempt k (counted from 0): (5 << k) seconds; 0 for k of
// 64 and above.
std::chrono::seconds cloudUploadBackoff(int k);

// The one HTTP client of the process for pushes: answer headers within
// 600 s of the body's end, connection and TLS handshake within 15 s, no
// overall time-out.
HttpClient NewCloudUploadHttpClient();

// Reads exactly out.size() bytes of one piece, from offset 0, as the
// torrent's storage presents them (an encrypted share's pieces as the
// encrypted storage produces them).
using PieceReader = std::function<Status(torrentclient::Torrent& torrent, int piece, std::span<char> out)>;

// Which pieces the store holds, from its "progress" answer: empty (none)
// or exactly (n + 7) / 8 bytes, most significant bit first; anything else
// is the error "invalid progress bitfield".
Result<std::vector<bool>> DecodeProgressBitfield(std::string_view base64, int numPieces);

// The progress query: GET endpoint/progress?num_pieces=n&share_url=id with
// the bearer token, under a 60 s time-out on `clock`. The store's pieces.
Result<std::vector<bool>> fetchUploadProgress(const std::shared_ptr<Context>& ctx, const HttpClient& http,
                                              const std::string& endpoint, const std::string& shareUrl,
                                              const std::string& token, int numPieces,
                                              Clock& clock = Clock::Real());

// The push body: 4-byte big-endian metainfo length, the metainfo, then per
// missing piece its index, its length and its bytes (big-endian 32-bit
// heads). Produced slice by slice into the HTTP client's buffer, holding
// the metainfo and one piece buffer at most.
class UploadBody {
 public:
  // Checks the framing limits first: a metainfo of 2^32 bytes or more, or a
  // piece that does not fit, is an error and nothing is produced.
  static Result<std::unique_ptr<UploadBody>> Make(std::string metainfo, torrentclient::Torrent& torrent,
                                                  std::vector<int> missing, PieceReader reader);
  // 4 + L + the sum of (8 + P) over the missing pieces.
  int64_t Length() const { return length_; }
  // The next bytes, at most buf.size(); 0 at the end.
  Result<size_t> Read(std::span<char> buf);

 private:
  UploadBody() = default;
  Status loadPiece();

  std::string metainfo_;
  torrentclient::Torrent* torrent_ = nullptr;
  std::vector<int> missing_;
  std::vector<int64_t> sizes_;
  PieceReader reader_;
  int64_t length_ = 0;
  // Progress: the current chunk (head or piece) and where in it.
  std::string head_;
  size_t headPos_ = 0;
  std::vector<char> piece_;
  size_t pieceLen_ = 0;
  size_t piecePos_ = 0;
  bool metaDone_ = false;
  size_t metaPos_ = 0;
  size_t next_ = 0;  // index into missing_
};

// Writes the whole push body through `write` in slices of at most 64 KiB.
Status writeUploadBody(const std::function<Status(std::span<const char>)>& write, const std::string& metainfo,
                       torrentclient::Torrent& torrent, const std::vector<int>& missing, const PieceReader& reader);

struct PushResult {
  int64_t sent = 0;
  Status status;
};

// One attempt: progress query, then the push of the missing pieces. Every
// body byte the HTTP client takes counts into `sent` and `counter`; 120 s
// without one fails the attempt with "cloud HTTP upload stalled".
PushResult pushTorrentOverHTTP(const std::shared_ptr<Context>& ctx, const HttpClient& http,
                               const std::string& endpoint, const std::string& shareUrl, const std::string& token,
                               torrentclient::Torrent& torrent, std::atomic<int64_t>& counter,
                               const PieceReader& reader, Clock& clock = Clock::Real());

// Opens a share's torrent for reading its pieces, once per attempt; the
// reader it gives holds what it opened until it is dropped.
using PieceOpener =
    std::function<Result<PieceReader>(const std::shared_ptr<ShareInfo>& share, torrentclient::Torrent& torrent)>;

// A reader over the storage a torrent was given: plain files below the
// storage's folder, laid out by the torrent's metainfo, or the pieces a
// storage object (an encrypted share's) produces.
Result<PieceReader> OpenTorrentPieces(const torrentclient::StorageChoice& storage, torrentclient::Torrent& torrent);

struct CloudUploadConfig {
  // The upload HTTP client (NewCloudUploadHttpClient in the application).
  HttpClient Http = NewCloudUploadHttpClient();
  Clock* clock = &Clock::Real();
  PieceOpener OpenPieces;
  // The hand-over: publishes the magnet link again with skip_cloud_pull
  // false (share id, magnet link, uploader token).
  std::function<Status(const std::string& shareUrl, const std::string& magnetLink, const std::string& uploaderToken)>
      PublishMagnetLink;
};

// The push over a share host and a service client that are looked up at
// each use (either may be gone by then: the push then fails cleanly). What
// they point to must outlive the uploader.
CloudUploadConfig CloudUploadConfigFor(std::function<ShareHost*()> host,
                                       std::function<ServerRequestsInterface*()> server);

class CloudUploader {
 public:
  explicit CloudUploader(CloudUploadConfig config);
  ~CloudUploader();
  CloudUploader(const CloudUploader&) = delete;
  CloudUploader& operator=(const CloudUploader&) = delete;

  // Starts the share's push task when the share has an uploader token and an
  // upload endpoint and no push task runs for it; returns at once.
  void ResumeCloudHTTPUpload(const std::shared_ptr<ShareInfo>& share);
  // The push task's body: waits for the info, attempts, hands over. Runs on
  // the caller's thread until it ends.
  void cloudHTTPUpload(const std::shared_ptr<ShareInfo>& share,
                       const std::shared_ptr<torrentclient::Torrent>& torrent);

  // Waits until no push task runs; true when that happened within `timeout`.
  bool Idle(Duration timeout);

 private:
  void reap();

  CloudUploadConfig config_;
  Notification stop_;
  WaitGroup running_;
  std::mutex mu_;
  // Guarded by mu_: the push tasks, each with its "ended" flag.
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks_;
};

}  // namespace brindlemo::client
