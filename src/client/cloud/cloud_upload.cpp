/*
 * Pushes a share's torrent to the cloud store over HTTP on a background thread, and publishes the
 * magnet link instead once the attempts are used up. The thread waits for the torrent and its
 * metadata, and each attempt then opens a piece reader, asks the store what it already holds and
 * streams the metainfo and the missing pieces. The HTTP client pulls that stream slice by slice
 * from an UploadBody, while a StallTimer cancels the attempt when slices stop being taken. The
 * share's upload endpoint marks work still to do: it is cleared and saved after success or a
 * hand-over, and stays set after a stop or a failed hand-over.
 */
#include "client/cloud/cloud_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include "client/cloud/transfer_context.h"
#include "client/share/share_info.h"
#include "client/share/torrent_loading.h"
#include "torrentclient/engine.h"
#include "utils/base64.h"
#include "utils/json.h"
#include "utils/redact.h"

namespace brindlemo::client {

using torrentclient::PieceSize;
using torrentclient::Torrent;

namespace {

// Big-endian whatever the host's byte order: 258 becomes the bytes 0, 0, 1, 2. Each length and
// piece index in the upload body goes through here.
void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

utils_web::Headers Bearer(const std::string& token) {
  utils_web::Headers h;
  h.emplace("Authorization", "Bearer " + token);
  return h;
}

}  // namespace

// ---- Helpers ----

Result<std::string> ReadCapped(HttpResponseStream& stream, size_t cap) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  // An answer longer than the cap is cut off, not refused. The last read is narrowed so the text
  // never exceeds the cap: with a cap of 100000 the first read takes at most 65536 bytes, and if
  // it gets them, the next at most 34464.
  while (out.size() < cap) {
    const size_t want = std::min(buf.size(), cap - out.size());
    auto n = stream.Read(std::span<char>(buf.data(), want));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  // Without this an all-blank text would hand npos to substr, which throws.
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Makes an error fit for the log: the general redaction runs first, then each remaining exact copy
// of the secret is replaced.
std::string SafeErrorText(const Error& err, const std::string& secret) {
  std::string text = utils::RedactText(err.Text());
  // An empty secret would match at every position, so the loop below would keep inserting text and
  // never end.
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), utils::kRedacted);
    // Skips the replacement itself, so the search cannot find the secret inside it and go round
    // forever.
    pos += utils::kRedacted.size();
  }
  return text;
}

namespace {
int64_t SteadyNs(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Steady().time_since_epoch()).count();
}
}  // namespace

// Cancels the context with the given cause once no Reset has come for the limit. Construction
// counts as the first activity, and the thread starts in the body, when every member it reads is
// already set.
StallTimer::StallTimer(Clock& clock, Duration limit, std::shared_ptr<Context> ctx, Error cause)
    : clock_(clock), limit_(limit), ctx_(std::move(ctx)), cause_(std::move(cause)), lastActivity_(SteadyNs(clock)) {
  thread_ = std::thread([this] { run(); });
}

// Stop comes before the join, otherwise the destructor would sit out the rest of the limit and the
// thread could still cancel the context.
StallTimer::~StallTimer() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void StallTimer::Reset() { lastActivity_.store(SteadyNs(clock_)); }

void StallTimer::Stop() { stop_.Fire(); }

void StallTimer::run() {
  // Sleeps until the limit after the last activity it knows; activity
  // meanwhile only moves the next deadline, so a Reset costs one store.
  for (;;) {
    // With a limit of 60 s and a Reset at second 50, the thread wakes at 60, finds the deadline is
    // now 110 and sleeps another 50 s.
    const int64_t due = lastActivity_.load() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit_).count();
    const int64_t now = SteadyNs(clock_);
    if (now >= due) {
      // A Stop may arrive just as the deadline passes; checking again here keeps a finished
      // transfer from being cancelled as stalled.
      if (!stop_.HasFired()) ctx_->Cancel(cause_);
      return;
    }
    auto timer = clock_.After(std::chrono::nanoseconds(due - now));
    const int got = WaitAny({timer.get(), &stop_, &ctx_->Done()});
    timer->Stop();
    // Index 0 is the timer, which leads to another look at the deadline. A Stop or an ended
    // context leaves nothing to watch.
    if (got != 0) return;
  }
}

