/*
 * Frames move in two chains, one reading and one writing, where each completion starts the next
 * operation. The captured pointer keeps the session alive meanwhile.
 */
#pragma once
// The frame reading and writing of a WebSocket connection, for the files
// that instantiate them.

#include <string>

#include "webtorrent/ws_connection_session.h"

namespace brindlemo::webtorrent::ws_session {

template <class Stream>
void WsSession<Stream>::Read() {
  ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Fail("reading", ec);
    if (self->closed_) return;
    std::string text = beast::buffers_to_string(self->in_.data());
    self->in_.consume(self->in_.size());
    if (self->handlers_.on_message) self->handlers_.on_message(std::move(text));
    // The message handler may have closed the connection.
    if (!self->closed_) self->Read();
  });
}

template <class Stream>
void WsSession<Stream>::WriteNext() {
  ws_.async_write(asio::buffer(out_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Fail("writing", ec);
    if (self->closed_) return;
    // Popped only now, because the write used this string's memory and Send() takes a non-empty
    // queue for a running write.
    self->out_.pop_front();
    if (!self->out_.empty()) self->WriteNext();
  });
}

}  // namespace brindlemo::webtorrent::ws_session
