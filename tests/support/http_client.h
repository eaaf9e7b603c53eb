#pragma once
// A small blocking HTTP client for tests, on libcurl. Every call is one request
// on a fresh connection with a whole-transfer time-out; a transport failure
// gives status 0 and the curl error text in `error`.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;                            // 0: no answer (see error)
  std::map<std::string, std::string> headers;  // lower-case names; repeated headers joined with ", "
  std::string body;
  std::string error;  // transport failure, empty when an answer arrived

  // The header's value, empty when absent (name in any letter case).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct UploadFile {
  std::string field{};
  std::string filename{};
  std::string content_type{};  // empty: application/octet-stream
  std::string data{};
};

class HttpClient {
 public:
  // `base_url` such as "http://127.0.0.1:8080"; paths are appended to it.
  explicit HttpClient(std::string base_url);

  HttpResponse Get(const std::string& path, const Headers& headers = {}) const;
  HttpResponse Post(const std::string& path, const std::string& body, const Headers& headers = {}) const;
  HttpResponse Put(const std::string& path, const std::string& body, const Headers& headers = {}) const;
  HttpResponse Delete(const std::string& path, const Headers& headers = {}) const;
  // Any method. A body is sent when it is not empty (or the method is POST/PUT/PATCH).
  // A JSON body gets "Content-Type: application/json" unless the headers name one.
  HttpResponse Request(const std::string& method, const std::string& path, const std::string& body = {},
                       const Headers& headers = {}) const;
  HttpResponse PostMultipart(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                             const std::vector<UploadFile>& files, const Headers& headers = {}) const;

  // Reads an answer as it arrives: `on_data` gets each piece of the body as soon as it is
  // received; returning false drops the connection (a client that goes away). The result holds
  // the status, the headers and the whole body received.
  HttpResponse Stream(const std::string& method, const std::string& path, const std::string& body,
                      const Headers& headers, const std::function<bool(std::string_view)>& on_data) const;
  // Reads an event stream: `on_event` gets the text after "data: " of each event ("data: ...\n\n")
  // as it arrives; returning false drops the connection.
  HttpResponse ReadEvents(const std::string& method, const std::string& path, const std::string& body,
                          const Headers& headers, const std::function<bool(const std::string&)>& on_event) const;

  // The whole-transfer time-out of later calls (default 30 s).
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_{30000};
};

}  // namespace testing_support
