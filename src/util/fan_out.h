#pragma once
// Work spread over a few threads at once, the caller's among them.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "util/error.h"

namespace util {

// Runs work(i) for every i below count, on up to `threads` threads (the caller's among them), and
// gives each one's outcome. A thread that cannot be started leaves its share to the others.
template <class Work>
std::vector<Status> OnThreads(size_t count, size_t threads, Work work) {
  std::atomic<size_t> next{0};
  std::vector<Status> outcomes(count);
  auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) outcomes[i] = work(i);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(threads, count); ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer helpers, the same work
    }
  }
  run();
  for (auto& h : helpers) h.join();
  return outcomes;
}

// The first failure among the outcomes, or success.
inline Status FirstFailure(const std::vector<Status>& outcomes) {
  for (const auto& st : outcomes) {
    if (!st) return st;
  }
  return {};
}

}  // namespace util
