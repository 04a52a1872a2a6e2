#pragma once
// Outgoing connections go over TCP; uTP is the fallback for a peer that
// cannot be reached over TCP.
//
// libtorrent has one session-wide switch for outgoing uTP, and while it is on
// it dials every peer over uTP first (falling back to TCP by itself). So the
// engine keeps the switch off and turns it on only while a peer whose TCP
// dial failed waits for its uTP dial: until that dial starts, or until a
// limit passes (libtorrent may wait a while before it dials a peer that
// failed, or give it up). Each peer gets one fallback per limit. A peer that
// only uTP reaches (a relay tunnel's listener) gets the same wait at once.
//
// Owned by the engine client; used on its alert thread only.

#include <chrono>
#include <map>
#include <string>

namespace brindlemo::torrentclient {

class UtpFallback {
 public:
  using Clock = std::chrono::steady_clock;

  explicit UtpFallback(Clock::duration limit) : limit_(limit) {}

  // A TCP dial to `endpoint` failed at `now`. True when this starts the
  // peer's fallback: the caller dials it again, with outgoing uTP on.
  bool TcpDialFailed(const std::string& endpoint, Clock::time_point now);

  // `endpoint` is reached over uTP only (a relay tunnel): outgoing uTP is
  // on until its dial starts or the limit passes. The caller dials it.
  void UtpDialWanted(const std::string& endpoint, Clock::time_point now);

  // An outgoing uTP dial to `endpoint` started: its wait is over.
  void UtpDialStarted(const std::string& endpoint);

  // Whether outgoing uTP must be on at `now`: some peer still waits.
  bool UtpWanted(Clock::time_point now);

 private:
  const Clock::duration limit_;
  std::map<std::string, Clock::time_point> waiting_;  // endpoint -> wait ends
  std::map<std::string, Clock::time_point> started_;  // endpoint -> fallback started
};

}  // namespace brindlemo::torrentclient