// The wait before retry k is 5 s doubled k times, so k = 1, 2 and 3 give 10, 20 and 40 s. From 41
// to 63 the result is a ceiling, the most whole seconds that still fit a 64-bit count of
// nanoseconds; outside 0 to 63 there is no wait.
std::chrono::seconds cloudUploadBackoff(int k) {
  if (k < 0 || k >= 64) return std::chrono::seconds(0);
  // (5 << k) overflows a 64-bit count from k = 61 on; the waits that matter
  // are the first three.
  if (k > 40) return std::chrono::seconds(std::numeric_limits<int64_t>::max() / 1000000000);
  return std::chrono::seconds(int64_t{5} << k);
}

HttpClient NewCloudUploadHttpClient() {
  HttpClientOptions o;
  o.ConnectTimeout = std::chrono::seconds(15);
  o.ResponseHeaderTimeout = std::chrono::seconds(600);
  // How long a push takes depends on the size of the torrent, so its progress is watched by the
  // stall timer; the progress query brings its own time limit in its context.
  o.Timeout = std::chrono::milliseconds(0);
  return HttpClient(o);
}

// One bit per piece, most significant bit first. Ten pieces need (10 + 7) / 8 = 2 bytes, and the
// bytes 0xA0 0x40 mark pieces 0, 2 and 9 as held. Spare bits at the end are ignored.
Result<std::vector<bool>> DecodeProgressBitfield(std::string_view base64, int numPieces) {
  auto raw = utils::DecodeBase64Strict(base64);
  if (!raw.ok()) return Error("invalid progress bitfield");
  std::vector<bool> have(static_cast<size_t>(std::max(numPieces, 0)), false);
  // An empty bitfield means the store holds nothing. This must precede the length check, which
  // would reject it for a torrent that has pieces.
  if (raw->empty()) return have;
  // The exact length keeps the loop below from reading past the end of the decoded bytes.
  if (raw->size() != (static_cast<size_t>(std::max(numPieces, 0)) + 7) / 8) return Error("invalid progress bitfield");
  for (int i = 0; i < numPieces; ++i) {
    const auto byte = static_cast<unsigned char>((*raw)[static_cast<size_t>(i / 8)]);
    have[static_cast<size_t>(i)] = (byte >> (7 - i % 8)) & 1;
  }
  return have;
}

Result<std::vector<bool>> fetchUploadProgress(const std::shared_ptr<Context>& ctx, const HttpClient& http,
                                              const std::string& endpoint, const std::string& shareUrl,
                                              const std::string& token, int numPieces, Clock& clock) {
  auto qctx = Context::WithTimeout(ctx, kCloudUploadProgressTimeout, clock);
  HttpRequest req;
  req.Method = "GET";
  req.Url = endpoint + "/progress?num_pieces=" + std::to_string(numPieces) + "&share_url=" + QueryEscape(shareUrl);
  req.Headers = Bearer(token);
  auto stream = http.Open(qctx, std::move(req));
  if (!stream.ok()) {
    qctx->Cancel();
    return stream.error();
  }
  // The body is read before the status is looked at, so that a refusal can quote the store's own
  // text.
  auto body = ReadCapped(**stream, kCloudUploadProgressAnswerCap);
  // Only now, because the stream was opened under this context and the body is read through it.
  qctx->Cancel();
  if (!body.ok()) return body.error();
  if ((*stream)->StatusCode() != 200) {
    return Error(fmt::format("cloud answered {}: {}", (*stream)->Status(), TrimSpace(*body)));
  }
  auto j = JsonParse(*body);
  if (!j.ok()) return j.error();
  std::string bitfield;
  BR_TRY(JsonGet(*j, "bitfield", bitfield));
  return DecodeProgressBitfield(bitfield, numPieces);
}

// ---- The body ----

