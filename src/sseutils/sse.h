#pragma once
// Server-sent event streams: the answer headers, the frame "data: <json>\n\n"
// and the event record of every streaming endpoint.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/base/agent_event.h"
#include "http/context.h"
#include "util/error.h"
#include "util/json.h"

namespace sseutils {

// One event of a stream. Every key but `type` is left out of the JSON when it
// is empty (empty text, false, 0, or an object without keys).
struct SSEEvent {
  std::string type{};
  std::string content{};
  util::json::Value data{};  // an object with text keys, or null
  bool done = false;
  std::string error{};
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t prompt_tokens_cached = 0;

  // Sets one key of `data`, creating the object when it is absent.
  SSEEvent& WithData(const std::string& key, util::json::Value value);
  // The event as JSON, keys in the order above.
  util::json::Ordered ToJSON() const;
};

// The frame of one event: "data: " + the event's JSON on one line + "\n\n".
std::string Frame(const SSEEvent& ev);
// Appends the frame of one event to `out`.
void AppendFrame(std::string& out, const SSEEvent& ev);

// The writer of one request's stream. It takes no lock: the frames of one
// stream must come from one task at a time.
class DefaultSSEHandler {
 public:
  explicit DefaultSSEHandler(http::Context& ctx) : ctx_(ctx) {}

  // Sets the stream's headers. Fails with "server does not support streaming"
  // when the answer can no longer be streamed (the headers are set all the
  // same). Writes no byte: the headers leave with the first frame.
  util::Status Init();
  // Writes one frame and flushes it. A failed write (the client has gone) is
  // returned.
  util::Status Send(const SSEEvent& ev);
  // Writes several frames with one write and one flush (the bytes of sending each in turn).
  util::Status SendAll(const std::vector<SSEEvent>& evs);
  // Starts the stream now (the head leaves without a frame), so that a client that goes away
  // before the first frame is noticed. Fails as Send does.
  util::Status Begin();
  // True once the stream has begun and its client has gone.
  bool PeerGone() const { return stream_ && stream_->Closed(); }

 private:
  http::Context& ctx_;
  bool can_flush_ = false;
  std::shared_ptr<http::Stream> stream_;
};

// The writer of a request's stream.
inline DefaultSSEHandler NewSSEHandler(http::Context& ctx) { return DefaultSSEHandler(ctx); }

// An agent event as a stream event: type and content copied; data kept only
// when it is a JSON object.
SSEEvent FromAgentStreamEvent(const ai::AgentStreamEvent& ev);
SSEEvent FromAgentStreamEvent(const std::string& type, const std::string& content, const util::json::Ordered& data);

// A dialogue event: type, content and error, and data {"character_id", "character_name",
// "action_hint"} always with all three keys.
SSEEvent FromDialogueStreamEvent(const std::string& type, const std::string& content, const std::string& character_id,
                                 const std::string& character_name, const std::string& action_hint,
                                 const std::string& error);

// {"type":"error","error":<text>}
SSEEvent NewErrorEvent(const std::string& error);

}  // namespace sseutils
