// The TLS connection's frame reading and writing, built apart from the rest
// of it (see ws_connection_session.h).

#include "webtorrent/ws_connection_session_frames.h"

namespace brindlemo::webtorrent::ws_session {

template void WsSession<WsTlsStream>::Read();
template void WsSession<WsTlsStream>::WriteNext();

}  // namespace brindlemo::webtorrent::ws_session