Result<std::unique_ptr<UploadBody>> UploadBody::Make(std::string metainfo, Torrent& torrent, std::vector<int> missing,
                                                     PieceReader reader) {
  // The metainfo is preceded by its length in a 32-bit field.
  if (metainfo.size() > 0xffffffffull) {
    return Error(fmt::format("metainfo too large: {} bytes", metainfo.size()));
  }
  auto body = std::unique_ptr<UploadBody>(new UploadBody());
  const int64_t pieceLength = torrent.PieceLength();
  body->length_ = 4 + static_cast<int64_t>(metainfo.size());
  // Every piece is checked and added up before a byte is sent, because the total becomes the
  // request's Content-Length. A metainfo of 1000 bytes and two pieces of 16384 give 4 + 1000 + 2 *
  // (8 + 16384) = 33788.
  for (int index : missing) {
    const int64_t p = PieceSize(torrent, index);
    // Index and size each travel in 32 bits, and a piece longer than the piece length would
    // overrun the buffer that holds one piece at a time.
    if (index < 0 || static_cast<uint64_t>(index) > 0xffffffffull || p < 0 || p > 0xffffffffll || p > pieceLength) {
      return Error(fmt::format("piece {} ({} bytes) does not fit the upload framing", index, p));
    }
    body->sizes_.push_back(p);
    body->length_ += 8 + p;
  }
  body->metainfo_ = std::move(metainfo);
  // Kept as a plain pointer, so the torrent must outlive the body.
  body->torrent_ = &torrent;
  body->missing_ = std::move(missing);
  body->reader_ = std::move(reader);
  body->piece_.resize(static_cast<size_t>(std::max<int64_t>(pieceLength, 0)));
  // The size is taken from the member, since the parameter has been moved from. With the length
  // waiting in head_, Read sends it first.
  PutU32(body->head_, static_cast<uint32_t>(body->metainfo_.size()));
  return body;
}

// Fetches the next missing piece and puts its index and size in front of it. Read calls this only
// when header and piece are both used up, as their buffers are overwritten. Position and header
// change only after the reader succeeded, so a failed read leaves the same piece next in line.
Status UploadBody::loadPiece() {
  const int index = missing_[next_];
  const auto p = static_cast<size_t>(sizes_[next_]);
  if (!reader_) return Error(fmt::format("reading piece {}: no piece reader", index));
  // The reader reports no count, so it has to fill the whole span or return an error.
  auto st = reader_(*torrent_, index, std::span<char>(piece_.data(), p));
  if (!st.ok()) return Wrap(fmt::format("reading piece {}", index), st.error());
  head_.clear();
  headPos_ = 0;
  PutU32(head_, static_cast<uint32_t>(index));
  PutU32(head_, static_cast<uint32_t>(p));
  pieceLen_ = p;
  piecePos_ = 0;
  ++next_;
  return Ok();
}

// Hands out the length prefix, the metainfo, then header and data of each missing piece, resuming
// wherever the last call stopped. With a non-empty buffer, 0 means the body is finished. A piece
// is loaded only while nothing has been copied in this call, so an error never hides bytes already
// placed in the buffer.
Result<size_t> UploadBody::Read(std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (headPos_ < head_.size()) {
      size_t n = std::min(buf.size() - done, head_.size() - headPos_);
      std::memcpy(buf.data() + done, head_.data() + headPos_, n);
      headPos_ += n;
      done += n;
      continue;
    }
    if (!metaDone_) {
      size_t n = std::min(buf.size() - done, metainfo_.size() - metaPos_);
      std::memcpy(buf.data() + done, metainfo_.data() + metaPos_, n);
      metaPos_ += n;
      done += n;
      if (metaPos_ == metainfo_.size()) metaDone_ = true;
      continue;
    }
    if (piecePos_ < pieceLen_) {
      size_t n = std::min(buf.size() - done, pieceLen_ - piecePos_);
      std::memcpy(buf.data() + done, piece_.data() + piecePos_, n);
      piecePos_ += n;
      done += n;
      continue;
    }
    if (next_ >= missing_.size()) break;
    // The next piece is read only once the HTTP client took what it has,
    // so one buffer serves every piece.
    if (done > 0) break;
    BR_TRY(loadPiece());
  }
  return done;
}

