#pragma once
// HTTP calls on libcurl for the user service and the update check.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"

namespace auth {

// An answer as received.
struct ServiceResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;  // what could be read: a body cut short keeps what arrived
  std::optional<std::string> Header(std::string_view name) const;  // without regard to letter case
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the request has no body
  int64_t timeout_ms = 0;           // whole exchange; 0: the client's own limit
};

struct ClientOptions {
  int64_t total_timeout_ms = 0;     // whole call; 0: none
  int64_t connect_timeout_ms = 30000;
  int64_t keepalive_seconds = 30;
  int64_t idle_close_seconds = 90;  // an idle connection older than this is not reused
  int64_t expect_continue_ms = 1000;
  size_t max_idle = 20;             // kept-open handles (each keeps its connections)
  size_t max_in_flight = 50;        // calls beyond this wait for a free slot
  bool use_environment_proxy = false;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request. Fails when no answer arrived (no connection, time limit passed before the
  // answer's head). Once the head has arrived, a failure while reading the body keeps what was read.
  // The failure text names method and URL, never a header value or the body.
  util::Result<ServiceResponse> Do(const HttpRequest& req) const;

 private:
  void* takeHandle() const;
  void putHandle(void* h) const;

  ClientOptions opts_;
  mutable util::Mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<void*> idle_ GUARDED_BY(mu_);
  mutable size_t in_flight_ GUARDED_BY(mu_) = 0;
};

// The client of every call to the user service: 60 s per call, 30 s to connect, no proxy.
const HttpClient& UserServiceClient();
// The client of the update check: honours the environment's proxy settings, 15 s per call.
const HttpClient& UpdateCheckClient();

}  // namespace auth
