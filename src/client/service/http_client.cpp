/*
 * Sends HTTP requests over libcurl on the calling thread and hands the answer back as a stream.
 * HttpClient::Open creates a CurlTransfer, whose Start sets up the handles and runs Pump until the
 * answer's headers are in; Read runs Pump again when the buffer is empty, so nothing drives the
 * transfer between calls. While Pump runs, libcurl's callbacks fill the members that Start and
 * Read look at: status, headers, buffered body. Do is Open followed by ReadAll. ValidateUrl and
 * the query helpers need no transfer.
 */
#include "client/service/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace brindlemo::client {
namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl wants one global initialisation per process, before any handle
// exists and not racing another thread's; every path here goes through this.
void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Body bytes buffered ahead of the reader before the transfer is paused.
constexpr size_t kReadAheadLimit = 1 << 20;
// How long one wait for socket activity lasts before the context, the
// header time-out and a paused transfer are looked at again.
constexpr int kPollSliceMs = 20;

// Loopback addresses are never sent through a proxy; whatever the
// environment's no_proxy names is kept too (setting CURLOPT_NOPROXY would
// otherwise replace it).
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// One request and its answer. libcurl holds pointers to this object and its members from Start
// until the destructor, so it must stay at one address; Open therefore creates it on the heap.
class CurlTransfer : public HttpResponseStream {
 public:
  CurlTransfer(std::shared_ptr<Context> ctx, HttpRequest request, const HttpClientOptions& options)
      : ctx_(std::move(ctx)), request_(std::move(request)), options_(options) {}

  ~CurlTransfer() override {
    // The easy handle leaves the multi handle before either is freed, as libcurl asks. The header
    // list goes last because the easy handle uses it without a copy. After Abort the handle is
    // already out, and removing it again does nothing.
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  brindlemo::Status Start() {
    EnsureCurlInitialised();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return Error("could not create an HTTP transfer");
    error_buffer_[0] = '\0';

    curl_easy_setopt(easy_, CURLOPT_URL, request_.Url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, options_.MaxRedirects);
    no_proxy_ = NoProxyList();
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy_.c_str());
    if (options_.ConnectTimeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
    }
    if (options_.Timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
    }

    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::OnProgress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);