// Drives the same body into a callback instead of an HTTP request. A failed write or piece read
// ends it at once, with the output cut short at that point.
Status writeUploadBody(const std::function<Status(std::span<const char>)>& write, const std::string& metainfo,
                       Torrent& torrent, const std::vector<int>& missing, const PieceReader& reader) {
  auto body = UploadBody::Make(metainfo, torrent, missing, reader);
  if (!body.ok()) return body.error();
  std::vector<char> slice(kCloudUploadSlice);
  for (;;) {
    auto n = (*body)->Read(slice);
    if (!n.ok()) return n.error();
    if (*n == 0) return Ok();
    BR_TRY(write(std::span<const char>(slice.data(), *n)));
  }
}

// ---- One attempt ----

PushResult pushTorrentOverHTTP(const std::shared_ptr<Context>& ctx, const HttpClient& http,
                               const std::string& endpoint, const std::string& shareUrl, const std::string& token,
                               Torrent& torrent, std::atomic<int64_t>& counter, const PieceReader& reader,
                               Clock& clock) {
  PushResult out;
  const int n = torrent.NumPieces();
  auto metainfo = torrent.MetaInfo();
  if (!metainfo.ok()) {
    out.status = metainfo.error();
    return out;
  }
  // Asked anew in each attempt, so pieces the store reports from an earlier, broken attempt are
  // not sent again.
  auto have = fetchUploadProgress(ctx, http, endpoint, shareUrl, token, n, clock);
  if (!have.ok()) {
    out.status = Wrap("progress", have.error());
    return out;
  }
  std::vector<int> missing;
  for (int i = 0; i < n; ++i) {
    if (!(*have)[static_cast<size_t>(i)]) missing.push_back(i);
  }
  auto body = UploadBody::Make(std::move(*metainfo), torrent, std::move(missing), reader);
  if (!body.ok()) {
    out.status = body.error();
    return out;
  }

  // A child context lets the stall timer end this attempt alone, leaving the caller's context
  // usable for the next one.
  auto actx = Context::WithCancel(ctx);
  StallTimer stall(clock, kCloudUploadStallLimit, actx, Error("cloud HTTP upload stalled"));
  // Counts this attempt only, while counter keeps growing over all attempts. Both include the
  // metainfo and the framing, not just piece data.
  std::atomic<int64_t> sent{0};
  UploadBody* source = body->get();
  HttpRequest req;
  req.Method = "POST";
  req.Url = endpoint + "?share_url=" + QueryEscape(shareUrl);
  req.Headers = Bearer(token);
  req.Headers.emplace("Content-Type", "application/octet-stream");
  req.ContentLength = source->Length();
  // The HTTP client asks for the next slice once it sent the previous one:
  // each call is the store taking bytes, which is what the stall timer
  // measures.
  req.BodyStream = [&](std::span<char> buf) -> Result<size_t> {
    // The cap on a slice makes the client come back often, so one large buffer does not look like
    // a long silence.
    auto got = source->Read(buf.subspan(0, std::min(buf.size(), kCloudUploadSlice)));
    if (!got.ok()) return got.error();
    if (*got > 0) {
      stall.Reset();
      sent += static_cast<int64_t>(*got);
      counter += static_cast<int64_t>(*got);
    } else {
      // The whole body has been taken. Waiting for the store's verdict is not a stall, and the
      // client's limit on response headers bounds it.
      stall.Stop();
    }
    return got;
  };
  auto stream = http.Open(actx, std::move(req));
  if (!stream.ok()) {
    stall.Stop();
    out.sent = sent.load();
    auto cause = actx->Err();
    // A cause on the attempt's context while the caller's is still live is the stall, which says
    // more than the client's error about a cancelled request. It is read before the Cancel below,
    // which would set a cause of its own.
    out.status = cause && !ctx->IsDone() ? *cause : stream.error();
    actx->Cancel();
    return out;
  }
  // Also covers an answer that arrives before the body was read to its end, when the callback
  // never gets to stop the timer.
  stall.Stop();
  auto answer = ReadCapped(**stream, kCloudUploadPushAnswerCap);
  actx->Cancel();
  out.sent = sent.load();
  if (!answer.ok()) {
    out.status = answer.error();
    return out;
  }
  if ((*stream)->StatusCode() != 200) {
    out.status = Error(fmt::format("cloud answered {}: {}", (*stream)->Status(), TrimSpace(*answer)));
    return out;
  }
  auto j = JsonParse(*answer);
  int64_t haveCount = 0;
  bool complete = false;
  if (j.ok()) {
    auto st = JsonGet(*j, "have", haveCount);
    if (st.ok()) st = JsonGet(*j, "complete", complete);
    // The error moves into j, so broken JSON and an unusable field share the report below.
    if (!st.ok()) j = st.error();
  }
  if (!j.ok()) {
    out.status = Wrap("unreadable cloud response", j.error());
    return out;
  }
  // A 200 alone is no success: the store must also say it is complete. Otherwise the attempt
  // fails, for example with 8/10 pieces, and the next one sends what is still missing.
  if (!complete) out.status = Error(fmt::format("cloud holds {}/{} pieces", haveCount, n));
  return out;
}

