/*
 * A WebSocket server runs on one background thread as chains of asynchronous steps: each accept
 * starts the next, each read starts the next, and writes go on while a connection has queued text.
 * Connections belong to that thread, so sending, dropping and shutting down are posted to it
 * instead of touching them directly. Received frames and the accept count travel the other way
 * under a mutex, with a condition variable to wake a waiting test.
 */
#include "support/fake_ws_tracker.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace brindlemo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeWsTracker::Impl : std::enable_shared_from_this<Impl> {
  // One accepted connection. A member type, not one local to this file:
  // the unity build includes this file into a batch, where a member of
  // file-local type draws a linkage warning.
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer in;
    // The front element is the text being written. It has to stay in place until that write ends,
    // because async_write does not copy it; push_back on a deque leaves it where it is.
    std::deque<std::string> out;
    // True from the end of the handshake until a read fails or the connection is dropped; Send
    // skips connections where it is false.
    bool open = false;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> received;  // guarded by mu
  int accepted = 0;                  // guarded by mu
  std::vector<std::shared_ptr<Conn>> conns;  // io thread only

  void Accept() {
    // Holding self keeps Impl alive until the handler has run. Closing the acceptor completes this
    // with an error, which ends the accept chain.
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s));
      self->conns.push_back(c);
      c->ws.async_accept([self, c](beast::error_code ec) {
        if (ec) return;
        c->open = true;
        c->ws.text(true);
        {
          std::lock_guard lock(self->mu);
          ++self->accepted;
        }
        self->cv.notify_all();
        self->Read(c);
        if (!c->out.empty()) self->Write(c);
      });
      // Started without waiting for the handshake above, so a slow client does not hold up the
      // next one.
      self->Accept();
    });
  }

  void Read(const std::shared_ptr<Conn>& c) {
    c->ws.async_read(c->in, [self = shared_from_this(), c](beast::error_code ec, size_t) {
      if (ec) {
        c->open = false;
        return;
      }
      {
        std::lock_guard lock(self->mu);
        self->received.push_back(beast::buffers_to_string(c->in.data()));
      }
      // Without this the next frame would be appended to the old one and recorded together with
      // it.
      c->in.consume(c->in.size());
      self->cv.notify_all();
      self->Read(c);
    });
  }

  void Write(const std::shared_ptr<Conn>& c) {
    c->ws.async_write(asio::buffer(c->out.front()), [self = shared_from_this(), c](beast::error_code ec, size_t) {
      if (ec) return;
      c->out.pop_front();
      if (!c->out.empty()) self->Write(c);
    });
  }
};

FakeWsTracker::FakeWsTracker() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system pick a free port, which Url reads back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The first accept must be pending before the thread starts, since run() returns as soon as
  // there is no work.
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeWsTracker::~FakeWsTracker() {
  asio::post(impl_->io, [impl = impl_] {
    impl->acceptor.close();
    for (auto& c : impl->conns) beast::get_lowest_layer(c->ws).close();
    impl->conns.clear();
  });
  // With the listener and every socket closed the io_context runs out of
  // work and its thread ends.
  impl_->thread.join();
}

std::string FakeWsTracker::Url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/announce";
}

int FakeWsTracker::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::optional<std::string> FakeWsTracker::Next(std::chrono::milliseconds within) {
  std::unique_lock lock(impl_->mu);
  // The predicate returns a frame that came earlier at once, and sends the wait back to sleep when
  // the wake-up was only for a new connection.
  if (!impl_->cv.wait_for(lock, within, [&] { return !impl_->received.empty(); })) return std::nullopt;
  std::string s = std::move(impl_->received.front());
  impl_->received.pop_front();
  return s;
}

void FakeWsTracker::Send(const std::string& text) {
  asio::post(impl_->io, [impl = impl_, text] {
    // Searches from the newest connection back to the first open one; with none open the text is
    // dropped.
    for (auto it = impl->conns.rbegin(); it != impl->conns.rend(); ++it) {
      auto& c = *it;
      if (!c->open) continue;
      c->out.push_back(text);
      // A size of 1 means no write is under way, so one starts here. With more, the running
      // write's handler takes the next text, which keeps writes from overlapping.
      if (c->out.size() == 1) impl->Write(c);
      return;
    }
  });
}

void FakeWsTracker::DropConnections() {
  asio::post(impl_->io, [impl = impl_] {
    for (auto& c : impl->conns) {
      c->open = false;
      beast::get_lowest_layer(c->ws).close();
    }
    impl->conns.clear();
  });
}

}  // namespace brindlemo::testing
