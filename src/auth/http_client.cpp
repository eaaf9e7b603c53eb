/*
 * Sends blocking HTTP requests over a small pool of reusable libcurl handles. Do borrows a handle
 * with takeHandle, lets onHeader and onBody fill a Transfer on its own stack, and gives the handle
 * back with putHandle before it judges the outcome. The idle handles and the count of running
 * calls are shared between threads under mu_, and callers over the limit wait on cv_. Each
 * takeHandle needs exactly one putHandle, even when no handle could be made, or a slot is lost for
 * good.
 */
#include "auth/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>

#include "util/utf8.h"

namespace auth {

namespace {

// curl_global_init has to run before any handle is used, and call_once keeps clients built on
// different threads from running it twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  ServiceResponse resp;
  bool head_done = false;
};

// curl may deliver a body in many pieces, so each is appended. Returning any other count than size
// * n would make curl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->resp.body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer head (after "100 Continue" or an informational answer): start over.
    t->resp.headers.clear();
    t->head_done = false;
    return size * n;
  }
  // The blank line ends the head. From here on, Do treats a broken transfer as an answer with a
  // shortened body.
  if (line.empty()) {
    t->head_done = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value(util::utf8::TrimSpace(line.substr(colon + 1)));
    t->resp.headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

}  // namespace

// When a name was received more than once, the first value is returned; the others can be read
// from headers.
std::optional<std::string> ServiceResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::utf8::AsciiLower(k) == util::utf8::AsciiLower(name)) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(ClientOptions opts) : opts_(opts) { globalInit(); }

// Handles on loan are not in idle_, so no Do may still be running when the client is destroyed.
HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::takeHandle() const {
  util::UniqueLock l(mu_);
  // A limit of 0 means no limit. The slot is counted under the same lock that saw it free, so two
  // waiters cannot both take the last one.
  cv_.wait(l.Native(), [&] {
    mu_.AssertHeld();
    return opts_.max_in_flight == 0 || in_flight_ < opts_.max_in_flight;
  });
  ++in_flight_;
  if (!idle_.empty()) {
    void* h = idle_.back();
    idle_.pop_back();
    return h;
  }
  l.unlock();
  return curl_easy_init();
}

// Takes null as well, which only frees the slot. With the default options, 50 calls ending
// together leave 20 handles idle and the other 30 are closed, outside the lock.
void HttpClient::putHandle(void* h) const {
  util::UniqueLock l(mu_);
  --in_flight_;
  if (h && idle_.size() < opts_.max_idle) {
    idle_.push_back(h);
    h = nullptr;
  }
  l.unlock();
  cv_.notify_one();
  if (h) curl_easy_cleanup(static_cast<CURL*>(h));
}

util::Result<ServiceResponse> HttpClient::Do(const HttpRequest& req) const {
  CURL* h = static_cast<CURL*>(takeHandle());
  if (!h) {
    putHandle(nullptr);
    return util::Fail(req.method + " \"" + req.url + "\": cannot create a transfer");
  }
  // Drops the options of the previous request but keeps the handle's open connections, which is
  // what makes pooling worthwhile.
  curl_easy_reset(h);

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" of curl's own; the body goes at once.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout_ms));
  int64_t total = opts_.total_timeout_ms;
  // The shorter limit wins, and 0 means unset: a client limit of 60000 with a request limit of
  // 10000 gives 10000, and a client limit of 0 with 5000 gives 5000.
  if (req.timeout_ms > 0 && (total == 0 || req.timeout_ms < total)) total = req.timeout_ms;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.keepalive_seconds));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.keepalive_seconds));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.idle_close_seconds));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts_.expect_continue_ms));
  if (!opts_.use_environment_proxy) {
    // An empty proxy turns off the proxy and the environment's proxy variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    static const std::string kEmpty;
    const std::string& body = req.body ? *req.body : kEmpty;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // curl keeps only the pointer, so the bytes must live until the transfer ends; hence the
    // static empty string. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Read before the handle goes back, as another thread may take and reset it straight away.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  putHandle(h);

  t.resp.status = static_cast<int>(status);
  // An HTTP error such as 404 is a normal result here. A timeout halfway through the body of a 200
  // answer also succeeds, with the part that arrived, while one before the head is a failure.
  if (rc != CURLE_OK && !(t.head_done && status > 0)) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return util::Fail(req.method + " \"" + req.url + "\": " + why);
  }
  return std::move(t.resp);
}

const HttpClient& UserServiceClient() {
  static const HttpClient client([] {
    ClientOptions o;
    o.total_timeout_ms = 60000;
    o.connect_timeout_ms = 30000;
    o.keepalive_seconds = 30;
    o.idle_close_seconds = 90;
    o.expect_continue_ms = 1000;
    o.max_idle = 20;
    o.max_in_flight = 50;
    o.use_environment_proxy = false;
    return o;
  }());
  return client;
}

const HttpClient& UpdateCheckClient() {
  // Built on first use and then shared, so its calls draw on one pool; options not set here keep
  // their defaults.
  static const HttpClient client([] {
    ClientOptions o;
    o.total_timeout_ms = 15000;
    o.connect_timeout_ms = 10000;
    o.use_environment_proxy = true;
    return o;
  }());
  return client;
}

}  // namespace auth
