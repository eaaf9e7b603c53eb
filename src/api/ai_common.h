#pragma once
// What the model-driven endpoints share: the choice of provider and model for a request, the
// call context of a request, and the relay of a streamed call's pieces into an event stream.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ai/base/call_context.h"
#include "ai/model/chat_model.h"
#include "filestore/config.h"
#include "http/context.h"
#include "sseutils/sse.h"
#include "util/mutex.h"

namespace filestore {
class FileStore;
}

namespace api {

// The application's store.
filestore::FileStore* getStore(const http::Context& c);

// The provider and model of a request on the application's store (ai::ResolveProviderAndModel).
std::pair<std::optional<filestore::AIProvider>, std::string> resolveProviderAndModel(const http::Context& c,
                                                                                     const std::string& provider_id,
                                                                                     const std::string& model);

// The call context of a request's model calls: cancelled as soon as the request's connection
// closes (the client went away, before the answer began or in the middle of it), and by the relay
// when a stream's write finds the client gone.
ai::CallContext RequestCallContext(http::Context& c);

// Starts the event stream and writes every piece of the queue as one "content" event until the
// last one (done). When the client goes away (a write fails, or the stream reports the peer
// gone while waiting), `call` is cancelled, so the model request is aborted and the queue ends
// soon after. A stream that cannot be started is answered 500 {"code":-1,"message":...} and
// `call` is cancelled.
void streamSSE(http::Context& c, const std::shared_ptr<ai::ChunkQueue>& queue, const ai::CallContext& call);

// Writes one event at a time for endpoints whose events come from several tasks (agent
// callbacks); once the client has gone, it cancels `call` and drops later events.
class SerialSSEWriter {
 public:
  SerialSSEWriter(http::Context& c, ai::CallContext call) : sse_(c), call_(std::move(call)) {}
  util::Status Init();
  // False once the client has gone.
  bool Send(const sseutils::SSEEvent& ev);
  bool PeerGone() const;

 private:
  mutable util::Mutex mu_;
  sseutils::DefaultSSEHandler sse_ GUARDED_BY(mu_);
  ai::CallContext call_;
  bool gone_ GUARDED_BY(mu_) = false;
};

// Cancels `call` as soon as the stream's client has gone, also while no event is being written (the
// model may think for minutes before its first piece). Looks every `poll`; stopped and joined when
// destroyed.
class PeerWatch {
 public:
  PeerWatch(const SerialSSEWriter& writer, ai::CallContext call,
            std::chrono::milliseconds poll = std::chrono::milliseconds(25));
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

 private:
  void Run();

  const SerialSSEWriter& writer_;
  ai::CallContext call_;
  std::chrono::milliseconds poll_;
  util::Mutex mu_;
  std::condition_variable cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace api
