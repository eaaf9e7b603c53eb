#pragma once
// Waiting in tests for something another thread or process does.
#include <chrono>
#include <thread>

namespace testing_support {

// How long a test waits for an event before it gives up. Wide on purpose: work that takes a few
// milliseconds alone can take seconds on a machine that runs other builds, or under a sanitizer.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(60);

// Looks at `done` every few milliseconds until it holds (true) or `limit` has passed (false, after
// one last look).
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace testing_support
