#pragma once
// A chat model that plays scripted streamed replies, one per call, and records
// what each call was given; and an event recorder for agent callbacks.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/base/agent_event.h"
#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "util/json.h"

namespace ai::testing {

// One piece of a scripted reply: a message, or a failure of the stream at that point.
struct Piece {
  std::optional<ModelMessage> message;
  std::string error;
};

inline Piece Text(std::string text) {
  ModelMessage m;
  m.Role = "assistant";
  m.Content = std::move(text);
  return Piece{m, ""};
}
inline Piece Call(std::optional<int> index, std::string id, std::string name, std::string args) {
  ModelMessage m;
  m.Role = "assistant";
  ModelToolCall c;
  c.Index = index;
  c.Type = id.empty() ? "" : "function";
  c.ID = std::move(id);
  c.FunctionName = std::move(name);
  c.Arguments = std::move(args);
  m.ToolCalls.push_back(std::move(c));
  return Piece{m, ""};
}
inline Piece Usage(int64_t prompt, int64_t completion, int64_t cached = 0) {
  ModelMessage m;
  m.Role = "assistant";
  ResponseMeta meta;
  meta.Usage = ModelUsage{prompt, completion, prompt + completion, cached};
  m.Meta = meta;
  return Piece{m, ""};
}
inline Piece Fail(std::string error) { return Piece{std::nullopt, std::move(error)}; }

class ScriptedStream : public ModelStream {
 public:
  explicit ScriptedStream(std::vector<Piece> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  util::Result<std::optional<ModelMessage>> Recv() override {
    if (pieces_.empty()) return std::optional<ModelMessage>();
    Piece p = std::move(pieces_.front());
    pieces_.pop_front();
    if (!p.message) return util::Fail(p.error);
    return p.message;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::deque<Piece> pieces_;
};

// The record of every call, shared by the model and the models bound from it.
struct Script {
  std::mutex mu;
  std::deque<std::vector<Piece>> replies;  // one per Stream call
  std::vector<std::vector<ModelMessage>> requests;
  std::vector<std::vector<ModelCallOption>> options;
  std::vector<std::shared_ptr<LogContext>> logs;  // the log context each call carried
  std::vector<std::vector<ToolDescription>> bound;
  std::string open_error;   // Stream fails to open with this when set
  std::string bind_error;   // WithTools fails with this when set
  std::vector<ModelMessage> last_messages() {
    std::lock_guard<std::mutex> g(mu);
    return requests.empty() ? std::vector<ModelMessage>() : requests.back();
  }
};

class ScriptedModel : public ChatModel {
 public:
  explicit ScriptedModel(std::shared_ptr<Script> s, std::vector<ToolDescription> tools = {})
      : s_(std::move(s)), tools_(std::move(tools)) {}
  util::Result<ModelMessage> Generate(const CallContext&, const std::vector<ModelMessage>&,
                                      const std::vector<ModelCallOption>&) override {
    return util::Fail("not scripted");
  }
  util::Result<std::unique_ptr<ModelStream>> Stream(const CallContext& ctx, const std::vector<ModelMessage>& msgs,
                                                    const std::vector<ModelCallOption>& opts) override {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->requests.push_back(msgs);
    s_->options.push_back(opts);
    s_->logs.push_back(ctx.Log());
    if (!s_->open_error.empty()) return util::Fail(s_->open_error);
    std::vector<Piece> reply;
    if (!s_->replies.empty()) {
      reply = std::move(s_->replies.front());
      s_->replies.pop_front();
    }
    return std::unique_ptr<ModelStream>(std::make_unique<ScriptedStream>(std::move(reply)));
  }
  util::Result<std::shared_ptr<ChatModel>> WithTools(const std::vector<ToolDescription>& tools) override {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->bound.push_back(tools);
    if (!s_->bind_error.empty()) return util::Fail(s_->bind_error);
    return std::shared_ptr<ChatModel>(std::make_shared<ScriptedModel>(s_, tools));
  }

 private:
  std::shared_ptr<Script> s_;
  std::vector<ToolDescription> tools_;
};

// Every event a callback received, in order; safe to call from several threads.
struct RecordedEvent {
  std::string type, content;
  util::json::Ordered data;
  std::string Brief() const {
    std::string out = type;
    if (!content.empty()) out += ":" + content;
    if (!data.is_null()) out += " " + util::json::Dump(data);
    return out;
  }
};

class EventLog {
 public:
  AgentEventCallback Callback() {
    return [this](const std::string& type, const std::string& content, const util::json::Ordered& data) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back({type, content, data});
    };
  }
  std::vector<RecordedEvent> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<std::string> Briefs() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Brief());
    return out;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.type);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

}  // namespace ai::testing