    const std::string& method = request_.Method;
    bool has_body = request_.Body.has_value() || static_cast<bool>(request_.BodyStream);
    if (request_.Body) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.Body->size()));
      // libcurl does not copy these bytes; they stay valid because request_ is a member and is not
      // changed after this.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.Body->data());
    } else if (request_.BodyStream) {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.ContentLength));
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlTransfer::OnRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    }
    // With a body libcurl already says POST and without one GET, so only another method needs its
    // name set. A GET with a body is set up as a POST above and then renamed here, which changes
    // the word in the request line and keeps the body.
    if (method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (has_body ? method != "POST" : method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool has_content_type = false;
    for (const auto& [name, value] : request_.Headers) {
      if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
      headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());
    }
    // libcurl would label a body as a form and wait for "100 Continue" on
    // large ones; neither is wanted: a body goes as it is, at once.
    if (has_body && !has_content_type) headers_ = curl_slist_append(headers_, "Content-Type:");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

    last_body_activity_ = SteadyClock::now();
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Error("could not start the HTTP transfer");
    Pump([this] { return headers_done_; });
    if (!headers_done_) {
      if (!done_) return Error("HTTP transfer ended without an answer");  // unreachable in practice
      if (auto err = TransferError()) return *err;
      // A finished transfer whose last header block never closed.
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code == 0) return Error("HTTP transfer ended without an answer");
      status_code_ = static_cast<int>(code);
      headers_done_ = true;
    }
    status_ = utils_web::StatusText(status_code_);
    return Ok();
  }

  int StatusCode() const override { return status_code_; }
  const std::string& Status() const override { return status_; }
  const utils_web::Headers& Headers() const override { return response_headers_; }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    Pump([this] { return read_pos_ < buffer_.size(); });
    // Buffered bytes are handed out before any error, so a transfer that breaks midway still
    // yields what arrived. The error comes from the Read that finds the buffer empty, and from
    // each one after it.
    if (read_pos_ < buffer_.size()) {
      size_t n = std::min(buf.size(), buffer_.size() - read_pos_);
      std::memcpy(buf.data(), buffer_.data() + read_pos_, n);
      read_pos_ += n;
      if (read_pos_ == buffer_.size()) {
        buffer_.clear();
        read_pos_ = 0;
      }
      return n;
    }
    if (auto err = TransferError()) return *err;
    return size_t{0};
  }

 private:
  // Drives the transfer on this thread until `ready` holds or it ends.
  template <class Pred>
  void Pump(Pred ready) {
    // The predicate is tested first, so data already buffered is returned even when the context
    // has ended meanwhile.
    while (!ready() && !done_) {
      if (ctx_->IsDone()) {
        Abort(ctx_->Err().value_or(Context::CanceledError()));
        return;
      }
      // OnRead moves last_body_activity_ forward with each piece of a streamed body, so a long
      // upload does not use up this time-out while pieces are still being taken.
      if (!headers_done_ && options_.ResponseHeaderTimeout.count() > 0 &&
          SteadyClock::now() - last_body_activity_ > options_.ResponseHeaderTimeout) {
        Abort(Error("timeout awaiting response headers"));
        return;
      }
      if (paused_ && buffer_.size() - read_pos_ < kReadAheadLimit) {
        // The flag is cleared before the call because curl_easy_pause may deliver the held bytes
        // through OnWrite at once, and OnWrite may set it again. Those bytes can also satisfy the
        // caller, hence the test that follows.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        if (ready()) break;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) break;
      if (!paused_) curl_multi_poll(multi_, nullptr, 0, kPollSliceMs, nullptr);
      else curl_multi_poll(multi_, nullptr, 0, 1, nullptr);
    }
  }

  // The first ending counts: a transfer that has finished keeps its own result. result_ stays
  // CURLE_OK on this path, which is why TransferError looks at abort_error_ before it.
  void Abort(Error why) {
    if (done_) return;
    done_ = true;
    abort_error_ = std::move(why);
    curl_multi_remove_handle(multi_, easy_);
  }

  // The error of an ended transfer, or nullopt when it succeeded.
  std::optional<Error> TransferError() const {
    if (abort_error_) return abort_error_;
    if (!done_ || result_ == CURLE_OK) return std::nullopt;
    // A failed body source and a cancelled context both make a callback stop the transfer, and
    // libcurl reports the same code for both. The source's own error is therefore checked first,
    // then the context; other failures use libcurl's text.
    if (body_error_) return Wrap("sending request body", *body_error_);
    if (result_ == CURLE_ABORTED_BY_CALLBACK && ctx_->IsDone()) {
      return ctx_->Err().value_or(Context::CanceledError());
    }
    std::string text = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(result_);
    return Error(text);
  }

  // libcurl calls this once per header line, the blank line that closes a block included.
  // Returning a count other than the one given would fail the transfer, so a line without a colon
  // is simply passed over.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new answer (an interim one, a redirect or the final one).
      self->response_headers_.clear();
      self->location_seen_ = false;
      size_t sp = line.find(' ');
      self->status_code_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return size * n;
    }
    std::string trimmed = Trim(line);
    if (trimmed.empty()) {
      int code = self->status_code_;
      // An interim 1xx block and a redirect about to be followed are not the answer the caller
      // waits for. A 302 with Location keeps Start waiting for the next block; a 302 without one
      // ends the wait.
      bool followed = IsRedirect(code) && self->location_seen_;
      if (code >= 200 && !followed) self->headers_done_ = true;
      return size * n;
    }
    size_t colon = trimmed.find(':');
    if (colon != std::string::npos) {
      std::string name = Trim(std::string_view(trimmed).substr(0, colon));
      std::string value = Trim(std::string_view(trimmed).substr(colon + 1));
      if (strcasecmp(name.c_str(), "Location") == 0) self->location_seen_ = true;
      self->response_headers_.emplace(std::move(name), std::move(value));
    }
    return size * n;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    self->headers_done_ = true;
    // Tested before appending, so the buffer can pass the limit by one piece: 1048575 unread bytes
    // and a piece of 16384 make 1064959, and the next piece pauses. libcurl keeps a refused piece
    // and delivers it again on resuming.
    if (self->buffer_.size() - self->read_pos_ >= kReadAheadLimit) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buffer_.append(data, size * n);
    return size * n;
  }

  static size_t OnRead(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    self->last_body_activity_ = SteadyClock::now();
    auto got = self->request_.BodyStream(std::span<char>(data, size * n));
    if (!got.ok()) {
      self->body_error_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, size * n);
  }

  // A non-zero return makes libcurl end the transfer, so a cancelled context is also noticed
  // inside curl_multi_perform, not just between Pump's rounds.
  static int OnProgress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<CurlTransfer*>(self_ptr);
    return self->ctx_->IsDone() ? 1 : 0;
  }

  std::shared_ptr<Context> ctx_;
  HttpRequest request_;
  HttpClientOptions options_;
  std::string no_proxy_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE];

  // Touched only on the thread that drives the transfer (libcurl calls
  // back on it from inside curl_multi_perform and curl_easy_pause).
  int status_code_ = 0;
  std::string status_;
  bool location_seen_ = false;
  utils_web::Headers response_headers_;
  bool headers_done_ = false;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> abort_error_;
  std::optional<Error> body_error_;
  std::string buffer_;
  // Bytes of buffer_ before this index have been handed out. Once the last byte is read, the
  // buffer is emptied and the index goes back to zero.
  size_t read_pos_ = 0;
  SteadyClock::time_point last_body_activity_;
};

}  // namespace

