#pragma once
// One HTTP exchange on libcurl, watched by call contexts: the transfer runs on a multi handle of
// its own that a cancel wakes at once, deadlines are looked at every 100 ms, and curl's progress
// callback refuses to go on once a context is done. Connections are kept per share (one per
// transport), so calls to one provider reuse them. The transport's own: a call to a provider goes
// through ProviderTransport (ai/transport/provider_transport.h), which keeps the key out of what
// comes back, never through this directly.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/base/call_context.h"
#include "util/error.h"

namespace ai {

// A curl share handle with its locks: connections and DNS answers shared by the handles of one
// client.
class CurlShare {
 public:
  static util::Result<std::shared_ptr<CurlShare>> Make();
  ~CurlShare();
  void* Handle() const { return share_; }

 private:
  CurlShare() = default;
  void* share_ = nullptr;
  struct Locks;
  std::unique_ptr<Locks> locks_;
  friend struct CurlShareAccess;
};

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;      // "Name: value"
  std::string body;                      // sent for POST
  std::chrono::milliseconds timeout{0};  // whole transfer; 0: none
  std::shared_ptr<CurlShare> share;      // null: no sharing
  // Once the answer's head is in: its status and its Content-Type (empty when it has none).
  std::function<void(long status, std::string_view content_type)> on_head;
  std::function<bool(std::string_view)> on_body;  // false stops the transfer
};

// Runs the exchange. Fails with "<Method> \"<url>\": <reason>" when the transfer fails, with the
// time-out text (TimedOut in ai/base/call_context.h) when its time-out or the deadline of `ctx`
// comes first, and with "context canceled" when either context is cancelled; a body refused by
// on_body is no failure. *status gets the answer's code.
util::Status PerformCurl(const CurlRequest& req, const CallContext& ctx, const CallContext& stop,
                         long* status);

}  // namespace ai
