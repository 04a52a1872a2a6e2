#pragma once
// The command-line side of the manager protocol: finding a running manager
// of this environment and user, posting requests to it, following a share's
// preparation by polling, and drawing that progress.
//
// Free functions, safe from any thread. A watcher started by
// WatchPrepareProgress runs on a task of its own until its stop function is
// called (any number of times, from any thread).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "messages/local_api.h"
#include "utils/environment.h"
#include "utils/json.h"
#include "utils/result.h"

namespace brindlemo::client {

// (phase, done, total); also usable as a share-preparation progress callback.
using ProgressReporter = std::function<void(const std::string& phase, int64_t done, int64_t total)>;

// The first port of the manager port list where a manager of this
// environment and user answers /ping and whose listening socket belongs to
// this user; the error "could not find running manager" when none does.
Result<int> FindRunningManagerPort(const utils::Environment& env);
bool managerIsRunningOnPort(const utils::Environment& env, int port);

// Posts `record` (or an empty body) as JSON to "/<endpoint>" and decodes the
// answer. A status other than 200 is the error "Status code is not 200: "
// and the status text; an answer with success false is an error with the
// answer's error_message.
Result<messages::CreateTransferResponse> SendRequestToManager(int port, const std::optional<Json>& record,
                                                              const std::string& endpoint);
Result<messages::CreateTransferResponse> SendShareFileRequestWithProgress(int port, const std::string& path,
                                                                          const std::string& cloudUploadToken,
                                                                          bool encrypt,
                                                                          const std::string& progressId);
// Posts the whole share record (its JSON form) to "/register-file".
Result<messages::CreateTransferResponse> SendDownloadFileRequest(int port, const Json& shareRecord);
Result<messages::CreateTransferResponse> SendShutdownRequest(int port);

// 16 lower-case hex digits from the secure random source (or the current
// time in Unix nanoseconds when that source fails).
std::string NewProgressId();

// Polls /prepare-progress every 250 ms and hands what it finds to `reporter`.
// Returns the stop function.
std::function<void()> WatchPrepareProgress(int port, const std::string& progressId, ProgressReporter reporter);

struct PolledProgress {
  std::string phase;
  int64_t done = 0;
  int64_t total = 0;
};
// One poll; nullopt on any failure or when the manager has no such entry.
std::optional<PolledProgress> getPrepareProgress(int port, const std::string& progressId);

// The terminal bar that a share preparation's phases drive.
class ProgressBarSink {
 public:
  virtual ~ProgressBarSink() = default;
  virtual void Phase(const std::string& name) = 0;
  virtual void Update(int64_t done, int64_t total) = 0;
  virtual void Finish() = 0;
};

// A reporter drawing on a progress bar (phase changes start a new phase;
// "Done" finishes the bar), and the finish function.
std::pair<ProgressReporter, std::function<void()>> NewSharePrepProgressBar();
// The same over a given bar (tests).
std::pair<ProgressReporter, std::function<void()>> NewSharePrepProgressBarOn(std::shared_ptr<ProgressBarSink> bar);

// Whether the socket listening on 127.0.0.1:port belongs to this process's
// user; requests that carry a path, a key fragment or a token go only there.
Status CheckManagerOwner(int port);

}  // namespace brindlemo::client
