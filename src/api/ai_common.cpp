/*
 * Ties model calls to the life of the client's connection and relays their output as server-sent
 * events. A request gets a cancellable call context, whose copies share one cancellation, so the
 * connection callback, the relay and the watcher can each abort the same model request. streamSSE
 * drains a single queue on the request's own thread. Endpoints with several event sources use
 * SerialSSEWriter, with PeerWatch polling it from a second thread.
 */
#include "api/ai_common.h"
#include "api/app.h"

#include "filestore/providers.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "util/log.h"

namespace api {

filestore::FileStore* getStore(const http::Context& c) { return &AppOf(c).Store(); }

std::pair<std::optional<filestore::AIProvider>, std::string> resolveProviderAndModel(const http::Context& c,
                                                                                     const std::string& provider_id,
                                                                                     const std::string& model) {
  return ai::ResolveProviderAndModel(getStore(c), provider_id, model);
}

ai::CallContext RequestCallContext(http::Context& c) {
  ai::CallContext call = ai::CallContext::Background().WithCancel();
  c.OnConnectionClose([call] { call.Cancel(); });
  return call;
}

void streamSSE(http::Context& c, const std::shared_ptr<ai::ChunkQueue>& queue, const ai::CallContext& call) {
  sseutils::DefaultSSEHandler sse(c);
  if (auto st = sse.Init(); !st) {
    call.Cancel();
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  // The head leaves now, so that a client that goes away before the first piece is noticed.
  (void)sse.Begin();
  // Once set, nothing more is written or checked, but the loop keeps draining the queue until its
  // last piece or its end.
  bool gone = false;
  std::vector<sseutils::SSEEvent> batch;
  for (;;) {
    bool timed_out = false;
    auto piece = queue->PopFor(std::chrono::milliseconds(100), &timed_out);
    if (timed_out) {
      if (!gone && sse.PeerGone()) {
        gone = true;
        call.Cancel();
      }
      continue;
    }
    if (!piece) break;  // closed without a last piece (the call was given up)
    // Pieces that are already waiting leave with this one, in one write (the same bytes).
    batch.clear();
    bool last = false;
    for (;;) {
      sseutils::SSEEvent ev;
      ev.type = "content";
      ev.content = std::move(piece->Content);
      ev.done = piece->Done;
      ev.error = std::move(piece->Error);
      ev.prompt_tokens = piece->PromptTokens;
      ev.completion_tokens = piece->CompletionTokens;
      ev.total_tokens = piece->TotalTokens;
      ev.prompt_tokens_cached = piece->PromptTokensCached;
      batch.push_back(std::move(ev));
      last = piece->Done;
      // With 70 pieces waiting, 64 leave in the first write and 6 in the next. The last piece ends
      // the batch at once.
      if (last || batch.size() >= 64) break;
      piece = queue->TryPop();
      if (!piece) break;
    }
    if (!gone && !sse.SendAll(batch)) {
      // The client has gone: the relay goes on to the last piece, which the cancelled call brings
      // soon.
      gone = true;
      call.Cancel();
    }
    if (last) break;
  }
}

util::Status SerialSSEWriter::Init() {
  util::MutexLock lk(mu_);
  auto st = sse_.Init();
  if (st) (void)sse_.Begin();
  return st;
}

bool SerialSSEWriter::Send(const sseutils::SSEEvent& ev) {
  util::MutexLock lk(mu_);
  if (gone_) return false;
  if (!sse_.Send(ev)) {
    gone_ = true;
    call_.Cancel();
    return false;
  }
  return true;
}

bool SerialSSEWriter::PeerGone() const {
  util::MutexLock lk(mu_);
  return gone_ || sse_.PeerGone();
}

// Starting the thread in the initializer list works because thread_ is declared last: Run finds
// the mutex, the condition variable and stop_ already built. The writer is held by reference and
// must outlive the watch.
PeerWatch::PeerWatch(const SerialSSEWriter& writer, ai::CallContext call, std::chrono::milliseconds poll)
    : writer_(writer), call_(std::move(call)), poll_(poll), thread_([this] { Run(); }) {}

PeerWatch::~PeerWatch() {
  {
    // Set under the mutex, so that Run cannot miss the wake-up between testing stop_ and starting
    // to wait.
    util::MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PeerWatch::Run() {
  util::UniqueLock lk(mu_);
  while (!stop_) {
    // This takes the writer's mutex while mu_ is held, and a send in progress delays the look
    // until it is finished.
    if (writer_.PeerGone()) {
      call_.Cancel();
      return;
    }
    cv_.wait_for(lk.Native(), poll_, [this] {
      mu_.AssertHeld();
      return stop_;
    });
  }
}

}  // namespace api