Result<std::string> HttpResponseStream::ReadAll(size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    // A body of exactly the limit passes. With a limit of 10, pieces of 6 and 5 make 11 and fail,
    // and what was collected is dropped.
    if (out.size() + *n > limit) return Error("answer body longer than " + std::to_string(limit) + " bytes");
    out.append(buf, *n);
  }
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {}

Result<std::unique_ptr<HttpResponseStream>> HttpClient::Open(const std::shared_ptr<Context>& ctx,
                                                             HttpRequest request) const {
  auto transfer = std::make_unique<CurlTransfer>(ctx ? ctx : Context::Background(), std::move(request), options_);
  BR_TRY(transfer->Start());
  return std::unique_ptr<HttpResponseStream>(std::move(transfer));
}

// An answer with an error status such as 404 is still a successful result here; only a failed
// transfer gives an error, so callers must look at status_code.
Result<utils_web::HttpResponse> HttpClient::Do(const std::shared_ptr<Context>& ctx, HttpRequest request) const {
  auto stream = Open(ctx, std::move(request));
  if (!stream.ok()) return stream.error();
  utils_web::HttpResponse resp;
  resp.status_code = (*stream)->StatusCode();
  resp.status = (*stream)->Status();
  resp.headers = (*stream)->Headers();
  auto body = (*stream)->ReadAll();
  if (!body.ok()) return body.error();
  resp.body = std::move(*body);
  return resp;
}

Status ValidateUrl(const std::string& url) {
  EnsureCurlInitialised();
  CURLU* u = curl_url();
  if (u == nullptr) return Error("invalid URL: out of memory");
  // The flag accepts schemes libcurl does not know, so this checks the form only; a scheme other
  // than http or https is refused later by the transfer's protocol list.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error(std::string("invalid URL: ") + curl_url_strerror(rc));
  return Ok();
}

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 128 up give valid indexes into kHex. A slash is 47, or 2 times 16
  // plus 15, and becomes %2F; "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace brindlemo::client
