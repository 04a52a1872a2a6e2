// Settings every test of this executable starts with, made before any test
// runs. Managers made in this process, and the manager processes tests
// start (they inherit the environment), keep WebTorrent off: no WebSocket
// tracker connection and no WebRTC thread unless a test asks for them.

#include <cstdlib>

namespace {

const bool kWebTorrentOff = [] { return ::setenv("DISABLE_WEBTORRENT", "true", 0) == 0; }();

}  // namespace
