#pragma once
// The prepare-progress registry: the manager's record of each share
// preparation that a caller follows by a progress id (the browser page or a
// command-line invocation polling /prepare-progress).
//
// Owned by BrowserInteraction; every operation is safe from any thread (one
// mutex guards the whole map). Finished entries are kept at least ten
// minutes so a slow poller still sees the result.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "messages/local_api.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace brindlemo::utils_web {
class ResponseWriter;
}

namespace brindlemo::client {

struct prepareEntry {
  messages::PrepareProgress progress;
  bool finished = false;
  std::optional<messages::CreateTransferResponse> result;
  std::string err;
  SystemTime updated{};
};

class prepareProgressRegistry {
 public:
  explicit prepareProgressRegistry(Clock& clock = Clock::Real()) : clock_(clock) {}

  // Records progress; an entry that is already finished stays as it is.
  void set(const std::string& id, const messages::PrepareProgress& progress);
  // Marks the preparation as ended, with its answer on success or the error text.
  void finish(const std::string& id, std::optional<messages::CreateTransferResponse> result, const std::string& err);
  // A copy of the entry, or nullopt.
  std::optional<prepareEntry> get(const std::string& id) const;
  void clear(const std::string& id);

  // How long a finished entry stays before a later set or finish drops it.
  static constexpr std::chrono::seconds kKeepFinished{600};

 private:
  void sweepLocked();

  Clock& clock_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, prepareEntry> entries_;
};

// Answers a prepare-progress request for `id` from the registry: found or
// not, the progress, and the outcome once finished. An empty id is an error.
Status ServePrepareProgress(utils_web::ResponseWriter& w, const std::string& id, prepareProgressRegistry& registry);

}  // namespace brindlemo::client
