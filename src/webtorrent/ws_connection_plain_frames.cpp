// The plain connection's frame reading and writing, built apart from the
// rest of it (see ws_connection_session.h).

#include "webtorrent/ws_connection_session_frames.h"

namespace brindlemo::webtorrent::ws_session {

template void WsSession<WsPlainStream>::Read();
template void WsSession<WsPlainStream>::WriteNext();

}  // namespace brindlemo::webtorrent::ws_session
