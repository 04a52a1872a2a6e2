/*
 * Tracks, per endpoint, a wait that keeps outgoing uTP on and a start time that limits repeat
 * fallbacks. UtpWanted also prunes expired entries from both maps.
 */
#include "torrentclient/utp_fallback.h"

namespace brindlemo::torrentclient {

bool UtpFallback::TcpDialFailed(const std::string& endpoint, Clock::time_point now) {
  auto it = started_.find(endpoint);
  // started_ outlasts the wait, so a second failure within limit_ starts nothing even after
  // UtpDialStarted.
  if (it != started_.end() && now - it->second < limit_) return false;
  started_[endpoint] = now;
  waiting_[endpoint] = now + limit_;
  return true;
}

void UtpFallback::UtpDialWanted(const std::string& endpoint, Clock::time_point now) {
  waiting_[endpoint] = now + limit_;
}

void UtpFallback::UtpDialStarted(const std::string& endpoint) { waiting_.erase(endpoint); }

bool UtpFallback::UtpWanted(Clock::time_point now) {
  std::erase_if(waiting_, [now](const auto& w) { return w.second <= now; });
  std::erase_if(started_, [this, now](const auto& s) { return now - s.second >= limit_; });
  return !waiting_.empty();
}

}  // namespace brindlemo::torrentclient
