#pragma once
// The cloud HTTP pull: before BitTorrent fetches any data of a share this
// client downloads, the missing pieces are streamed from the service's cloud
// copy with ranged GETs, written through the torrent's storage and verified
// by the engine (up to 3 verifications in flight). BitTorrent requests for
// the torrent are paused meanwhile. The pull hands over to BitTorrent when
// the stream is done, fails, stalls for 60 s, or runs under 4,000,000 bytes
// per second over a 20 s window while a peer that is not a cloud peer
// already has pieces of the torrent. One pull per torrent object of a share.
//
// CloudDownloader is owned by the application and outlives every share;
// cloudHTTPDownload blocks the calling task (the share's content task) until
// the pull is over, and every helper task it starts has ended when it
// returns. Its destructor cancels a pull in progress. Safe from any thread.
// Error texts never carry the download address; the one line that shows it
// has its query, fragment and user information removed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/service/http_client.h"
#include "messages/service_share.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/result.h"
#include "utils/sync.h"

namespace brindlemo::torrentclient {
class Torrent;
}

namespace brindlemo::client {

class ShareInfo;

inline constexpr std::chrono::seconds kCloudDownloadStallLimit{60};
inline constexpr std::chrono::seconds kCloudDownloadSpeedPeriod{20};
inline constexpr int64_t kCloudDownloadSpeedFloor = 4000000;  // bytes per second
inline constexpr int kCloudDownloadVerifySlots = 3;

// The one error value of a pull that gave way to a faster swarm; compared
// by its text.
inline constexpr const char* kSlowSwarmText = "cloud HTTP download is slow and the swarm has other peers";
bool IsSlowSwarmError(const Error& err);

// The one HTTP client of the process for pulls: answer headers within 30 s,
// connection and TLS handshake within 15 s, no overall time-out.
HttpClient NewCloudDownloadHttpClient();

// The address without query, fragment and user information;
// "(unparseable URL)" when it cannot be parsed.
std::string urlWithoutQuery(const std::string& url);

// A connected peer whose id does not begin with "cloud" announced a piece.
bool hasSwarmPeerWithData(torrentclient::Torrent& torrent);

// Waits for the engine's verdict on a piece just written through the
// storage (the write starts the check): none when it is complete, "failed
// its hash check" otherwise; the context's cause when it ends first.
Status verifyPiece(const std::shared_ptr<Context>& ctx, torrentclient::Torrent& torrent, int piece);

// Is the pull to give way, given the rate of the last window?
using ShouldYield = std::function<bool(double bytesPerSecond)>;

// Streams every missing piece from `url` into the torrent. `counter` gets
// the piece bytes received (not those skipped over).
Status fetchTorrentOverHTTP(const std::shared_ptr<Context>& ctx, const HttpClient& http, const std::string& url,
                            torrentclient::Torrent& torrent, std::atomic<int64_t>& counter,
                            const ShouldYield& shouldYield, Clock& clock = Clock::Real());

struct CloudDownloadConfig {
  HttpClient Http = NewCloudDownloadHttpClient();
  Clock* clock = &Clock::Real();
  // Whether HTTP pulls are allowed (BRINDLEMO_DISABLE_HTTP_DOWNLOAD unset).
  std::function<bool()> Enabled;
  // The service's description of the share (lookup without upload token,
  // with its retries).
  std::function<Result<messages::ShareInfoResponse>(const std::string& shareUrl)> LookupShare;
};

class CloudDownloader {
 public:
  explicit CloudDownloader(CloudDownloadConfig config);
  ~CloudDownloader();
  CloudDownloader(const CloudDownloader&) = delete;
  CloudDownloader& operator=(const CloudDownloader&) = delete;

  // The HTTP pull of one share's torrent; returns once it is over or at
  // once when none is due.
  void cloudHTTPDownload(const std::shared_ptr<ShareInfo>& share,
                         const std::shared_ptr<torrentclient::Torrent>& torrent);

 private:
  CloudDownloadConfig config_;
  Notification stop_;
};

}  // namespace brindlemo::client
