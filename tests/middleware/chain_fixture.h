#pragma once
// Runs a middleware chain on a context without a socket and records the answer.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/context.h"

namespace middleware_test {

struct Recorded {
  bool sent = false;
  int status = 0;
  http::HeaderList headers;
  std::string body;
};

class RecordingResponder : public http::Responder {
 public:
  explicit RecordingResponder(std::shared_ptr<Recorded> out) : out_(std::move(out)) {}
  void Send(int status, const http::HeaderList& headers, std::string body) override {
    out_->sent = true;
    out_->status = status;
    out_->headers = headers;
    out_->body = std::move(body);
  }
  std::shared_ptr<http::Stream> StartStream(int, const http::HeaderList&) override { return nullptr; }
  std::shared_ptr<http::WebSocket> Upgrade(const http::HeaderList&, http::WebSocketHandlers) override {
    return nullptr;
  }

 private:
  std::shared_ptr<Recorded> out_;
};

struct Run {
  Recorded answer;
  std::string request_id;  // what the context held under "request_id" after the chain
};

inline http::Request MakeRequest(std::string method, std::string path,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.raw_path = std::move(path);
  r.headers = std::move(headers);
  r.remote_ip = "127.0.0.1";
  return r;
}

// Runs the chain as the engine does: the handlers in order, then the answer is finished.
inline Run RunChain(http::Request req, http::HandlerChain chain) {
  auto rec = std::make_shared<Recorded>();
  http::Context c(std::move(req), std::make_shared<RecordingResponder>(rec));
  c.SetRoute("/test", {}, std::move(chain));
  c.Next();
  c.Finish();
  Run r;
  r.request_id = c.Get("request_id").value_or("");
  r.answer = *rec;
  return r;
}

}  // namespace middleware_test
