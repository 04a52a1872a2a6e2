#pragma once
// Choosing the engine's one listening port. Given port 0 for several
// interfaces the engine would let the system pick a port per interface, so
// the port we publish would accept on one address only. Instead a port that
// is free for TCP and UDP on every listen address is chosen once, and every
// interface listens on it. Safe from any thread.

#include <string>
#include <vector>

#include "utils/result.h"

namespace brindlemo::torrentclient {

// A port free for TCP and UDP on each address ("0.0.0.0", "[::]",
// "127.0.0.1", ...). Addresses of a family this host lacks are skipped.
Result<int> ChooseListenPort(const std::vector<std::string>& addresses);

}  // namespace brindlemo::torrentclient
