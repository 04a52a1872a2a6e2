/*
 * Finds this user's manager on the loopback ports, posts requests to it and shows how a share's
 * preparation advances. A port is accepted only when its /ping answer matches and its socket has
 * the right owner. A share request carries a progress id, and WatchPrepareProgress polls with the
 * same id on a thread of its own, passing what it finds to a reporter such as the one that drives
 * the terminal bar. Request and watcher share no state here; the id is their only link.
 */
#include "client/app/manager_protocol.h"

#include <unistd.h>

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "client/localapi/browser_interaction.h"
#include "client/localapi/loopback_http.h"
#include "client/localapi/socket_owner.h"
#include "utils/caller.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/progress_bar.h"
#include "utils/redact.h"
#include "utils/text.h"
#include "utils_web/json_routines.h"

namespace brindlemo::client {

namespace {

// Probes and polls go to a process on this machine, which answers /ping at
// once; a program that holds the connection longer is not a manager to hand
// work to, and every invocation waits this long for each such port.
constexpr std::chrono::milliseconds kProbeTimeout{1000};
// Polls run one at a time on the watcher's thread, so one that takes longer than this delays the
// next.
constexpr std::chrono::milliseconds kPollInterval{250};


}  // namespace

// Compares numeric user ids. An owner that cannot be determined is an error too, so Ok means a
// proven match. The user name is looked up only for the message, which falls back to the number.
Status CheckManagerOwner(int port) {
  auto uid = localapi::ListenerOwnerUid(port);
  if (!uid.ok()) return Wrap("checking the manager's owner", uid.error());
  if (*uid != utils::CurrentUserId()) {
    auto name = utils::UserNameFromUid(*uid);
    return Error("the program on port " + std::to_string(port) + " runs as user " +
                 (name.ok() ? *name : std::to_string(*uid)) + ", not as " + utils::GetUserName());
  }
  return Ok();
}

// Every failure, from a refused connection to a malformed answer, gives false rather than an
// error, so the search can go on to the next port.
bool managerIsRunningOnPort(const utils::Environment& env, int port) {
  localapi::LoopbackRequest req;
  req.port = port;
  req.target = "/ping";
  req.timeout = kProbeTimeout;
  auto res = localapi::DoLoopbackRequest(req);
  if (!res.ok()) {
    utils::Log().Debugf("{}", res.error().Text());
    return false;
  }
  if (res->status_code != 200) return false;
  utils::Log().Debugf("{}", res->body);
  auto j = JsonParse(res->body);
  messages::PingResponse ping;
  if (!j.ok()) {
    utils::Log().Warnf("Could not unmarshal ping response: {}", j.error().Text());
    return false;
  }
  if (auto st = messages::FromJson(*j, ping); !st.ok()) {
    utils::Log().Warnf("Could not unmarshal ping response: {}", st.error().Text());
    return false;
  }
  if (ping.AppName != messages::kManagerAppName || ping.Env != env.Name || ping.User != utils::GetUserName()) return false;
  // The answer alone can be forged by any local program; the socket's owner
  // cannot.
  if (auto st = CheckManagerOwner(port); !st.ok()) {
    utils::Log().Warnf("Ignoring manager on port {}: {}", port, st.error().Text());
    return false;
  }
  return true;
}

// Tries the ports one after another in list order, so two programs that accept but stay silent
// ahead of the manager add about two seconds.
Result<int> FindRunningManagerPort(const utils::Environment& env) {
  for (int port : localapi::managerPorts()) {
    if (managerIsRunningOnPort(env, port)) return port;
  }
  return Error("could not find running manager");
}

Result<messages::CreateTransferResponse> SendRequestToManager(int port, const std::optional<Json>& record,
                                                              const std::string& endpoint) {
  std::string body;
  if (record) {
    body = JsonDump(*record);
    // Redaction works on a copy used for the log; the body to send was already dumped from the
    // untouched record.
    Json logged = *record;
    utils::RedactJson(logged);
    utils::Log().Debugf("request body: {}", JsonDump(logged));
  } else {
    utils::Log().Debugf("request body: {}", "");
  }
  // Unlike the probes, this request sets no timeout of its own and keeps the default.
  localapi::LoopbackRequest req;
  req.method = "POST";
  req.port = port;
  req.target = "/" + endpoint;
  req.content_type = "application/json";
  req.body = std::move(body);
  auto res = localapi::DoLoopbackRequest(req);
  if (!res.ok()) return res.error();
  messages::CreateTransferResponse answer;
  BR_TRY(utils_web::StructFromResponse(*res, answer));
  // A well-formed answer can still report a failure; making it an error lets callers test ok()
  // alone.
  if (!answer.Success) return Error(answer.ErrorMessage);
  return answer;
}

Result<messages::CreateTransferResponse> SendShareFileRequestWithProgress(int port, const std::string& path,
                                                                          const std::string& cloudUploadToken,
                                                                          bool encrypt,
                                                                          const std::string& progressId) {
  // The port may have changed hands since it was found, so the owner is checked again just before
  // the path and token are sent.
  BR_TRY(CheckManagerOwner(port));
  messages::FileRequest fr;
  fr.File = path;
  fr.CloudUploadToken = cloudUploadToken;
  // The field on the wire is the negation: encrypt true is sent as NoEncryption false.
  fr.NoEncryption = !encrypt;
  fr.ProgressId = progressId;
  Json j;
  to_json(j, fr);
  return SendRequestToManager(port, j, "create-transfer");
}

Result<messages::CreateTransferResponse> SendDownloadFileRequest(int port, const Json& shareRecord) {
  BR_TRY(CheckManagerOwner(port));
  return SendRequestToManager(port, shareRecord, "register-file");
}

Result<messages::CreateTransferResponse> SendShutdownRequest(int port) {
  return SendRequestToManager(port, std::nullopt, "shutdown");
}

std::string NewProgressId() {
  unsigned char bytes[8];
  // RAND_bytes returns 1 on success. Both the hex form and the decimal fallback hold only letters
  // and digits, which is why getPrepareProgress can put the id into its URL without escaping.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  return HexString(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// A failed poll and an unknown id look alike to the caller; the watcher simply skips the report
// and tries again at the next tick.
std::optional<PolledProgress> getPrepareProgress(int port, const std::string& progressId) {
  localapi::LoopbackRequest req;
  req.port = port;
  req.target = "/prepare-progress?id=" + progressId;
  req.timeout = kProbeTimeout;
  auto res = localapi::DoLoopbackRequest(req);
  if (!res.ok()) return std::nullopt;
  auto j = JsonParse(res->body);
  if (!j.ok()) return std::nullopt;
  messages::PrepareProgressResponse ppr;
  if (!messages::FromJson(*j, ppr).ok() || !ppr.Success || !ppr.Found) return std::nullopt;
  return PolledProgress{ppr.Progress.Phase, ppr.Progress.Done, ppr.Progress.Total};
}

std::function<void()> WatchPrepareProgress(int port, const std::string& progressId, ProgressReporter reporter) {
  struct Watch {
    Notification stop;
    std::once_flag once;
    std::thread task;
    // Ends the thread when the stop function is dropped without being called; destroying a
    // std::thread that is still joinable would terminate the process.
    ~Watch() {
      stop.Fire();
      if (task.joinable()) task.join();
    }
  };
  auto watch = std::make_shared<Watch>();
  // The thread holds a raw pointer, because a shared one would keep the Watch alive and its
  // destructor would never run to stop the loop. The pointer stays valid since the destructor
  // joins before the members go.
  watch->task = std::thread([watch = watch.get(), port, progressId, reporter = std::move(reporter)] {
    Ticker ticker(Clock::Real(), kPollInterval);
    for (;;) {
      // Index 0 is the stop signal. It is looked at only between polls, so stopping can wait for a
      // poll in progress.
      if (WaitAny({&watch->stop, &ticker.C}) == 0) break;
      ticker.C.TryReceive();
      if (auto p = getPrepareProgress(port, progressId)) reporter(p->phase, p->done, p->total);
    }
  });
  return [watch] {
    // A second caller waits until the first has joined, so once any call returns the reporter is
    // no longer running. The reporter must not call this itself, or the thread would join itself.
    std::call_once(watch->once, [&] {
      watch->stop.Fire();
      if (watch->task.joinable()) watch->task.join();
    });
  };
}

namespace {

class TerminalBar : public ProgressBarSink {
 public:
  TerminalBar() : bar_(utils::NewProgressBar("Preparing share")) {}
  void Phase(const std::string& name) override { bar_->Phase(name); }
  void Update(int64_t done, int64_t total) override { bar_->Update(done, total); }
  void Finish() override { bar_->Finish(); }

 private:
  std::shared_ptr<utils::ProgressBar> bar_;
};

}  // namespace

std::pair<ProgressReporter, std::function<void()>> NewSharePrepProgressBarOn(std::shared_ptr<ProgressBarSink> bar) {
  struct State {
    std::mutex mu;
    // Starts with the title TerminalBar gives its bar, so a first report of that phase does not
    // begin it again.
    std::string lastPhase = "Preparing share";  // guarded by mu
  };
  auto state = std::make_shared<State>();
  ProgressReporter reporter = [bar, state](const std::string& phase, int64_t done, int64_t total) {
    if (phase == "Done") {
      bar->Finish();
      return;
    }
    bool changed;
    {
      // The lock covers only the comparison and the store; it is released before the bar is
      // called.
      std::lock_guard lock(state->mu);
      changed = phase != state->lastPhase;
      state->lastPhase = phase;
    }
    if (changed) bar->Phase(phase);
    // A report with total 0 can change the phase but leaves the bar's count alone.
    if (total > 0) bar->Update(done, total);
  };
  // The bar may receive Finish twice, from a "Done" report and from this function, so a sink has
  // to accept that.
  return {reporter, [bar] { bar->Finish(); }};
}

std::pair<ProgressReporter, std::function<void()>> NewSharePrepProgressBar() {
  return NewSharePrepProgressBarOn(std::make_shared<TerminalBar>());
}

}  // namespace brindlemo::client
