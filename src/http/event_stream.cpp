/*
 * Sends a chunked answer, turning each asynchronous flush into a blocking call through a shared
 * waiter. `mu_` is held for a whole Write, so End waits for a running one, while MarkClosed takes
 * only `waiter_mu_` and can wake it. The end goes out once, from End or else the destructor.
 */
#include "http/event_stream.h"

namespace http {

ChunkedStream::~ChunkedStream() {
  if (!ended_) {
    try {
      Done();
    } catch (...) {
    }
  }
}

void ChunkedStream::Done() {
  if (keep_) {
    resp_.done([keep = std::move(keep_)](const asio::error_code&) {});
  } else {
    resp_.done();
  }
}

bool ChunkedStream::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (closed_ || ended_) return false;
  if (bytes.empty()) return true;
  auto waiter = std::make_shared<WriteWaiter>();
  {
    std::lock_guard wl(waiter_mu_);
    waiter_ = waiter;
  }
  // Weak, so that a pending flush does not keep the stream alive and delay the end its destructor
  // sends.
  std::weak_ptr<ChunkedStream> weak = weak_from_this();
  try {
    resp_.append_chunk(std::string(bytes));
    resp_.flush([weak, waiter](const asio::error_code& ec) {
      if (ec) {
        if (auto self = weak.lock()) self->closed_ = true;
      }
      waiter->Complete(!ec);
    });
  } catch (...) {
    closed_ = true;
    return false;
  }
  // On a network thread the write cannot be awaited (it may need this very thread).
  if (OnNetworkThread()) return !closed_;
  bool ok = waiter->Wait(std::nullopt);
  {
    std::lock_guard wl(waiter_mu_);
    waiter_.reset();
  }
  return ok && !closed_;
}

void ChunkedStream::End() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  try {
    Done();
  } catch (...) {
  }
}

void ChunkedStream::MarkClosed() {
  closed_ = true;
  std::shared_ptr<WriteWaiter> w;
  {
    std::lock_guard wl(waiter_mu_);
    w = waiter_;
  }
  if (w) w->Complete(false);
}

}  // namespace http
