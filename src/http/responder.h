#pragma once
// One request's way out: whole answers, chunked streams and the websocket upgrade, written
// through RESTinio's answer builders in the request's turn on its connection.
#include <memory>
#include <string>

#include "http/close_watch.h"
#include "http/registry.h"
#include "http/restinio_glue.h"

namespace http {

class RestinioResponder : public Responder {
 public:
  RestinioResponder(std::shared_ptr<Registry> reg, restinio::request_handle_t req, bool head)
      : reg_(std::move(reg)), req_(std::move(req)), head_(head) {}

  bool Answered() const { return answered_; }
  // The connection closes after the answer (its request's body was not read).
  void CloseAfter() { close_after_ = true; }
  // Holds `keep` until the answer has been written (or its connection has gone): the request's
  // ticket, so that its connection is not idle before its answer has left.
  void KeepUntilWritten(std::shared_ptr<void> keep) { keep_ = std::move(keep); }

  void Send(int status, const HeaderList& headers, std::string body) override;
  std::shared_ptr<Stream> StartStream(int status, const HeaderList& headers) override;
  std::shared_ptr<WebSocket> Upgrade(const HeaderList& response_headers, WebSocketHandlers handlers) override;
  void OnConnectionClose(std::function<void()> fn) override;

  // Answers a request that no responder was made for (a refused one). `head`: a HEAD request,
  // whose answer carries no body.
  static void SendRaw(Registry* reg, const restinio::request_handle_t& req, int status,
                      const HeaderList& headers, std::string body, bool head,
                      std::shared_ptr<void> keep = nullptr);

 private:
  static void LimitIncomingFrames(WsCore& core);
  // 1xx, 204 and 304 answers carry neither a length nor a body.
  static void SendBodiless(Registry* reg, const restinio::request_handle_t& req, int status,
                           const HeaderList& headers, std::shared_ptr<void> keep);
  // Ends a whole answer; `keep` goes with its write.
  template <class Builder>
  static void Done(Builder& resp, std::shared_ptr<void> keep) {
    if (keep) {
      resp.done([keep = std::move(keep)](const asio::error_code&) {});
    } else {
      resp.done();
    }
  }

  std::shared_ptr<Registry> reg_;
  restinio::request_handle_t req_;
  bool head_;
  bool answered_ = false;
  bool close_after_ = false;
  std::shared_ptr<void> keep_;
  std::shared_ptr<CloseWatch> close_watch_;  // made on the first OnConnectionClose
};

}  // namespace http
