#pragma once
// The request context every handler and middleware sees. It never exposes the
// HTTP library underneath: the server fills it from a request and gives it a
// `Responder` that writes the answer (tests may give one of their own).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/head_check.h"
#include "util/error.h"

namespace http {

class Context;
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

// Ordered answer headers; names compare without regard to letter case.
struct HeaderList {
  std::vector<std::pair<std::string, std::string>> items;
  void Set(std::string_view name, std::string value);  // replaces every earlier value
  void Add(std::string_view name, std::string value);
  std::optional<std::string> Get(std::string_view name) const;
  void Remove(std::string_view name);
};

// A chunked answer written piece by piece, from any thread. Each Write sends
// its bytes and flushes them, and returns once they have been handed to the
// socket; it gives false once the peer has gone (or the stream was ended), so
// that the producer can stop its work. Closed() also turns true when the peer
// leaves between writes. Dropping the last reference ends the answer.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool Write(std::string_view bytes) = 0;
  virtual void End() = 0;
  virtual bool Closed() const = 0;
};

// Work run one piece at a time on an event loop's own thread.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs `fn` on the loop soon, after the work posted before it. False when the loop takes no
  // more work (fn is dropped unrun).
  virtual bool Post(std::function<void()> fn) = 0;
  // Runs `fn` on the loop once `delay` has passed. False when the loop takes no more work; a
  // timer still pending when the loop stops is dropped unrun.
  virtual bool After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// A websocket connection after the upgrade. Send is safe from any thread and
// gives false when the frame could not be handed to the connection.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The event loop that serves the connection (the one its handlers run on), taking work until
  // the connection ends; null for a connection without a loop of its own.
  virtual EventLoop* Loop() { return nullptr; }
  // Hands a text frame to the connection without waiting for it; `done(true)` runs once it has
  // been written to the peer, `done(false)` when the write failed or did not finish within
  // `timeout`. Frames handed over this way leave in order. On a connection with a loop `done`
  // runs on it; the default writes through SendTextWait on the calling thread.
  virtual void SendTextAsync(std::string text, std::chrono::milliseconds timeout,
                             std::function<void(bool)> done) {
    bool ok = SendTextWait(text, timeout);
    if (done) done(ok);
  }
  virtual bool SendText(std::string_view text) = 0;
  virtual bool SendPing(std::string_view payload = {}) = 0;
  virtual void Close(int code = 1000, std::string_view reason = {}) = 0;
  // Sends a text frame and waits until it has been written to the peer; false when the write
  // failed or did not finish within `timeout` (a peer that stopped reading). Safe from any thread
  // but the server's network threads, where it does not wait.
  virtual bool SendTextWait(std::string_view text, std::chrono::milliseconds timeout) {
    (void)timeout;
    return SendText(text);
  }
};

// The handlers run on a network thread of the server, one at a time per connection, and must not
// block (hand long work to a thread of your own). A peer's ping is answered with a pong before
// on_pong or on_text see anything; on_close runs once, after which no handler runs.
struct WebSocketHandlers {
  std::function<void(std::string_view)> on_text;    // a text (or binary) message arrived
  std::function<void(std::string_view)> on_pong;    // a pong arrived
  std::function<void()> on_close;                   // the connection ended (peer close, error, Close)
  size_t max_message_bytes = 0;                     // larger incoming messages close the connection; 0: no limit
};

struct MultipartFile {
  std::string field;     // form field name
  std::string filename;  // as the client sent it
  std::string content_type;
  // The file's bytes where they stand in the request's body: valid while the context lives, or
  // for as long as the body from Context::SharedBody() is held.
  std::string_view data;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;  // non-file fields
  std::vector<MultipartFile> files;
  const MultipartFile* File(std::string_view field) const;
  std::optional<std::string> Value(std::string_view field) const;
};

// What the server underneath gives a context: the way the answer leaves.
class Responder {
 public:
  virtual ~Responder() = default;
  // Sends a whole answer. Called at most once.
  virtual void Send(int status, const HeaderList& headers, std::string body) = 0;
  // Starts a chunked answer with the status and headers. Called at most once, instead of Send.
  virtual std::shared_ptr<Stream> StartStream(int status, const HeaderList& headers) = 0;
  // Upgrades the connection to a websocket (the request must be an upgrade request).
  // Gives null when the upgrade is not possible. `response_headers` go with the 101 answer.
  virtual std::shared_ptr<WebSocket> Upgrade(const HeaderList& response_headers, WebSocketHandlers handlers) = 0;
  // Runs `fn` once when the request's connection closes while the request is served (see
  // Context::OnConnectionClose). A responder without a connection never runs it.
  virtual void OnConnectionClose(std::function<void()> fn) { (void)fn; }
};

struct Request {
  std::string method;     // upper case
  std::string path;       // URL path, percent-decoded, without the query
  std::string raw_path;   // URL path as sent
  std::string raw_query;  // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  // The body where the server keeps it; when set, it is the body and `body` is unused (a context
  // made without it keeps `body` there).
  std::shared_ptr<const std::string> shared_body;
  // The body was over the server's limit and was not read (the body is empty).
  bool body_too_large = false;
  std::string remote_ip;  // peer address without port
};

