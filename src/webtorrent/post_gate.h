#pragma once
// Hands work from another thread (the WebRTC transport's) to an
// io_context until shut; after that the work is dropped. The transport
// may call back after our side has closed and its io_context is gone;
// its callbacks hold the gate, never the io_context itself.
//
// Safe from any thread; shared by the callbacks that use it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <utility>

namespace brindlemo::webtorrent {

class PostGate {
 public:
  explicit PostGate(boost::asio::io_context& io) : io_(&io) {}

  template <class F>
  void Post(F&& work) {
    std::lock_guard lock(mu_);
    if (io_ != nullptr) boost::asio::post(*io_, std::forward<F>(work));
  }
  void Shut() {
    std::lock_guard lock(mu_);
    io_ = nullptr;
  }

 private:
  std::mutex mu_;
  boost::asio::io_context* io_;  // guarded by mu_; null once shut
};

}  // namespace brindlemo::webtorrent
