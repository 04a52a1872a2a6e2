/*
 * Pulls a share's pieces from a cloud copy over HTTP and writes them into its torrent, leaving the
 * rest to BitTorrent when the pull fails or is too slow. cloudHTTPDownload looks up the URL and
 * calls fetchTorrentOverHTTP, whose Fetch reads runs of missing pieces on the calling thread while
 * verifier threads wait for hash verdicts. A speed watcher, a stall timer and failed verdicts all
 * end the pull by cancelling one derived context, whose cause becomes the result. The torrent's
 * metadata must be known before a Fetch is made.
 */
#include "client/cloud/cloud_download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "client/cloud/cloud_upload.h"
#include "client/cloud/transfer_context.h"
#include "client/share/share_info.h"
#include "torrentclient/engine.h"
#include "utils/redact.h"

namespace brindlemo::client {

using torrentclient::PieceSize;
using torrentclient::Torrent;

// Matches the bare error that the speed watcher sets. The same text with a cause attached is
// treated as an ordinary failure.
bool IsSlowSwarmError(const Error& err) { return err.Message() == kSlowSwarmText && err.Cause() == nullptr; }

HttpClient NewCloudDownloadHttpClient() {
  HttpClientOptions o;
  o.ConnectTimeout = std::chrono::seconds(15);
  o.ResponseHeaderTimeout = std::chrono::seconds(30);
  // A limit on the whole transfer would cut off large shares; a body that stops arriving is left
  // to the stall timer in Fetch.
  o.Timeout = std::chrono::milliseconds(0);
  return HttpClient(o);
}

// Makes a URL fit for the log: the query, fragment, user, password and options may carry
// credentials. A path like "/a?k=v#f" comes out as "/a", and a failure gives fixed text rather
// than the input.
std::string urlWithoutQuery(const std::string& url) {
  const std::string bad = "(unparseable URL)";
  CURLU* u = curl_url();
  if (u == nullptr) return bad;
  std::string out = bad;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // Setting a part to null removes it from the handle.
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
      out = text;
      // The text was allocated by libcurl and must be released by it; out already has its own
      // copy.
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Tells whether BitTorrent has someone else to fetch from. Cloud peers are passed over, and a peer
// counts once it has a single piece.
bool hasSwarmPeerWithData(Torrent& torrent) {
  for (const auto& p : torrent.Peers()) {
    if (p.peer_id.size() >= 5 && p.peer_id.compare(0, 5, "cloud") == 0) continue;
    if (std::find(p.pieces.begin(), p.pieces.end(), true) != p.pieces.end()) return true;
  }
  return false;
}

namespace {

Error CauseOf(const std::shared_ptr<Context>& ctx) { return ctx->Err().value_or(Context::CanceledError()); }

// Waits for the verdict on `piece` through a subscription taken before the
// piece was written, so that no state change is missed.
Status awaitVerdict(const std::shared_ptr<Context>& ctx, Torrent& torrent, int piece,
                    torrentclient::PieceStateSubscription& sub) {
  for (;;) {
    // Checked before each wait, since the piece may already be complete and bring no further
    // change.
    if (torrent.PieceComplete(piece)) return Ok();
    // WaitAny gives the position of what fired: 0 for a piece change, 1 for the context, 2 for the
    // closed torrent.
    const int got = WaitAny({&sub.Changes(), &ctx->Done(), &torrent.Closed()});
    if (got == 1) return CauseOf(ctx);
    if (got == 2) return Error("torrent closed");
    bool seen = false;
    // Empties the queue of changes, which may concern other pieces. Only if this piece is among
    // them is there a verdict: complete, or failed. Otherwise the loop waits again.
    while (auto changed = sub.Changes().TryReceive()) {
      if (*changed == piece) seen = true;
    }
    if (seen) return torrent.PieceComplete(piece) ? Status(Ok()) : Status(Error("failed its hash check"));
    if (sub.Changes().Closed()) return torrent.PieceComplete(piece) ? Status(Ok()) : Status(Error("torrent closed"));
  }
}

bool AllComplete(Torrent& t) {
  const int n = t.NumPieces();
  for (int i = 0; i < n; ++i) {
    if (!t.PieceComplete(i)) return false;
  }
  return true;
}

// Holds back the torrent's own piece requests for as long as it lives, so
// that they are resumed on every way out of a pull.
class RequestsPause {
 public:
  explicit RequestsPause(Torrent& torrent) : torrent_(torrent) { torrent_.SetRequestsPaused(true); }
  ~RequestsPause() { torrent_.SetRequestsPaused(false); }
  RequestsPause(const RequestsPause&) = delete;
  RequestsPause& operator=(const RequestsPause&) = delete;

 private:
  Torrent& torrent_;
};

// One pull's streaming state: the derived context, the timers, the piece
// buffer and the verifiers. A fixed set of verifier threads (one per slot)
// takes the written pieces from a queue, so a share of any size costs the
// same few threads.
class Fetch {
 public:
  // Keeps two contexts: stalls, slow speed and errors cancel the derived one, while ctx_ stays the
  // caller's own. The buffer holds one full piece and is reused for each.
  Fetch(const std::shared_ptr<Context>& ctx, const HttpClient& http, const std::string& url, Torrent& torrent,
        std::atomic<int64_t>& counter, Clock& clock)
      : ctx_(ctx),
        dctx_(Context::WithCancel(ctx)),
        http_(http),
        url_(url),
        torrent_(torrent),
        counter_(counter),
        stall_(clock, kCloudDownloadStallLimit, dctx_, Error("cloud HTTP download stalled")),
        n_(torrent.NumPieces()),
        L_(torrent.PieceLength()),
        buf_(static_cast<size_t>(std::max(L_, 0))) {
    // A token in slots_ is the right to have one written piece awaiting its verdict; receiving
    // takes it and sending gives it back.
    for (int i = 0; i < kCloudDownloadVerifySlots; ++i) (void)slots_.TrySend(1);
  }

  // Covers the ways out that do not reach Finish, such as a speed watcher that could not start;
  // joined threads are cleared, so a second call finds none.
  ~Fetch() { stopVerifiers(); }

  const std::shared_ptr<Context>& Derived() const { return dctx_; }
  std::atomic<int64_t>& Total() { return total_; }

  // The main loop over runs of missing pieces.
  void Run() {
    if (auto st = startVerifiers(); !st.ok()) {
      dctx_->Cancel(st.error());
      return;
    }
    int i = 0;
    while (i < n_ && !dctx_->IsDone()) {
      if (torrent_.PieceComplete(i)) {
        ++i;
        continue;
      }
      int end = i + 1;
      while (end < n_ && !torrent_.PieceComplete(end)) ++end;
      // Asks for the whole run at once. With 10 pieces of which 0 to 2 and 6 are complete, the
      // runs are 3 up to 6, then 7 up to 10, the end being exclusive.
      auto next = fetchRange(i, end);
      if (!next.ok()) {
        dctx_->Cancel(next.error());
        break;
      }
      i = *next;
    }
  }

  void Finish() {
    // Stopped first, as no more bytes arrive while the last verdicts are awaited and the timer
    // would take that for a stall.
    stall_.Stop();
    stopVerifiers();
  }

 private:
  // A written piece waiting for its verdict, with the subscription taken
  // before the write.
  struct Verification {
    int piece = 0;
    std::shared_ptr<torrentclient::PieceStateSubscription> sub;
  };

  Result<int> fetchRange(int first, int end) {
    HttpRequest req;
    req.Method = "GET";
    req.Url = url_;
    // A run that covers the whole torrent is asked for without a Range header, and its expected
    // answer is 200 rather than 206.
    const bool ranged = !(first == 0 && end == n_);
    // Widened before multiplying: piece 3000 of 1048576 bytes starts at 3145728000, beyond a
    // 32-bit int.
    const int64_t from = static_cast<int64_t>(first) * L_;
    if (ranged) {
      // The last byte is inclusive: pieces 3 up to 6 of 100 bytes give "bytes=300-599". A run to
      // the end is left open, because the last piece may be shorter.
      req.Headers.emplace("Range", end == n_ ? fmt::format("bytes={}-", from)
                                             : fmt::format("bytes={}-{}", from, static_cast<int64_t>(end) * L_ - 1));
    }
    auto stream = http_.Open(dctx_, std::move(req));
    if (!stream.ok()) return stream.error();
    // Borrowed from stream. The guard below is destroyed before stream, so body_ does not outlive
    // what it points to.
    body_ = stream->get();
    struct Clear {
      HttpResponseStream*& b;
      ~Clear() { b = nullptr; }
    } clear{body_};
    const int code = (*stream)->StatusCode();
    if (code == 206 && ranged) {
      BR_TRY(readPieces(first, end));
      return end;
    }
    // Reads up to the last piece, not just to end, as the whole file is coming anyway. Returning
    // n_ then ends the loop in Run.
    if (code == 200) {
      // The server sent everything from byte 0.
      if (auto st = skip(from); !st.ok()) return st.error();
      BR_TRY(readPieces(first, n_));
      return n_;
    }
    return Error(fmt::format("unexpected HTTP status {}", (*stream)->Status()));
  }

  // Reads exactly `out.size()` bytes through the progress count.
  Status readFull(std::span<char> out) {
    size_t got = 0;
    while (got < out.size()) {
      auto r = body_->Read(out.subspan(got));
      if (!r.ok()) return r.error();
      // A read of zero bytes means the body ended, here before the piece was full.
      if (*r == 0) return Error("unexpected EOF");
      onRead(static_cast<int64_t>(*r));
      got += *r;
    }
    return Ok();
  }

  // Skipped bytes count as activity and speed, but not toward the caller's counter.
  void onRead(int64_t n) {
    stall_.Reset();
    total_ += n;
    if (!skipping_) counter_ += n;
  }

  // Reads and throws away in blocks of 64 KiB: 150000 bytes go as 65536, 65536 and 18928.
  Status skip(int64_t bytes) {
    skipping_ = true;
    std::vector<char> scratch(64 * 1024);
    Status st;
    while (bytes > 0 && st.ok()) {
      const auto want = static_cast<size_t>(std::min<int64_t>(bytes, static_cast<int64_t>(scratch.size())));
      st = readFull(std::span<char>(scratch.data(), want));
      bytes -= static_cast<int64_t>(want);
    }
    skipping_ = false;
    return st;
  }

  Status readPieces(int from, int to) {
    for (int i = from; i < to; ++i) {
      // The piece's own size, as the last one may be shorter than L_.
      const int64_t p = PieceSize(torrent_, i);
      // Peers may have completed the piece since the run was chosen. Its bytes must still be read,
      // or the next piece would start at the wrong place in the stream.
      if (torrent_.PieceComplete(i)) {
        if (auto st = skip(p); !st.ok()) return Wrap(fmt::format("reading piece {}", i), st.error());
        continue;
      }
      if (auto st = readFull(std::span<char>(buf_.data(), static_cast<size_t>(p))); !st.ok()) {
        return Wrap(fmt::format("reading piece {}", i), st.error());
      }
      // Holds the reading back while all slots are taken, and gives up when the pull is cancelled.
      if (!slots_.Receive(&dctx_->Done())) return CauseOf(dctx_);
      // Subscribed before the write so the verdict cannot slip by.
      std::shared_ptr<torrentclient::PieceStateSubscription> sub = torrent_.SubscribePieceStateChanges();
      // If the write fails, no verifier will see the piece, so the slot is given back here.
      if (auto st = torrent_.WritePiece(i, std::string_view(buf_.data(), static_cast<size_t>(p))); !st.ok()) {
        (void)slots_.TrySend(1);
        return Wrap(fmt::format("writing piece {}", i), st.error());
      }
      // Never full: a queued piece holds a slot, and there are as many
      // places as slots.
      (void)queue_.TrySend(Verification{i, std::move(sub)});
    }
    return Ok();
  }

  Status startVerifiers() {
    try {
      // Creating a thread can throw. Those already started stay in the vector, where stopVerifiers
      // joins them.
      for (int i = 0; i < kCloudDownloadVerifySlots; ++i) verifiers_.emplace_back([this] { verifyQueued(); });
    } catch (const std::system_error& e) {
      return Error::FromCode(std::string("starting piece verifiers: ") + e.what(), e.code());
    }
    return Ok();
  }

  void verifyQueued() {
    // Ends once the queue is closed and drained, so pieces already written still get their
    // verdict.
    while (auto job = queue_.Receive()) {
      // Under the caller's context: a verification in flight reaches its
      // verdict after a stall or a slow-swarm stop.
      auto st = awaitVerdict(ctx_, torrent_, job->piece, *job->sub);
      if (!st.ok()) dctx_->Cancel(Wrap(fmt::format("piece {}", job->piece), st.error()));
      // Dropped before the slot is given back, so the next piece's subscription does not come on
      // top of this one.
      job->sub.reset();
      (void)slots_.TrySend(1);
    }
  }

  // Lets the verifiers finish what is queued, then joins them.
  void stopVerifiers() {
    queue_.Close();
    for (auto& t : verifiers_) {
      if (t.joinable()) t.join();
    }
    verifiers_.clear();
  }

  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Context> dctx_;
  const HttpClient& http_;
  const std::string& url_;
  Torrent& torrent_;
  std::atomic<int64_t>& counter_;
  StallTimer stall_;
  const int n_;
  const int L_;
  std::vector<char> buf_;
  std::atomic<int64_t> total_{0};
  // Set and cleared by the reading task only, around each skip.
  bool skipping_ = false;
  HttpResponseStream* body_ = nullptr;
  Channel<int> slots_{kCloudDownloadVerifySlots};
  Channel<Verification> queue_{kCloudDownloadVerifySlots};
  std::vector<std::thread> verifiers_;
};

}  // namespace

// For a piece written elsewhere. The subscription starts here, so a failure reported before the
// call is not seen; a complete piece returns at once.
Status verifyPiece(const std::shared_ptr<Context>& ctx, Torrent& torrent, int piece) {
  auto sub = torrent.SubscribePieceStateChanges();
  return awaitVerdict(ctx, torrent, piece, *sub);
}

Status fetchTorrentOverHTTP(const std::shared_ptr<Context>& ctx, const HttpClient& http, const std::string& url,
                            Torrent& torrent, std::atomic<int64_t>& counter, const ShouldYield& shouldYield,
                            Clock& clock) {
  // Fetch reads the piece count and length in its constructor, so the metadata has to be there
  // first.
  if (WaitAny({&torrent.GotInfo(), &ctx->Done()}) != 0) return CauseOf(ctx);
  Fetch fetch(ctx, http, url, torrent, counter, clock);
  const auto& dctx = fetch.Derived();

  Notification loopDone;
  std::thread speedWatcher;
  // Ends the speed watcher on every way out, before `fetch` goes.
  struct EndWatcher {
    Notification& done;
    std::thread& thread;
    ~EndWatcher() {
      done.Fire();
      if (thread.joinable()) thread.join();
    }
  } endWatcher{loopDone, speedWatcher};
  if (shouldYield) {
    try {
      speedWatcher = std::thread([&] {
        int64_t previous = 0;
        for (;;) {
          // A fresh timer for each period; any other wake-up means the pull is over.
          auto timer = clock.After(kCloudDownloadSpeedPeriod);
          const int got = WaitAny({timer.get(), &loopDone, &dctx->Done()});
          timer->Stop();
          if (got != 0) return;
          const int64_t now = fetch.Total().load();
          const double rate =
              static_cast<double>(now - previous) / static_cast<double>(kCloudDownloadSpeedPeriod.count());
          previous = now;
          if (shouldYield(rate)) {
            dctx->Cancel(Error(kSlowSwarmText));
            return;
          }
        }
      });
    } catch (const std::system_error& e) {
      return Error::FromCode(std::string("starting the speed check: ") + e.what(), e.code());
    }
  }
  try {
    fetch.Run();
  } catch (const std::exception& e) {
    // Whatever the engine or the allocator throws ends this pull only.
    dctx->Cancel(Error(e.what()));
  }
  // The watcher ends before Finish waits for the last verdicts: with no bytes arriving then, it
  // would measure a rate of zero and could call the swarm slow.
  loopDone.Fire();
  if (speedWatcher.joinable()) speedWatcher.join();
  fetch.Finish();

  // The cancel cause is reported first, as it tells why pieces are missing. A stream that ended
  // without one can still leave gaps, which the next check finds.
  if (auto cause = dctx->Err()) return *cause;
  if (!AllComplete(torrent)) return Error(fmt::format("stream ended with {} bytes missing", torrent.BytesMissing()));
  return Ok();
}

CloudDownloader::CloudDownloader(CloudDownloadConfig config) : config_(std::move(config)) {}

CloudDownloader::~CloudDownloader() { stop_.Fire(); }

void CloudDownloader::cloudHTTPDownload(const std::shared_ptr<ShareInfo>& share,
                                        const std::shared_ptr<Torrent>& torrent) {
  if (!share || !torrent || stop_.HasFired()) return;
  if (!config_.LookupShare || !config_.Enabled || !config_.Enabled()) return;
  if (share->IsUploader()) return;
  share->WithCloudFetch([&](std::shared_ptr<Torrent>& fetched) {
    // Marked before the look-up, so one torrent object gets one attempt even if that fails; a new
    // object for the share gets another.
    if (fetched == torrent || torrent->Complete().HasFired()) return;
    fetched = torrent;

    auto log = share->Log();
    auto info = config_.LookupShare(share->GetShareUrl());
    if (!info.ok()) {
      log.Warnf("cloud HTTP download: share_info failed, using BitTorrent: {}", utils::RedactText(info.error().Text()));
      return;
    }
    if (!info->HTTPDownload || info->HTTPDownload->URL.empty()) {
      log.Debug("cloud HTTP download: no complete cloud copy, using BitTorrent");
      return;
    }
    const std::string url = info->HTTPDownload->URL;
    Clock& clock = *config_.clock;

    // Measured on the torrent rather than on bytes read, so skipped data adds nothing. Without
    // metadata the length is unknown and the count starts at 0.
    auto completed = [&]() -> int64_t {
      if (!torrent->GotInfo().HasFired()) return 0;
      return torrent->TotalLength() - torrent->BytesMissing();
    };
    const SteadyTime start = clock.Steady();
    const int64_t before = completed();
    Status st = Ok();
    try {
      const TransferContext transfer(*share, *torrent, stop_);
      // Leaves scope before the result is logged, also when an exception is thrown, so BitTorrent
      // requests are running again by then.
      const RequestsPause pause(*torrent);
      log.Infof("cloud HTTP download: fetching from {}", urlWithoutQuery(url));
      st = fetchTorrentOverHTTP(
          transfer.Get(), config_.Http, url, *torrent, share->HttpBytes(),
          [torrent](double rate) {
            // Both conditions are needed: a slow pull goes on when no other peer has data to
            // offer.
            return rate < static_cast<double>(kCloudDownloadSpeedFloor) && hasSwarmPeerWithData(*torrent);
          },
          clock);
    } catch (const std::exception& e) {
      // A pull that cannot start its tasks is a failed pull, never the
      // manager's end.
      st = Error(e.what());
    }

    const int64_t gained = completed() - before;
    const double secs = std::chrono::duration<double>(clock.Steady() - start).count();
    // Handing over to a swarm that can serve is an expected end, so it is logged as information
    // and not as a warning.
    if (!st.ok() && IsSlowSwarmError(st.error())) {
      log.Infof(
          "cloud HTTP download: under {:.0f} MB/s with other peers in the swarm after {} bytes in {:.1f}s, "
          "BitTorrent takes over",
          static_cast<double>(kCloudDownloadSpeedFloor) / 1e6, gained, secs);
    } else if (!st.ok()) {
      log.Warnf("cloud HTTP download: stopped after {} bytes in {:.1f}s, BitTorrent takes over: {}", gained, secs,
                utils::RedactText(st.error().Text()));
    } else {
      // The lower bound on the time keeps an instant pull from dividing by zero.
      log.Infof("cloud HTTP download: complete, {} bytes in {:.1f}s ({:.1f} MB/s)", gained, secs,
                static_cast<double>(gained) / 1e6 / std::max(secs, 0.001));
    }
  });
}

}  // namespace brindlemo::client
