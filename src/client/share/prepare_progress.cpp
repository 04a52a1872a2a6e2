/*
 * Holds one entry per progress id, which set updates and finish closes, and answers polls from a
 * copy taken under the lock. Old finished entries are removed as a side effect of later writes, so
 * no timer is needed.
 */
#include "client/share/prepare_progress.h"

#include "utils_web/json_routines.h"

namespace brindlemo::client {

void prepareProgressRegistry::set(const std::string& id, const messages::PrepareProgress& progress) {
  std::lock_guard lock(mu_);
  auto& e = entries_[id];
  // A late report from a builder task must not change an outcome that is already recorded.
  if (e.finished) return;
  e.progress = progress;
  e.updated = clock_.Now();
  sweepLocked();
}

void prepareProgressRegistry::finish(const std::string& id, std::optional<messages::CreateTransferResponse> result,
                                     const std::string& err) {
  std::lock_guard lock(mu_);
  // Creates the entry if no progress was ever recorded, so an early failure can still be polled.
  auto& e = entries_[id];
  e.finished = true;
  e.result = std::move(result);
  e.err = err;
  e.updated = clock_.Now();
  sweepLocked();
}

std::optional<prepareEntry> prepareProgressRegistry::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void prepareProgressRegistry::clear(const std::string& id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

// The caller must hold mu_. Unfinished entries are never swept, whatever their age; they stay
// until finished or cleared.
void prepareProgressRegistry::sweepLocked() {
  auto now = clock_.Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.finished && now - it->second.updated > kKeepFinished) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

Status ServePrepareProgress(utils_web::ResponseWriter& w, const std::string& id, prepareProgressRegistry& registry) {
  if (id.empty()) return Error("no progress id given");
  messages::PrepareProgressResponse res;
  // Success speaks of the lookup only: an unknown id or a failed preparation is still answered
  // with it set.
  res.Success = true;
  if (auto entry = registry.get(id)) {
    res.Found = true;
    res.Progress = entry->progress;
    if (entry->finished) {
      res.Finished = true;
      res.Result = entry->result;
      res.ErrorMessage = entry->err;
    }
  }
  return utils_web::WriteJsonResponse(w, res);
}

}  // namespace brindlemo::client
