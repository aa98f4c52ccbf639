#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmora::testing {

// Waits for a condition that nothing announces (a process gone, a record logged, a window shown):
// checks it every `every` until it holds; false when `timeout` passes first.
inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace velmora::testing
