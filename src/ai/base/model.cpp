/*
 * Converts chat messages, tool calls, usage and options between structs and JSON, and fans one
 * model stream out to several readers. The ToJSON overloads nest: a message writes its parts,
 * calls and usage through theirs, and ModelMessageFromJSON goes back by handing nested values to
 * the Read helpers, whose failure fails the whole message. For streams, SplitStream gives each
 * reader a slot in one shared hub; whichever reader first finds its queue empty pulls from the
 * source and copies the piece to every open slot.
 */
#include "ai/base/model.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "util/mutex.h"

namespace ai {

using util::json::Ordered;
using util::json::Reader;
using util::json::Value;

util::Status ReadGenerationOptions(const Value& v, GenerationOptions& out) {
  // A null value counts as "no options given": it succeeds and leaves whatever `out` already
  // holds.
  if (v.is_null()) return {};
  if (!v.is_object()) return util::Fail("options: expected object, got " + util::json::KindName(v));
  Reader r(v, "GenerationOptions");
  r.Num("Temperature", out.Temperature)
      .Num("TopP", out.TopP)
      .Int("MaxTokens", out.MaxTokens)
      .Num("PresencePenalty", out.PresencePenalty)
      .Num("FrequencyPenalty", out.FrequencyPenalty)
      .StrList("StopSequences", out.StopSequences);
  return r.status();
}

std::vector<ModelCallOption> generationOptionsToModelOptions(const GenerationOptions* opts) {
  std::vector<ModelCallOption> out;
  if (!opts) return out;
  // Zero means unset here, so a caller cannot ask for temperature 0 through this path: no option
  // is added. The narrowing to float changes the value: 0.7 goes out as about 0.69999999, not as
  // the double 0.7.
  if (opts->Temperature > 0)
    out.push_back({ModelCallOption::Kind::Temperature, static_cast<double>(static_cast<float>(opts->Temperature))});
  if (opts->TopP > 0) out.push_back({ModelCallOption::Kind::TopP, static_cast<double>(static_cast<float>(opts->TopP))});
  if (opts->MaxTokens > 0) out.push_back({ModelCallOption::Kind::MaxTokens, static_cast<double>(opts->MaxTokens)});
  return out;
}

Ordered ToJSON(const ModelUsage& u) {
  Ordered o = Ordered::object();
  o["prompt_tokens"] = u.PromptTokens;
  o["prompt_token_details"] = Ordered{{"cached_tokens", u.CachedPromptTokens}};
  o["completion_tokens"] = u.CompletionTokens;
  o["total_tokens"] = u.TotalTokens;
  return o;
}

Ordered ToJSON(const ModelToolCall& c) {
  Ordered o = Ordered::object();
  if (c.Index) o["index"] = *c.Index;
  o["id"] = c.ID;
  o["type"] = c.Type;
  Ordered fn = Ordered::object();
  if (!c.FunctionName.empty()) fn["name"] = c.FunctionName;
  if (!c.Arguments.empty()) fn["arguments"] = c.Arguments;
  o["function"] = std::move(fn);
  if (!c.Extra.is_null() && !c.Extra.empty()) o["extra"] = Ordered::parse(c.Extra.dump());
  return o;
}

Ordered ToJSON(const MessagePart& p) {
  Ordered o = Ordered::object();
  o["type"] = p.Type;
  // Any type other than "image_url", an empty one included, is written in the text form with its
  // type kept.
  if (p.Type == "image_url") {
    Ordered img = Ordered::object();
    img["base64_data"] = p.ImageBase64;
    img["mime_type"] = p.MimeType;
    if (!p.Detail.empty()) img["detail"] = p.Detail;
    o["image_url"] = std::move(img);
  } else {
    o["text"] = p.Text;
  }
  return o;
}

namespace {

// Goes through JSON text because the two JSON types differ; the copy shares nothing with `v`.
Ordered ToOrdered(const Value& v) { return Ordered::parse(v.dump()); }
// Null, {} and [] count as not set and are left out of the message; false, 0 and "" are values and
// are kept.
bool IsSet(const Value& v) { return !v.is_null() && !(v.is_object() && v.empty()) && !(v.is_array() && v.empty()); }

util::Status ReadUsage(const Value& v, ModelUsage& u) {
  Reader r(v, "usage");
  r.Int("prompt_tokens", u.PromptTokens).Int("completion_tokens", u.CompletionTokens).Int("total_tokens", u.TotalTokens);
  r.Obj("prompt_token_details", [&](const Value& d) {
    Reader rd(d, "prompt_token_details");
    rd.Int("cached_tokens", u.CachedPromptTokens);
    return rd.status();
  });
  return r.status();
}

util::Status ReadToolCall(const Value& v, ModelToolCall& c) {
  if (!v.is_object()) return util::Fail("tool call: expected object, got " + util::json::KindName(v));
  Reader r(v, "tool call");
  // Read through an optional so that a call without an index stays without one, which differs from
  // index 0 when the call is written again.
  std::optional<int64_t> index;
  r.OptInt("index", index).Str("id", c.ID).Str("type", c.Type).Raw("extra", c.Extra);
  if (index) c.Index = static_cast<int>(*index);
  r.Obj("function", [&](const Value& f) {
    Reader rf(f, "function");
    rf.Str("name", c.FunctionName).Str("arguments", c.Arguments);
    return rf.status();
  });
  return r.status();
}

util::Status ReadPart(const Value& v, MessagePart& p) {
  if (!v.is_object()) return util::Fail("message part: expected object, got " + util::json::KindName(v));
  Reader r(v, "message part");
  r.Str("type", p.Type).Str("text", p.Text);
  r.Obj("image_url", [&](const Value& i) {
    Reader ri(i, "image_url");
    ri.Str("base64_data", p.ImageBase64).Str("mime_type", p.MimeType).Str("detail", p.Detail);
    return ri.status();
  });
  return r.status();
}

}  // namespace

Ordered ToJSON(const ModelMessage& m) {
  Ordered o = Ordered::object();
  o["role"] = m.Role;
  o["content"] = m.Content;
  if (!m.Name.empty()) o["name"] = m.Name;
  if (!m.UserInputMultiContent.empty()) {
    Ordered parts = Ordered::array();
    for (const auto& p : m.UserInputMultiContent) parts.push_back(ToJSON(p));
    o["user_input_multi_content"] = std::move(parts);
  }
  if (IsSet(m.MultiContent)) o["multi_content"] = ToOrdered(m.MultiContent);
  if (IsSet(m.AssistantOutputMultiContent)) o["assistant_output_multi_content"] = ToOrdered(m.AssistantOutputMultiContent);
  if (!m.ToolCalls.empty()) {
    Ordered calls = Ordered::array();
    for (const auto& c : m.ToolCalls) calls.push_back(ToJSON(c));
    o["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) o["tool_call_id"] = m.ToolCallID;
  if (!m.ToolName.empty()) o["tool_name"] = m.ToolName;
  if (!m.ReasoningContent.empty()) o["reasoning_content"] = m.ReasoningContent;
  // Presence is kept apart from content: a Meta with neither a reason nor usage is still written,
  // as "response_meta": {}.
  if (m.Meta) {
    Ordered meta = Ordered::object();
    if (!m.Meta->FinishReason.empty()) meta["finish_reason"] = m.Meta->FinishReason;
    if (m.Meta->Usage) meta["usage"] = ToJSON(*m.Meta->Usage);
    o["response_meta"] = std::move(meta);
  }
  if (IsSet(m.Extra)) o["extra"] = ToOrdered(m.Extra);
  return o;
}

util::Result<ModelMessage> ModelMessageFromJSON(const Value& v) {
  if (!v.is_object()) return util::Fail("message: expected object, got " + util::json::KindName(v));
  ModelMessage m;
  Reader r(v, "message");
  r.Str("role", m.Role)
      .Str("content", m.Content)
      .Str("name", m.Name)
      .Str("tool_call_id", m.ToolCallID)
      .Str("tool_name", m.ToolName)
      .Str("reasoning_content", m.ReasoningContent)
      .Raw("multi_content", m.MultiContent)
      .Raw("assistant_output_multi_content", m.AssistantOutputMultiContent)
      .Raw("extra", m.Extra);
  r.List<MessagePart>("user_input_multi_content", m.UserInputMultiContent, ReadPart);
  r.List<ModelToolCall>("tool_calls", m.ToolCalls, ReadToolCall);
  r.Obj("response_meta", [&](const Value& mv) {
    ResponseMeta meta;
    Reader rm(mv, "response_meta");
    rm.Str("finish_reason", meta.FinishReason);
    // Usage is built only when the value is there, so "no usage reported" stays distinct from a
    // usage whose counts are all zero.
    if (rm.HasValue("usage")) {
      ModelUsage u;
      if (auto st = ReadUsage(*rm.Find("usage"), u); !st) return st;
      meta.Usage = u;
    }
    if (!rm.ok()) return rm.status();
    m.Meta = std::move(meta);
    return util::Status{};
  });
  if (!r.ok()) return util::Fail(*r.error());
  return m;
}

std::string buildPromptText(const std::vector<ModelMessage>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    out += m.Content;
    out += '\n';
  }
  return out;
}

// ---- SplitStream -------------------------------------------------------------------------

namespace {

using Piece = util::Result<std::optional<ModelMessage>>;

// Shared state of the readers of one split stream, held alive by each SplitReader. At most one
// thread is inside source->Recv() at a time, guarded by `pulling` rather than by the mutex. The
// queues have no limit, so a slow reader never holds back a fast one; its pieces wait in its own
// queue.
struct SplitHub {
  SplitHub(std::unique_ptr<ModelStream> s, int n)
      : source(std::move(s)), queues(static_cast<size_t>(n)), closed(static_cast<size_t>(n), false), open(n) {}

  std::unique_ptr<ModelStream> source;  // read by the one reader that has set `pulling`
  util::Mutex mu;
  std::condition_variable cv;
  std::vector<std::deque<Piece>> queues GUARDED_BY(mu);
  std::vector<bool> closed GUARDED_BY(mu);
  bool pulling GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;  // the source gave its end mark or an error
  int open GUARDED_BY(mu) = 0;

  Piece Recv(size_t i) {
    util::UniqueLock lk(mu);
    for (;;) {
      if (closed[i]) return util::Fail("stream closed");
      // The own queue comes before `ended`, so a reader that lags still gets its buffered pieces
      // and the end mark or error; only the call after that fails with "stream closed".
      if (!queues[i].empty()) {
        Piece p = std::move(queues[i].front());
        queues[i].pop_front();
        return p;
      }
      if (ended) return util::Fail("stream closed");
      if (pulling) {
        cv.wait(lk.Native());
        continue;
      }
      pulling = true;
      // The source may block for long, so the mutex is let go: others can meanwhile take queued
      // pieces or close. `pulling` was set first, which sends any reader with an empty queue to
      // wait instead of starting a second pull.
      lk.unlock();
      Piece p = source->Recv();
      lk.lock();
      pulling = false;
      if (!p || !*p) ended = true;
      // The puller queues the piece for itself too and takes it on the next turn of the loop. If
      // its slot was closed during the pull, it gets the "stream closed" error while the others
      // still receive the piece.
      for (size_t j = 0; j < queues.size(); ++j)
        if (!closed[j]) queues[j].push_back(p);
      cv.notify_all();
    }
  }

  void Close(size_t i) {
    bool close_source = false;
    {
      util::MutexLock lk(mu);
      // Makes closing twice harmless: Close() followed by the destructor must lower `open` only
      // once. With two readers it goes 2, 1, 0, and the source closes at 0.
      if (closed[i]) return;
      closed[i] = true;
      queues[i].clear();
      close_source = --open == 0;
      cv.notify_all();
    }
    // Called after the mutex is released, since a reader may still be inside source->Recv() and
    // needs the mutex once that returns.
    if (close_source) source->Close();
  }
};

class SplitReader : public ModelStream {
 public:
  SplitReader(std::shared_ptr<SplitHub> hub, size_t i) : hub_(std::move(hub)), i_(i) {}
  ~SplitReader() override { hub_->Close(i_); }
  Piece Recv() override { return hub_->Recv(i_); }
  void Close() override { hub_->Close(i_); }

 private:
  std::shared_ptr<SplitHub> hub_;
  size_t i_;
};

}  // namespace

std::vector<std::unique_ptr<ModelStream>> SplitStream(std::unique_ptr<ModelStream> s, int n) {
  std::vector<std::unique_ptr<ModelStream>> out;
  // With no readers nobody would ever close the source, so it is closed here.
  if (n <= 0) {
    if (s) s->Close();
    return out;
  }
  auto hub = std::make_shared<SplitHub>(std::move(s), n);
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<SplitReader>(hub, static_cast<size_t>(i)));
  return out;
}

}  // namespace ai
