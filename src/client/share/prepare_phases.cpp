/*
 * Adapts progress receivers of different shapes to one callback type and calls them one after
 * another on the reporting thread.
 */
#include "client/share/prepare_phases.h"

#include "client/share/prepare_progress.h"

namespace brindlemo::client {

PrepareReporter NewPrepareReporter(std::vector<ProgressFunc> callbacks) {
  return [callbacks = std::move(callbacks)](const std::string& phase, int64_t done, int64_t total) {
    messages::PrepareProgress p{phase, done, total};
    for (const auto& cb : callbacks) {
      if (cb) cb(p);
    }
  };
}

// The registry is captured by reference and must outlive the callback.
ProgressFunc RegistryProgressFunc(prepareProgressRegistry& registry, std::string progressId) {
  return [&registry, id = std::move(progressId)](const messages::PrepareProgress& p) { registry.set(id, p); };
}

ProgressFunc ProgressFuncOf(std::function<void(const std::string&, int64_t, int64_t)> f) {
  // Keeps an empty function empty, so the reporter skips it; wrapped, it would throw when called.
  if (!f) return nullptr;
  return [f = std::move(f)](const messages::PrepareProgress& p) { f(p.Phase, p.Done, p.Total); };
}

}  // namespace brindlemo::client
