#pragma once
// Chunked answers: a `Stream` over RESTinio's chunked output. Each write is flushed and, off the
// network threads, awaited until it has reached the socket.
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "http/restinio_glue.h"

namespace http {

class ChunkedStream : public Stream, public std::enable_shared_from_this<ChunkedStream> {
 public:
  // `keep` is held until the stream's end has been written (the request stays in progress).
  explicit ChunkedStream(ResponseChunked resp, std::shared_ptr<void> keep = nullptr)
      : resp_(std::move(resp)), keep_(std::move(keep)) {}
  ~ChunkedStream() override;

  bool Write(std::string_view bytes) override;
  void End() override;
  bool Closed() const override { return closed_ || ended_; }

  // The peer has gone or the server stops: writes fail from now on, a waiting one at once.
  void MarkClosed();

 private:
  std::mutex mu_;  // one write at a time, in order
  ResponseChunked resp_;
  std::shared_ptr<void> keep_;
  // Ends the answer; `keep_` goes with the write of its end.
  void Done();
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
  std::mutex waiter_mu_;
  std::shared_ptr<WriteWaiter> waiter_;
};

}  // namespace http