// ---- The push task ----

CloudUploader::CloudUploader(CloudUploadConfig config) : config_(std::move(config)) {}

CloudUploader::~CloudUploader() {
  // Fired first, since it wakes tasks waiting for a torrent; the joins below would otherwise wait
  // on them. The list is swapped out so the joins run without the lock.
  stop_.Fire();
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& [t, done] : tasks) t.join();
}

// Joins only threads that have raised their ended flag. Those have just their last steps left, so
// the caller is not held up by a push still in progress.
void CloudUploader::reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->second->load()) {
        finished.push_back(std::move(it->first));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

bool CloudUploader::Idle(Duration timeout) { return running_.WaitFor(timeout); }

void CloudUploader::ResumeCloudHTTPUpload(const std::shared_ptr<ShareInfo>& share) {
  if (!share || stop_.HasFired()) return;
  // The endpoint is emptied once a push is done or handed over, which turns later calls for that
  // share into no-ops.
  if (share->GetUploaderToken().empty() || share->GetHTTPUploadEndpoint().empty()) return;
  bool expected = false;
  // Claims the share in one atomic step, so of several simultaneous calls one starts a task and
  // the others return. The task gives the claim back when it ends.
  if (!share->CloudPushRunning().compare_exchange_strong(expected, true)) return;
  reap();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread exists, so its Done cannot come ahead of this Add.
  running_.Add();
  std::lock_guard lock(mu_);
  tasks_.emplace_back(
      std::thread([this, share, ended] {
        // An exception leaving a thread's function would terminate the process.
        try {
          auto stop = share->OnStop();
          auto torrentCh = share->OnTorrent();
          const int got = WaitAny({stop.get(), torrentCh.get(), &stop_});
          // Index 1 is the torrent's arrival; a stop of the share or of the uploader ends the task
          // with nothing sent.
          if (got == 1) {
            if (auto torrent = share->GetTorrent()) cloudHTTPUpload(share, torrent);
          }
        } catch (const std::exception& e) {
          share->Log().Errorf("cloud HTTP upload: {}", e.what());
        } catch (...) {
          share->Log().Error("cloud HTTP upload: unknown failure");
        }
        // The claim is released before Done, so whoever Idle wakes finds the share free for a new
        // push.
        share->CloudPushRunning().store(false);
        ended->store(true);
        running_.Done();
      }),
      ended);
}

void CloudUploader::cloudHTTPUpload(const std::shared_ptr<ShareInfo>& share, const std::shared_ptr<Torrent>& torrent) {
  Clock& clock = *config_.clock;
  const TransferContext transfer(*share, *torrent, stop_);
  const std::shared_ptr<Context>& ctx = transfer.Get();

  // The piece count and the metainfo are needed for a push, so nothing starts before the metadata
  // is there.
  if (WaitAny({&torrent->GotInfo(), &ctx->Done()}) != 0) return;

  // Token, addresses and endpoint are read once, so all attempts and the hand-over work with the
  // same values.
  const ShareMeta meta = share->Meta();
  const std::string endpoint = share->GetHTTPUploadEndpoint();
  const SteadyTime start = clock.Steady();
  Error last("no attempt made");
  for (int attempt = 0; attempt < kCloudUploadAttempts; ++attempt) {
    // The first attempt starts at once, the second after 10 s and the third after 20 s. A stop
    // during the wait returns without handing over.
    if (attempt > 0 && !SleepFor(clock, cloudUploadBackoff(attempt), ctx->Done())) return;
    // Opened afresh for each attempt; a storage that fails to open uses up the attempt and is
    // retried after the same wait.
    auto reader = config_.OpenPieces ? config_.OpenPieces(share, *torrent)
                                     : Result<PieceReader>(Error("no piece reader"));
    PushResult r;
    if (reader.ok()) {
      r = pushTorrentOverHTTP(ctx, config_.Http, endpoint, meta.ShareUrl, meta.UploaderToken, *torrent,
                              share->HttpUpBytes(), *reader, clock);
    } else {
      r.status = Wrap("opening the torrent's storage", reader.error());
    }
    if (r.status.ok()) {
      const double secs = std::chrono::duration<double>(clock.Steady() - start).count();
      share->Log().Infof("cloud HTTP upload: complete, {} bytes sent in {:.1f}s ({:.1f} MB/s)", r.sent, secs,
                         static_cast<double>(r.sent) / 1e6 / std::max(secs, 0.001));
      // Emptied before saving, so the saved share no longer asks for a push.
      share->SetHTTPUploadEndpoint("");
      share->SaveToDb();
      return;
    }
    // A stopped transfer is neither logged as a failure nor handed over, and the endpoint stays
    // for a later resume.
    if (ctx->IsDone()) return;
    last = r.status.error();
    share->Log().Warnf("cloud HTTP upload: attempt {}/{} failed after {} bytes: {}", attempt + 1,
                       kCloudUploadAttempts, r.sent, SafeErrorText(last, meta.UploaderToken));
  }
  share->Log().Warnf("cloud HTTP upload: giving up ({}), handing over to the cloud's BitTorrent pull",
                     SafeErrorText(last, meta.UploaderToken));
  Status handed = config_.PublishMagnetLink
                      ? config_.PublishMagnetLink(meta.ShareUrl, meta.MagnetLink, meta.UploaderToken)
                      : Status(Error("no service client"));
  if (!handed.ok()) {
    share->Log().Errorf("cloud HTTP upload: could not start the cloud pull: {}",
                        SafeErrorText(handed.error(), meta.UploaderToken));
    // The endpoint is kept here, so a later resume can try the HTTP push again.
    return;
  }
  share->SetHTTPUploadEndpoint("");
  share->SaveToDb();
}

}  // namespace brindlemo::client

