#include "ai/model_endpoint.h"

#include <mutex>

namespace ai {
namespace {
std::mutex g_mu;
std::string g_endpoint = kBuiltinDefaultModelEndpoint;
}  // namespace

std::string DefaultModelEndpoint() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_endpoint;
}

void SetDefaultModelEndpoint(std::string url) {
  std::lock_guard<std::mutex> g(g_mu);
  g_endpoint = std::move(url);
}

}  // namespace ai
