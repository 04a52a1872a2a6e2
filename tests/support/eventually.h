#pragma once
// Polls a condition until it holds or the deadline passes, for tests that
// wait on work done by another thread with nothing to wait on directly.

#include <chrono>
#include <thread>

namespace brindlemo::testing {

template <class F>
bool Eventually(F&& done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace brindlemo::testing