namespace brindlemo::client {

namespace {

// Keeps an opened storage and closes it when the last reader goes.
struct OpenedStorage {
  std::shared_ptr<torrentclient::TorrentStorage> storage;
  ~OpenedStorage() {
    if (storage) (void)storage->Close();
  }
};

}  // namespace

// Builds a reader that fills its span from the start of a piece or returns an error. Files on disk
// are read directly through libtorrent's file layout; any other storage goes through its client.
// What the reader needs is captured by value or shared, so it does not depend on the arguments
// given here.
Result<PieceReader> OpenTorrentPieces(const torrentclient::StorageChoice& storage, Torrent& torrent) {
  auto meta = torrent.MetaInfo();
  if (!meta.ok()) return meta.error();
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(lt::span<char const>(meta->data(), static_cast<std::ptrdiff_t>(meta->size())),
                                               ec, lt::from_span);
  if (ec) return Error("reading metainfo: " + ec.message());
  if (const auto* files = std::get_if<torrentclient::FileStorage>(&storage)) {
    const std::string base = files->base_dir;
    return PieceReader([ti, base](Torrent&, int piece, std::span<char> out) -> Status {
      const auto& fs = ti->files();
      // A piece can span several files. With files of 100 and 200 bytes, a first piece of 256
      // bytes yields 100 bytes of the first file and 156 of the second.
      auto slices = ti->map_block(lt::piece_index_t{piece}, 0, static_cast<int>(out.size()));
      size_t at = 0;
      for (const auto& slice : slices) {
        const auto size = static_cast<size_t>(slice.size);
        // Pad files only align the next file to a piece boundary; their content is defined as
        // zeros, so nothing is opened for them.
        if (fs.pad_file_at(slice.file_index)) {
          std::memset(out.data() + at, 0, size);
          at += size;
          continue;
        }
        const std::string path = base + "/" + fs.file_path(slice.file_index);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Error::FromErrno("open " + path, errno);
        size_t got = 0;
        while (got < size) {
          // pread may deliver less than asked, so the loop goes on from the bytes already there.
          ssize_t n = ::pread(fd, out.data() + at + got, size - got, static_cast<off_t>(slice.offset) + static_cast<off_t>(got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            // Saved before the close, which may change errno. Zero marks the end of the file,
            // which has no errno of its own.
            const int err = n < 0 ? errno : 0;
            ::close(fd);
            return err ? Error::FromErrno("read " + path, err) : Error("read " + path + ": file is shorter than the torrent");
          }
          got += static_cast<size_t>(n);
        }
        ::close(fd);
        at += size;
      }
      // The buffer is reused from piece to piece, so slices that cover less than the span would
      // leave bytes of an earlier piece at its end.
      if (at != out.size()) return Error("piece outside the torrent's files");
      return Ok();
    });
  }
  const auto& client = std::get<std::shared_ptr<torrentclient::StorageClient>>(storage);
  if (!client) return Error("no storage");
  torrentclient::TorrentGeometry g;
  g.info_hash = torrent.GetInfoHash();
  g.name = ti->name();
  g.piece_length = ti->piece_length();
  g.num_pieces = ti->num_pieces();
  g.total_length = ti->total_size();
  const auto& fs = ti->files();
  // A torrent of one file is described by its name and total length alone, and its file list stays
  // empty.
  if (fs.num_files() > 1) {
    for (auto i : fs.file_range()) {
      torrentclient::TorrentFileEntry e;
      // libtorrent's paths begin with the torrent's name, which is stripped here: in a torrent
      // "album", "album/cd1/a.flac" becomes the parts "cd1" and "a.flac".
      std::filesystem::path rel = std::filesystem::path(fs.file_path(i)).lexically_relative(ti->name());
      for (const auto& part : rel) e.path.push_back(part.string());
      e.length = fs.file_size(i);
      g.files.push_back(std::move(e));
    }
  }
  auto opened = client->OpenTorrent(g);
  if (!opened.ok()) return opened.error();
  auto held = std::make_shared<OpenedStorage>();
  held->storage = *opened;
  return PieceReader([held](Torrent&, int piece, std::span<char> out) -> Status {
    size_t got = 0;
    while (got < out.size()) {
      auto n = held->storage->ReadAt(piece, static_cast<int64_t>(got), out.subspan(got));
      if (!n.ok()) return n.error();
      // A read of nothing before the span is full must be an error, or the loop would never end.
      if (*n == 0) return Error("short piece");
      got += *n;
    }
    return Ok();
  });
}

// Wires the uploader to the application. Host and service client are looked up at each call rather
// than kept, so one that is gone by then shows as null and becomes an error.
CloudUploadConfig CloudUploadConfigFor(std::function<ShareHost*()> host,
                                       std::function<ServerRequestsInterface*()> server) {
  CloudUploadConfig cfg;
  cfg.OpenPieces = [host](const std::shared_ptr<ShareInfo>& share, Torrent& torrent) -> Result<PieceReader> {
    ShareHost* shareHost = host ? host() : nullptr;
    if (!shareHost) return Error("the manager is stopping");
    auto meta = torrent.MetaInfo();
    if (!meta.ok()) return meta.error();
    auto parsed = ParseMetaInfo(*meta);
    if (!parsed.ok()) return parsed.error();
    std::string folder = std::filesystem::path(share->GetFilePath()).parent_path().string();
    // A bare file name has an empty parent: "video.mkv" gives ".", while "/data/video.mkv" gives
    // "/data".
    if (folder.empty()) folder = ".";
    auto storage = shareHost->StorageForShare(share, folder, true, parsed->InfoBytes);
    if (!storage.ok()) return storage.error();
    return OpenTorrentPieces(*storage, torrent);
  };
  cfg.PublishMagnetLink = [server](const std::string& shareUrl, const std::string& magnet,
                                   const std::string& token) -> Status {
    ServerRequestsInterface* requests = server ? server() : nullptr;
    if (!requests) return Error("no service client");
    return requests->PublishMagnetLink(shareUrl, magnet, token, false);
  };
  return cfg;
}

}  // namespace brindlemo::client
