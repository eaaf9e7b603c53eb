/*
 * Keeps one process-wide endpoint URL behind a mutex; readers get their own copy, so a later
 * change leaves it untouched.
 */
#include "ai/model_endpoint.h"

#include "util/mutex.h"

namespace ai {
namespace {
util::Mutex g_mu;
std::string g_endpoint GUARDED_BY(g_mu) = kBuiltinDefaultModelEndpoint;
}  // namespace

std::string DefaultModelEndpoint() {
  util::MutexLock g(g_mu);
  return g_endpoint;
}

void SetDefaultModelEndpoint(std::string url) {
  util::MutexLock g(g_mu);
  g_endpoint = std::move(url);
}

}  // namespace ai
