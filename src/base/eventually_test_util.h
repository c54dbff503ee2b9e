#pragma once
// For tests: polls a condition that other threads or processes make true, bounded in time.

#include <chrono>
#include <functional>
#include <thread>

namespace zelqora::base {

// Polls `pred` every `poll` until it holds (true) or `limit` has passed (false).
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace zelqora::base
