#pragma once
// A stand-in for the remote user service: an HTTP server on 127.0.0.1 (an
// ephemeral port) that records every request and answers as a test scripts it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A request header without regard to letter case; none when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // The body as JSON, or null when it is not JSON.
  std::string JSONField(std::string_view key) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;          // wait before answering
  bool drop = false;         // close the connection without an answer
};

class FakeUserService {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  FakeUserService();  // starts listening
  ~FakeUserService();
  FakeUserService(const FakeUserService&) = delete;
  FakeUserService& operator=(const FakeUserService&) = delete;

  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  int Port() const { return port_; }

  // Scripts the answer to a method and path (without query). Unscripted paths answer 404.
  void On(const std::string& method, const std::string& path, Handler h);
  void Reply(const std::string& method, const std::string& path, FakeReply r);
  // Answers one after the other; the last one repeats.
  void ReplySequence(const std::string& method, const std::string& path, std::vector<FakeReply> rs);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  size_t Count(const std::string& path) const;
  void ClearRequests();

  // JSON of the answers the service gives to a sign-in or refresh.
  static std::string TokenAnswer(const std::string& access, const std::string& refresh, long long expires_in,
                                 const std::string& username = "writer", const std::string& id = "u-1");
  static std::string UserJSON(const std::string& username, const std::string& id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A loopback port with nothing listening on it (for an unreachable service), the same one for the
// whole program, held so that no other program can take it (see held_port.h).
int UnusedPort();

}  // namespace testing_support
