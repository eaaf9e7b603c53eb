/*
 * Builds server-sent events and writes them to a response stream, each as a "data: " line of JSON
 * closed by a blank line. The functions at the end make SSEEvent records from other sources, and
 * AppendFrame turns a record into text. In the handler, Init sets the headers and finds out
 * whether streaming is possible; Send and SendAll then open the stream through Begin on first use
 * and write to it.
 */
#include "sseutils/sse.h"

#include <charconv>

namespace sseutils {

using util::json::Ordered;
using util::json::Value;

SSEEvent& SSEEvent::WithData(const std::string& key, Value value) {
  // Data that is not an object is replaced by an empty one, since it cannot take keys; a key
  // already present is overwritten.
  if (!data.is_object()) data = Value::object();
  data[key] = std::move(value);
  return *this;
}

// The type is always written, while empty texts, zero counts and a false done are left out.
// AppendFrame repeats this order and these rules by hand, so a change here must be made there too.
Ordered SSEEvent::ToJSON() const {
  Ordered o = Ordered::object();
  o["type"] = type;
  if (!content.empty()) o["content"] = content;
  if (data.is_object() && !data.empty()) o["data"] = Ordered(data);
  if (done) o["done"] = true;
  if (!error.empty()) o["error"] = error;
  if (prompt_tokens != 0) o["prompt_tokens"] = prompt_tokens;
  if (completion_tokens != 0) o["completion_tokens"] = completion_tokens;
  if (total_tokens != 0) o["total_tokens"] = total_tokens;
  if (prompt_tokens_cached != 0) o["prompt_tokens_cached"] = prompt_tokens_cached;
  return o;
}

namespace {

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so the conversion cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendFrame(std::string& out, const SSEEvent& ev) {
  if (ev.data.is_object() && !ev.data.empty()) {
    out += "data: ";
    out += util::json::Dump(ev.ToJSON());
    out += "\n\n";
    return;
  }
  // Without data the event is a flat record: written key by key, as ToJSON and Dump would.
  out += "data: {\"type\":";
  util::json::AppendQuoted(out, ev.type);
  if (!ev.content.empty()) {
    out += ",\"content\":";
    util::json::AppendQuoted(out, ev.content);
  }
  if (ev.done) out += ",\"done\":true";
  if (!ev.error.empty()) {
    out += ",\"error\":";
    util::json::AppendQuoted(out, ev.error);
  }
  // Each key brings its own leading comma: a prompt count of 12 adds ,"prompt_tokens":12 and a
  // count of 0 adds nothing.
  auto number = [&](const char* key, int64_t v) {
    if (v == 0) return;
    out += key;
    AppendInt(out, v);
  };
  number(",\"prompt_tokens\":", ev.prompt_tokens);
  number(",\"completion_tokens\":", ev.completion_tokens);
  number(",\"total_tokens\":", ev.total_tokens);
  number(",\"prompt_tokens_cached\":", ev.prompt_tokens_cached);
  out += "}\n\n";
}

std::string Frame(const SSEEvent& ev) {
  std::string out;
  AppendFrame(out, ev);
  return out;
}

util::Status DefaultSSEHandler::Init() {
  // The headers are set before the stream starts, because they go out ahead of its body.
  ctx_.SetHeader("Content-Type", "text/event-stream");
  ctx_.SetHeader("Cache-Control", "no-cache");
  ctx_.SetHeader("Connection", "keep-alive");
  // An answer already sent (or a stream already begun elsewhere) can no longer
  // carry our frames.
  can_flush_ = !ctx_.Written();
  if (!can_flush_) return util::Fail("server does not support streaming");
  return {};
}

util::Status DefaultSSEHandler::Begin() {
  if (!can_flush_) return util::Fail("server does not support streaming");
  // Later calls reuse the open stream. A failed start clears can_flush_, so every later send fails
  // at once without trying again.
  if (!stream_) {
    stream_ = ctx_.StartStream(200);
    if (!stream_) {
      can_flush_ = false;
      return util::Fail("server does not support streaming");
    }
  }
  return {};
}

util::Status DefaultSSEHandler::Send(const SSEEvent& ev) {
  std::string frame = Frame(ev);
  if (auto st = Begin(); !st) return st;
  if (!stream_->Write(frame)) return util::Fail("write event: the client has gone");
  return {};
}

util::Status DefaultSSEHandler::SendAll(const std::vector<SSEEvent>& evs) {
  // Returns before Begin, so an empty list does not open the stream.
  if (evs.empty()) return {};
  std::string frames;
  // All frames go out in one Write, so a failure is reported for the whole batch.
  for (const auto& ev : evs) AppendFrame(frames, ev);
  if (auto st = Begin(); !st) return st;
  if (!stream_->Write(frames)) return util::Fail("write event: the client has gone");
  return {};
}

SSEEvent FromAgentStreamEvent(const ai::AgentStreamEvent& ev) {
  return FromAgentStreamEvent(ev.Type, ev.Content, ev.Data);
}

SSEEvent FromAgentStreamEvent(const std::string& type, const std::string& content, const Ordered& data) {
  SSEEvent out;
  out.type = type;
  out.content = content;
  // Other data, such as null, is not copied, and the event keeps its default.
  if (data.is_object()) out.data = Value(data);
  return out;
}

SSEEvent FromDialogueStreamEvent(const std::string& type, const std::string& content, const std::string& character_id,
                                 const std::string& character_name, const std::string& action_hint,
                                 const std::string& error) {
  SSEEvent out;
  out.type = type;
  out.content = content;
  out.error = error;
  // The three keys are set even when their texts are empty, so the data object is never empty and
  // is always sent. The error stays outside it, at the top level.
  out.data = Value::object();
  out.data["character_id"] = character_id;
  out.data["character_name"] = character_name;
  out.data["action_hint"] = action_hint;
  return out;
}

// Does not set done; a caller that ends the stream with this event must mark it.
SSEEvent NewErrorEvent(const std::string& error) {
  SSEEvent out;
  out.type = "error";
  out.error = error;
  return out;
}

}  // namespace sseutils