// The head facts of a request (its first Host, Origin and Sec-Fetch-Site fields); views into it.
HeadFacts FactsOf(const Request& r);

class Context {
 public:
  Context(Request req, std::shared_ptr<Responder> responder);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  const std::string& RawQuery() const { return req_.raw_query; }
  const std::string& Body() const { return *req_.shared_body; }
  // The body, for work that goes on after the request has been answered (a file upload's bytes
  // read in place, without a copy of their own).
  std::shared_ptr<const std::string> SharedBody() const { return req_.shared_body; }
  const Request& Req() const { return req_; }
  // The body was over the server's limit and was not read (a route's OnBodyTooLarge handler runs).
  bool BodyTooLarge() const { return req_.body_too_large; }
  // The route pattern that matched ("/api/novels/:id"), empty for the fallback.
  const std::string& FullPath() const { return full_path_; }
  // A path parameter, empty text when the route has none of that name.
  std::string Param(std::string_view name) const;
  // The first value of a query parameter, percent-decoded; none when absent.
  std::optional<std::string> Query(std::string_view name) const;
  std::string DefaultQuery(std::string_view name, std::string_view def) const;
  // A request header (names without regard to letter case); none when absent.
  std::optional<std::string> GetHeader(std::string_view name) const;
  std::string Host() const;       // the Host header
  std::string UserAgent() const;  // the User-Agent header, empty when absent
  // The client address: X-Forwarded-For (first entry), else X-Real-Ip, else the peer address.
  std::string ClientIP() const;
  // Parses a multipart/form-data body. Fails when the content type is not multipart or the body
  // is larger than max_bytes or malformed.
  util::Result<MultipartForm> Multipart(size_t max_bytes) const;

  // Runs `fn` once, on a network thread, as soon as the request's connection closes while the
  // request is being served: the client went away, whatever the answer has sent so far (nothing
  // yet, its head, part of a stream). Runs it at once when the connection has closed already. `fn`
  // must be short and must not block (cancelling a call context is fine).
  void OnConnectionClose(std::function<void()> fn) { responder_->OnConnectionClose(std::move(fn)); }

  // ---- middleware chain ----
  void Next();                 // runs the rest of the chain
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  void Set(const std::string& key, std::string value) { values_[key] = std::move(value); }
  std::optional<std::string> Get(const std::string& key) const;
  // The application whose routes serve the request (set by the application's first middleware;
  // opaque here).
  void SetApp(void* app) { app_ = app; }
  void* App() const { return app_; }

  // ---- answer ----
  HeaderList& ResponseHeaders() { return headers_; }
  void SetHeader(std::string_view name, std::string value) { headers_.Set(name, std::move(value)); }
  // The status written, or set so far; 200 when nothing was set.
  int StatusCode() const { return status_; }
  bool Written() const { return written_; }
  // Sets the status to be sent when the handler writes no body (or before Data).
  void Status(int code) { status_ = code; }
  void Data(int status, std::string_view content_type, std::string body);
  void JSON(int status, std::string json_text);  // "application/json; charset=utf-8"
  void String(int status, std::string text);     // "text/plain; charset=utf-8"
  void Redirect(int status, const std::string& location);
  // Begins a chunked answer with the headers set so far; Written() is true from then on.
  std::shared_ptr<Stream> StartStream(int status = 200);
  // Upgrades to a websocket; Written() is true from then on. A request that is no websocket
  // upgrade (or an upgrade that fails) is answered 400 with the reason as its text, and gives
  // null; the reason stays in UpgradeError().
  std::shared_ptr<WebSocket> UpgradeWebSocket(WebSocketHandlers handlers);
  const std::string& UpgradeError() const { return upgrade_error_; }
  // Sends what was set when the handler wrote nothing (status, headers, empty body). The server
  // calls it after the chain.
  void Finish();

  // ---- used by the router ----
  void SetRoute(std::string full_path, std::vector<std::pair<std::string, std::string>> params, HandlerChain chain);
  // The same with the chain `first` then `then`, read where they are (they outlive the context).
  void SetRoute(std::string full_path, std::vector<std::pair<std::string, std::string>> params,
                const HandlerChain& first, const HandlerChain& then);

 private:
  Request req_;
  std::shared_ptr<Responder> responder_;
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  HandlerChain chain_;
  // The chain that runs: `first_`, then `then_` when set (chain_ itself, or the router's).
  const HandlerChain* first_ = &chain_;
  const HandlerChain* then_ = nullptr;
  size_t index_ = 0;
  bool aborted_ = false;
  std::map<std::string, std::string> values_;
  void* app_ = nullptr;
  HeaderList headers_;
  int status_ = 200;
  bool written_ = false;
  std::string upgrade_error_;
};

}  // namespace http
