/*
 * Turns each client call into one blocking libcurl transfer through Perform, which sets up a fresh
 * handle, runs it and frees everything before returning. Meanwhile curl calls OnHeader and OnBody,
 * which fill the HttpResponse through a shared Transfer. The public methods differ in what they
 * pass: a plain body, a multipart builder or a reader for arriving data. Header names are stored
 * in lower case, which the lookups rely on.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace testing_support {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl_global_init has to run before handles are used; call_once keeps clients on several threads
// from running it twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse* resp;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  bool stopped_by_reader = false;
};

// The piece joins the body before the reader sees it, so the piece that made the reader stop is
// still in the result. A return other than n makes curl end with CURLE_WRITE_ERROR, which Perform
// checks together with stopped_by_reader.
size_t OnBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  std::string_view piece(ptr, n);
  t->resp->body.append(piece);
  if (t->on_data != nullptr && !(*t->on_data)(piece)) {
    t->stopped_by_reader = true;
    return 0;  // aborts the transfer: the connection is dropped
  }
  return n;
}

size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new answer (after an interim one)
    return n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon; it still returns n, as less would abort the
  // transfer.
  if (colon == std::string_view::npos) return n;
  std::string name = Lower(Trim(line.substr(0, colon)));
  std::string value(Trim(line.substr(colon + 1)));
  // Two lines "X-A: 1" and "x-a: 2" end up as one entry, x-a with "1, 2".
  auto [it, inserted] = t->resp->headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
  return n;
}

bool HasHeaderNamed(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) return true;
  }
  return false;
}

HttpResponse Perform(const std::string& url, const std::string& method, const std::string* body, const Headers& headers,
                     curl_mime* (*make_mime)(CURL*, const void*), const void* mime_arg,
                     const std::function<bool(std::string_view)>* on_data, std::chrono::milliseconds timeout) {
  GlobalInit();
  HttpResponse resp;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    resp.error = "curl_easy_init failed";
    return resp;
  }
  Transfer t{&resp, on_data};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // An empty proxy overrides proxy settings in the environment, so requests go straight to the
  // server.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

  struct curl_slist* list = nullptr;
  // A name with nothing after the colon removes the header: curl then does not announce a larger
  // body and wait for a 100 answer before sending it.
  list = curl_slist_append(list, "Expect:");
  for (const auto& [k, v] : headers) {
    // To curl, "X-A:" would mean dropping the header; "X-A;" sends it with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }

  curl_mime* mime = nullptr;
  // NOBODY tells curl that no body follows the headers; HEAD set as a custom method would leave it
  // waiting for one. A body passed with HEAD is not sent.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (make_mime != nullptr) {
    mime = make_mime(curl, mime_arg);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // With an empty body, POST still sends a length of 0, while DELETE sends no body at all.
    bool send_body = body != nullptr && (!body->empty() || method == "POST" || method == "PUT" || method == "PATCH");
    if (send_body) {
      // curl keeps this pointer without copying, so the body must live until the transfer ends;
      // the explicit size lets it hold zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      if (!HasHeaderNamed(headers, "Content-Type")) {
        // Without a type, curl would label the body as a URL-encoded form. The guess looks at the
        // first character after blanks: " [1]" counts as JSON, "12" as plain text.
        std::string_view b = Trim(*body);
        bool json = !b.empty() && (b.front() == '{' || b.front() == '[');
        list = curl_slist_append(list, json ? "Content-Type: application/json" : "Content-Type: text/plain");
      }
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  resp.status = status;
  // A stop asked for by the reader is no failure, so error stays empty. If the connection breaks
  // after the status line, status and headers are kept beside the error.
  if (rc != CURLE_OK && !(t.stopped_by_reader && rc == CURLE_WRITE_ERROR)) {
    resp.error = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    if (resp.status == 0) resp.headers.clear();
  }
  if (mime != nullptr) curl_mime_free(mime);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return resp;
}

struct MultipartArgs {
  const std::vector<std::pair<std::string, std::string>>* fields;
  const std::vector<UploadFile>* files;
};

// Perform frees the returned parts. Sizes are passed along so that values and file data may hold
// zero bytes.
curl_mime* MakeMultipart(CURL* curl, const void* arg) {
  const auto* a = static_cast<const MultipartArgs*>(arg);
  curl_mime* mime = curl_mime_init(curl);
  for (const auto& [name, value] : *a->fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.data(), value.size());
  }
  for (const auto& f : *a->files) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, f.field.c_str());
    curl_mime_filename(part, f.filename.c_str());
    curl_mime_type(part, f.content_type.empty() ? "application/octet-stream" : f.content_type.c_str());
    curl_mime_data(part, f.data.data(), f.data.size());
  }
  return mime;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool HttpResponse::HasHeader(std::string_view name) const { return headers.count(Lower(name)) > 0; }

// Paths bring their own leading slash: a base ending in "8080/" plus "/x" gives "8080/x", not
// "8080//x".
HttpClient::HttpClient(std::string base_url) : base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

HttpResponse HttpClient::Get(const std::string& path, const Headers& headers) const {
  return Request("GET", path, {}, headers);
}

HttpResponse HttpClient::Post(const std::string& path, const std::string& body, const Headers& headers) const {
  return Request("POST", path, body, headers);
}

HttpResponse HttpClient::Put(const std::string& path, const std::string& body, const Headers& headers) const {
  return Request("PUT", path, body, headers);
}

HttpResponse HttpClient::Delete(const std::string& path, const Headers& headers) const {
  return Request("DELETE", path, {}, headers);
}

HttpResponse HttpClient::Request(const std::string& method, const std::string& path, const std::string& body,
                                 const Headers& headers) const {
  return Perform(base_url_ + path, method, &body, headers, nullptr, nullptr, nullptr, timeout_);
}

HttpResponse HttpClient::PostMultipart(const std::string& path,
                                       const std::vector<std::pair<std::string, std::string>>& fields,
                                       const std::vector<UploadFile>& files, const Headers& headers) const {
  MultipartArgs args{&fields, &files};
  return Perform(base_url_ + path, "POST", nullptr, headers, MakeMultipart, &args, nullptr, timeout_);
}

HttpResponse HttpClient::Stream(const std::string& method, const std::string& path, const std::string& body,
                                const Headers& headers, const std::function<bool(std::string_view)>& on_data) const {
  return Perform(base_url_ + path, method, &body, headers, nullptr, nullptr, &on_data, timeout_);
}

// Pieces need not match events: text waits in pending until a blank line completes a frame. The
// piece "data: a\ndata: b\n\nda" gives one event, "a\nb", and leaves "da" for the next piece to
// complete. A rest that never gets its blank line reaches the body but not on_event.
HttpResponse HttpClient::ReadEvents(const std::string& method, const std::string& path, const std::string& body,
                                    const Headers& headers,
                                    const std::function<bool(const std::string&)>& on_event) const {
  std::string pending;
  std::function<bool(std::string_view)> on_data = [&](std::string_view piece) {
    pending.append(piece);
    size_t end;
    while ((end = pending.find("\n\n")) != std::string::npos) {
      std::string frame = pending.substr(0, end);
      pending.erase(0, end + 2);
      std::string data;
      size_t start = 0;
      while (start <= frame.size()) {
        size_t nl = frame.find('\n', start);
        std::string_view line(frame.data() + start, (nl == std::string::npos ? frame.size() : nl) - start);
        if (line.starts_with("data:")) {
          line.remove_prefix(5);
          if (line.starts_with(" ")) line.remove_prefix(1);
          if (!data.empty()) data += "\n";
          data.append(line);
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      // A frame with no data line, such as a comment, still calls on_event, with empty text.
      if (!on_event(data)) return false;
    }
    return true;
  };
  return Perform(base_url_ + path, method, &body, headers, nullptr, nullptr, &on_data, timeout_);
}

}  // namespace testing_support
