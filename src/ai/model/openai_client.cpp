/*
 * Turns a chat request into JSON for an OpenAI-style "/chat/completions" endpoint and turns the
 * reply, whole or streamed, into ModelMessage values. A plain call fetches the body and parses it
 * in one go. A streamed call runs on a task of its runtime: body bytes go through the event
 * parser, each event's data becomes a message piece, halves of split characters are rejoined, the
 * API key is masked, the text is held to a size bound, and the pieces pass through a bounded queue
 * to the reader. Opening and closing are signalled through a state object that task and reader
 * share. A piece is an error, a message, or an empty optional that marks a complete answer.
 */
#include "ai/model/openai_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ai/base/provider_error.h"
#include "ai/base/queue.h"
#include "ai/transport/provider_transport.h"
#include "util/mutex.h"
#include "util/utf8.h"

namespace ai {

using util::json::Ordered;
using util::json::Value;

// ---- event stream ----------------------------------------------------------------------------

bool EventStreamParser::Line(std::string_view line, const std::function<bool(const std::string&)>& on_event) {
  // An empty line ends an event, and its data lines go out as one text: "data: a", "data: b", ""
  // gives "a\nb". Without a data line before it nothing is reported. The state is reset before the
  // callback runs, so a callback that returns false leaves no old data behind.
  if (line.empty()) {
    if (!has_data_) return true;
    std::string data = std::move(data_);
    data_.clear();
    has_data_ = false;
    return on_event(data);
  }
  if (line.front() == ':') return true;  // a comment
  std::string_view field = line, value;
  if (auto c = line.find(':'); c != std::string_view::npos) {
    field = line.substr(0, c);
    value = line.substr(c + 1);
    // Just one space after the colon belongs to the syntax; further spaces are part of the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    // A flag rather than a test for empty data_: a bare "data:" line still makes an event, one
    // with empty text, and a second data line after it still needs its newline.
    has_data_ = true;
  } else if (field != "event" && field != "id" && field != "retry") {
    // Counts lines that are no known event field, such as the lines of an HTML page. RunStream
    // reads the count at the end to tell a wrong kind of answer from a stream that broke off.
    ++foreign_;
  }
  return true;
}

// Cuts bytes into lines at LF, CR or CRLF, wherever the reads happen to split them. An unfinished
// line waits in partial_ for the next call: "da" and then "ta: x\n" gives the single line "data:
// x". Once the callback returns false the rest of these bytes is dropped, and the same false goes
// to the caller.
bool EventStreamParser::Feed(std::string_view bytes,
                             const std::function<bool(const std::string&)>& on_event) {
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char ch = bytes[i];
    if (ch != '\n' && ch != '\r') continue;
    if (ch == '\n' && last_cr_ && i == start && partial_.empty()) {
      // the LF of a CRLF whose CR ended the previous line
      last_cr_ = false;
      start = i + 1;
      continue;
    }
    std::string_view piece = bytes.substr(start, i - start);
    bool ok;
    // Only a line begun in an earlier call is copied together; a line that lies wholly in this
    // read is parsed in place.
    if (!partial_.empty()) {
      partial_.append(piece);
      std::string line = std::move(partial_);
      partial_.clear();
      ok = Line(line, on_event);
    } else {
      ok = Line(piece, on_event);
    }
    last_cr_ = ch == '\r';
    start = i + 1;
    if (!ok) return false;
  }
  if (start < bytes.size()) {
    partial_.append(bytes.substr(start));
    // Text after a CR means the CR stood alone as a line end, so a later LF is a line end of its
    // own and must not be skipped.
    last_cr_ = false;
  }
  return true;
}

// For the end of the body: the last line may lack its line end and the last event its empty line,
// so both are supplied here. Without this a final event sent with no blank line after it would be
// lost.
bool EventStreamParser::Finish(const std::function<bool(const std::string&)>& on_event) {
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    if (!Line(line, on_event)) return false;
  }
  return Line("", on_event);
}

// ---- request body ----------------------------------------------------------------------------

namespace {

// A 32-bit setting written as its shortest text (0.7, not 0.699999988).
double Float32Value(double v) {
  float f = static_cast<float>(v);
  return std::stod(fmt::format("{}", f));
}

// Content parts win over plain text: when the message has any, Content is not written. Otherwise
// "content" is written even when empty, while name, tool calls and tool call id appear only when
// set. Tool arguments stay a JSON string, as the interface expects, and are not parsed into an
// object.
Ordered MessageJSON(const ModelMessage& m) {
  Ordered o = Ordered::object();
  o["role"] = m.Role;
  if (!m.UserInputMultiContent.empty()) {
    Ordered parts = Ordered::array();
    for (const auto& p : m.UserInputMultiContent) {
      if (p.Type == "image_url") {
        Ordered img = Ordered::object();
        img["url"] = "data:" + p.MimeType + ";base64," + p.ImageBase64;
        if (!p.Detail.empty()) img["detail"] = p.Detail;
        parts.push_back(Ordered{{"type", "image_url"}, {"image_url", std::move(img)}});
      } else {
        parts.push_back(Ordered{{"type", "text"}, {"text", p.Text}});
      }
    }
    o["content"] = std::move(parts);
  } else {
    o["content"] = m.Content;
  }
  if (!m.Name.empty()) o["name"] = m.Name;
  if (!m.ToolCalls.empty()) {
    Ordered calls = Ordered::array();
    for (const auto& c : m.ToolCalls) {
      Ordered call = Ordered::object();
      call["id"] = c.ID;
      call["type"] = c.Type.empty() ? "function" : c.Type;
      call["function"] = Ordered{{"name", c.FunctionName}, {"arguments", c.Arguments}};
      calls.push_back(std::move(call));
    }
    o["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) o["tool_call_id"] = m.ToolCallID;
  return o;
}

// Describes the parameters as a JSON schema object. A parameter without a type counts as a string,
// and "required" is left out when no parameter is required, so no empty list is sent.
Ordered ToolJSON(const ToolDescription& t) {
  Ordered props = Ordered::object();
  Ordered required = Ordered::array();
  for (const auto& [name, p] : t.Params) {
    Ordered prop = Ordered::object();
    prop["type"] = p.Type.empty() ? "string" : p.Type;
    if (!p.Description.empty()) prop["description"] = p.Description;
    props[name] = std::move(prop);
    if (p.Required) required.push_back(name);
  }
  Ordered params = Ordered::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  if (!required.empty()) params["required"] = std::move(required);
  Ordered fn = Ordered::object();
  fn["name"] = t.Name;
  fn["description"] = t.Description;
  fn["parameters"] = std::move(params);
  return Ordered{{"type", "function"}, {"function", std::move(fn)}};
}

}  // namespace

// Settings that no option gives are left out of the body, so the provider's own defaults apply.
// Temperature and top_p go through Float32Value, while max_tokens loses any fraction: 100.9 is
// sent as 100.
std::string BuildChatRequestBody(const std::string& model, const std::vector<ModelMessage>& messages,
                                 const std::vector<ModelCallOption>& options,
                                 const std::vector<ToolDescription>& tools, bool stream) {
  std::optional<double> temperature, top_p;
  std::optional<int64_t> max_tokens;
  for (const auto& o : options) {  // later settings of a kind win
    switch (o.kind) {
      case ModelCallOption::Kind::Temperature:
        temperature = Float32Value(o.value);
        break;
      case ModelCallOption::Kind::TopP:
        top_p = Float32Value(o.value);
        break;
      case ModelCallOption::Kind::MaxTokens:
        max_tokens = static_cast<int64_t>(o.value);
        break;
    }
  }
  Ordered body = Ordered::object();
  body["model"] = model;
  Ordered msgs = Ordered::array();
  for (const auto& m : messages) msgs.push_back(MessageJSON(m));
  body["messages"] = std::move(msgs);
  if (max_tokens) body["max_tokens"] = *max_tokens;
  if (temperature) body["temperature"] = *temperature;
  if (top_p) body["top_p"] = *top_p;
  if (stream) {
    body["stream"] = true;
    // Asks for the token counts, which a streamed reply otherwise does not carry; ParseStreamEvent
    // picks them up from whichever event has them.
    body["stream_options"] = Ordered{{"include_usage", true}};
  }
  if (!tools.empty()) {
    Ordered ts = Ordered::array();
    for (const auto& t : tools) ts.push_back(ToolJSON(t));
    body["tools"] = std::move(ts);
  }
  return util::json::Dump(body);
}

// ---- replies ---------------------------------------------------------------------------------

namespace {

// A missing key, null or another type reads as empty text. Replies that consist of tool calls
// commonly have "content": null, which must not count as an error.
std::string Str(const Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// A token count; 0 (absent) when it is no number or one that does not fit 64 bits ("1e30").
int64_t Int(const Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // -2^63 <= d < 2^63, NaN excluded by the comparisons.
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

// No usage object gives nullopt rather than zeros, so callers can tell "not reported" from a count
// of 0. A null "usage", as stream events may carry, counts as not reported.
std::optional<ModelUsage> ReadUsage(const Value& root) {
  auto it = root.find("usage");
  if (it == root.end() || !it->is_object()) return std::nullopt;
  ModelUsage u;
  u.PromptTokens = Int(*it, "prompt_tokens");
  u.CompletionTokens = Int(*it, "completion_tokens");
  u.TotalTokens = Int(*it, "total_tokens");
  if (auto d = it->find("prompt_tokens_details"); d != it->end() && d->is_object())
    u.CachedPromptTokens = Int(*d, "cached_tokens");
  return u;
}

// With `fragments` the calls are pieces of a stream: a missing type stays empty, because just the
// first piece of a call usually names it. For a whole reply it becomes "function". Index is set
// only when the provider sent one; entries that are no objects are skipped.
std::vector<ModelToolCall> ReadToolCalls(const Value& msg, bool fragments) {
  std::vector<ModelToolCall> out;
  auto it = msg.find("tool_calls");
  if (it == msg.end() || !it->is_array()) return out;
  for (const auto& c : *it) {
    if (!c.is_object()) continue;
    ModelToolCall tc;
    if (auto i = c.find("index"); i != c.end() && i->is_number_integer()) tc.Index = i->get<int>();
    tc.ID = Str(c, "id");
    tc.Type = Str(c, "type");
    if (auto f = c.find("function"); f != c.end() && f->is_object()) {
      tc.FunctionName = Str(*f, "name");
      tc.Arguments = Str(*f, "arguments");
    }
    if (!fragments && tc.Type.empty()) tc.Type = "function";
    out.push_back(std::move(tc));
  }
  return out;
}

}  // namespace

// The measure behind kMaxAnswerBytes: text, reasoning and tool arguments, in bytes. Ids, names and
// roles are not counted; CutAnswer spends its room on the same three.
size_t AnswerBytes(const ModelMessage& m) {
  size_t n = m.Content.size() + m.ReasoningContent.size();
  for (const auto& c : m.ToolCalls) n += c.Arguments.size();
  return n;
}

// Shortens a message to the bytes left in `room` and takes what it used from it, so one `room`
// handed from piece to piece bounds a whole stream. With room 5, reasoning "abc" leaves 2, content
// "defg" becomes "de", and any arguments after it become empty. A text that fits exactly is no
// cut, nor is an empty one at room 0.
bool CutAnswer(ModelMessage& m, size_t& room) {
  bool cut = false;
  auto take = [&](std::string& text) {
    if (text.size() <= room) {
      room -= text.size();
      return;
    }
    text.resize(util::utf8::CutBytes(text, room).size());
    room = 0;
    cut = true;
  };
  take(m.ReasoningContent);
  take(m.Content);
  for (auto& c : m.ToolCalls) take(c.Arguments);
  return cut;
}

util::Result<ModelMessage> ParseChatCompletion(std::string_view body) {
  auto v = util::json::Parse(body, util::json::LoneSurrogates::kReplace);
  if (!v) return util::Fail("read chat completion: " + v.error().message);
  return ParseChatCompletion(*v);
}

// Reads the first choice only. An "error" that is not null wins over any choices beside it. A
// choice without a message object still gives an assistant message with empty text, and Meta is
// set in any case, with an empty finish reason and no usage when the reply has none.
util::Result<ModelMessage> ParseChatCompletion(const util::json::Value& root) {
  const Value* v = &root;
  if (!v->is_object()) return util::Fail("read chat completion: not an object");
  if (auto e = v->find("error"); e != v->end() && !e->is_null())
    return util::Fail("provider error: " + ProviderErrorMessage(*v));
  auto choices = v->find("choices");
  if (choices == v->end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    return util::Fail("received empty choices from the provider");
  const Value& choice = (*choices)[0];
  ModelMessage m;
  m.Role = "assistant";
  if (auto msg = choice.find("message"); msg != choice.end() && msg->is_object()) {
    if (auto r = Str(*msg, "role"); !r.empty()) m.Role = r;
    m.Content = Str(*msg, "content");
    m.ReasoningContent = Str(*msg, "reasoning_content");
    m.ToolCalls = ReadToolCalls(*msg, false);
  }
  ResponseMeta meta;
  meta.FinishReason = Str(choice, "finish_reason");
  meta.Usage = ReadUsage(*v);
  m.Meta = std::move(meta);
  // A whole reply over the bound fails outright, unlike a streamed one, where the reader gets the
  // part that fits and then the error.
  if (AnswerBytes(m) > kMaxAnswerBytes) return util::Fail(kAnswerTooLarge);
  return m;
}

void SurrogateJoin::Field(std::string& text, std::string& held) {
  if (!held.empty()) {
    text.insert(0, held);  // a low half that opens the text joins it, anything else leaves it alone
    held.clear();
  }
  if (util::json::EndsWithHighSurrogate(text)) {
    held = text.substr(text.size() - 3);
    text.resize(text.size() - 3);
  }
  util::json::ReplaceSurrogateBytes(text);
}

// Content, reasoning and the arguments of each tool call keep separate halves, since events may
// alternate between them. An empty field leaves its held half waiting. Ids, types and function
// names are not joined across events: a lone half in them is replaced at once.
void SurrogateJoin::Apply(ModelMessage& m) {
  if (!m.Content.empty()) Field(m.Content, content_);
  if (!m.ReasoningContent.empty()) Field(m.ReasoningContent, reasoning_);
  for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
    auto& c = m.ToolCalls[i];
    util::json::ReplaceSurrogateBytes(c.ID);
    util::json::ReplaceSurrogateBytes(c.Type);
    util::json::ReplaceSurrogateBytes(c.FunctionName);
    if (c.Arguments.empty()) continue;
    // A fragment without an index is filed under its position in this event, so its half can still
    // be matched with the next event's fragment at the same position.
    const int index = c.Index.value_or(static_cast<int>(i));
    auto it = std::find_if(args_.begin(), args_.end(), [&](const auto& a) { return a.first == index; });
    if (it == args_.end()) it = args_.insert(args_.end(), {index, std::string()});
    Field(c.Arguments, it->second);
  }
}

// Gives up on the halves still waiting and writes one U+FFFD for each, so a character broken off
// at the end stays visible. The halves are cleared, and a second call returns nullopt until new
// ones are held.
std::optional<ModelMessage> SurrogateJoin::Flush() {
  ModelMessage m;
  m.Role = "assistant";
  bool any = false;
  auto take = [&](std::string& held, std::string& into) {
    if (held.empty()) return false;
    held.clear();
    into = "\xEF\xBF\xBD";
    return true;
  };
  any |= take(content_, m.Content);
  any |= take(reasoning_, m.ReasoningContent);
  for (auto& [index, held] : args_) {
    ModelToolCall c;
    c.Index = index;
    if (take(held, c.Arguments)) {
      m.ToolCalls.push_back(std::move(c));
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return m;
}

// The key counts only if KeyIsSecret says so; otherwise Apply changes nothing and Flush gives
// nothing. Content and reasoning have a scrubber each, because a key may be spread over several
// pieces of one text.
AnswerMask::AnswerMask(std::string key)
    : key_(std::move(key)), active_(KeyIsSecret(key_)), content_(key_), reasoning_(key_) {}

// Finds the scrubber that has seen the earlier arguments of this tool call, or starts a new one.
// Fragments with an index are matched by it alone. The others look back for the latest call
// without an index, since those can only be told apart by their ids.
AnswerMask::Call& AnswerMask::CallOf(const ModelToolCall& c, std::vector<ModelToolCall>& flushed) {
  if (c.Index) {
    for (auto& call : calls_)
      if (call.index == c.Index) return call;
    return calls_.emplace_back(Call{c.Index, c.ID, KeyScrubber(key_)});
  }
  // Without an index a fragment continues the call before it unless it names another one.
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (it->index) continue;
    // A different id starts a new call on the same entry. What the scrubber still holds belongs to
    // the call before, so it goes out first as a fragment of its own; without id or index it reads
    // as a continuation of that earlier call.
    if (!c.ID.empty() && !it->id.empty() && c.ID != it->id) {
      ModelToolCall rest;
      rest.Arguments = it->args.Finish();
      if (!rest.Arguments.empty()) flushed.push_back(std::move(rest));
      it->id = c.ID;
    } else if (it->id.empty()) {
      it->id = c.ID;
    }
    return *it;
  }
  return calls_.emplace_back(Call{std::nullopt, c.ID, KeyScrubber(key_)});
}

// Replaces each text with what its scrubber lets out, which can be shorter than what went in: an
// ending that may be the start of the key waits for the next piece. Whoever calls this must
// therefore call Flush at the end, or those last bytes are lost.
void AnswerMask::Apply(ModelMessage& m) {
  if (!active_) return;
  if (!m.Content.empty()) m.Content = content_.Feed(m.Content);
  if (!m.ReasoningContent.empty()) m.ReasoningContent = reasoning_.Feed(m.ReasoningContent);
  if (m.ToolCalls.empty()) return;
  // The text ends where the answer turns to its tool calls: what it held goes before them.
  if (content_.Holding()) m.Content += content_.Finish();
  // Built as a new list because CallOf may put a leftover fragment ahead of the current one, so
  // more calls can come out than went in.
  std::vector<ModelToolCall> calls;
  calls.reserve(m.ToolCalls.size());
  for (auto& c : m.ToolCalls) {
    c.ID = ScrubKey(c.ID, key_);
    c.FunctionName = ScrubKey(c.FunctionName, key_);
    Call& call = CallOf(c, calls);
    if (!c.Arguments.empty()) c.Arguments = call.args.Feed(c.Arguments);
    calls.push_back(std::move(c));
  }
  m.ToolCalls = std::move(calls);
}

// Lets out what the scrubbers still hold, when no further text can complete a key. Each leftover
// keeps its call's index so the reader can attach it. Nothing held gives nullopt, which spares the
// reader an empty piece.
std::optional<ModelMessage> AnswerMask::Flush() {
  if (!active_) return std::nullopt;
  ModelMessage m;
  m.Role = "assistant";
  m.Content = content_.Finish();
  m.ReasoningContent = reasoning_.Finish();
  for (auto& call : calls_) {
    ModelToolCall c;
    c.Index = call.index;
    c.Arguments = call.args.Finish();
    if (!c.Arguments.empty()) m.ToolCalls.push_back(std::move(c));
  }
  calls_.clear();
  if (m.Content.empty() && m.ReasoningContent.empty() && m.ToolCalls.empty()) return std::nullopt;
  return m;
}

std::string AnswerMask::Whole(std::string_view text) const { return ScrubKey(text, key_); }

// Three outcomes: an error for bad JSON or a provider error, an empty optional for "[DONE]",
// otherwise a message, possibly one with nothing but metadata. With `join` the lone halves of
// characters are kept through the parse so that it can pair them across events; without it they
// are replaced right away.
util::Result<std::optional<ModelMessage>> ParseStreamEvent(const std::string& data, SurrogateJoin* join) {
  std::string_view d = data;
  while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
  if (d == "[DONE]") return std::optional<ModelMessage>();
  auto v =
      util::json::Parse(d, join ? util::json::LoneSurrogates::kKeep : util::json::LoneSurrogates::kReplace);
  if (!v) return util::Fail("read stream event: " + v.error().message);
  if (!v->is_object()) return util::Fail("read stream event: not an object");
  if (auto e = v->find("error"); e != v->end() && !e->is_null()) {
    std::string msg = ProviderErrorMessage(*v);
    // Under `join` the parse kept lone halves, and an error text never passes through the joiner,
    // so they are replaced here to leave valid UTF-8.
    util::json::ReplaceSurrogateBytes(msg);
    return util::Fail("stream error: " + msg);
  }
  ModelMessage m;
  m.Role = "assistant";
  ResponseMeta meta;
  bool has_meta = false;
  if (auto choices = v->find("choices");
      choices != v->end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const Value& choice = (*choices)[0];
    if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
      if (auto r = Str(*delta, "role"); !r.empty()) m.Role = r;
      m.Content = Str(*delta, "content");
      m.ReasoningContent = Str(*delta, "reasoning_content");
      m.ToolCalls = ReadToolCalls(*delta, true);
    }
    meta.FinishReason = Str(choice, "finish_reason");
    has_meta = !meta.FinishReason.empty();
  }
  // Read outside the choices: the event that carries the usage usually comes last with an empty
  // "choices" list, and its counts would be missed inside that branch.
  if (auto u = ReadUsage(*v)) {
    meta.Usage = u;
    has_meta = true;
  }
  if (has_meta) m.Meta = std::move(meta);
  if (join) {
    util::json::ReplaceSurrogateBytes(m.Role);
    if (m.Meta) util::json::ReplaceSurrogateBytes(m.Meta->FinishReason);
    join->Apply(m);
  }
  return std::optional<ModelMessage>(std::move(m));
}

std::string NotAnEventStream(std::string_view content_type, std::string_view body, std::string_view key) {
  return "stream error: " + NotTheAnswer("an event stream", content_type, body, key);
}

// Handles a provider that answered a stream request with one JSON body. The result is either a
// single error or the whole message followed by the end marker, so the reader sees the same
// sequence as from a real stream.
std::vector<util::Result<std::optional<ModelMessage>>> StreamFromWholeBody(std::string_view body,
                                                                           std::string_view content_type,
                                                                           std::string_view key) {
  std::vector<util::Result<std::optional<ModelMessage>>> out;
  auto v = util::json::Parse(body, util::json::LoneSurrogates::kReplace);
  // Done on the parsed strings before anything is read from them, so the error text and the
  // message below both come from scrubbed values.
  if (v) ScrubStrings(*v, key);
  bool complete = false;
  if (v && v->is_object()) {
    if (auto e = v->find("error"); e != v->end() && !e->is_null()) {
      out.push_back(util::Fail("provider error: " + ProviderErrorMessage(*v)));
      return out;
    }
    // A chat completion: a first choice with its message and the reason it finished.
    if (auto ch = v->find("choices");
        ch != v->end() && ch->is_array() && !ch->empty() && (*ch)[0].is_object()) {
      const Value& choice = (*ch)[0];
      auto msg = choice.find("message");
      // The finish reason is demanded too: JSON that merely resembles a completion is reported as
      // no event stream instead of passing for a finished answer.
      complete = msg != choice.end() && msg->is_object() && !Str(choice, "finish_reason").empty();
    }
  }
  if (!complete) {
    out.push_back(util::Fail(NotAnEventStream(content_type, body, key)));
    return out;
  }
  auto m = ParseChatCompletion(*v);
  if (!m) {
    out.push_back(util::Fail(m.error()));
    return out;
  }
  // Gives each call its position as index where the provider sent none, as streamed fragments
  // have: two calls get 0 and 1, so a reader that merges by index keeps them apart.
  for (size_t i = 0; i < m->ToolCalls.size(); ++i) {
    if (!m->ToolCalls[i].Index) m->ToolCalls[i].Index = static_cast<int>(i);
  }
  out.push_back(std::optional<ModelMessage>(std::move(*m)));
  out.push_back(std::optional<ModelMessage>());
  return out;
}

// ---- the client ------------------------------------------------------------------------------

namespace {

using Piece = util::Result<std::optional<ModelMessage>>;

// The most bytes of a reply body (or of one streamed event) read: an answer at the bound written
// with every character escaped ("\u4e2d" for a three-byte one) and room for the rest of the reply.
constexpr size_t kMaxReplyBytes = 2 * kMaxAnswerBytes + (size_t{1} << 20);
// The bytes of a streamed answer's start kept to be quoted when it is no event stream.
constexpr size_t kHeadBytes = 65536;
// The bytes read past it, so that a key that the cut falls in is taken out whole before the cut.
constexpr size_t kHeadSlack = 4096;
// The most bytes of an error answer's body kept.
constexpr size_t kErrorBodyBytes = 65536;

// The start of an answer as it was kept (`cut`: more came) without the key: a possible start of
// the key where the bytes kept end is left out.
std::string KeptStart(std::string_view bytes, bool cut, std::string_view key) {
  if (!cut) return ScrubKey(bytes, key);
  KeyScrubber scrub{std::string(key)};
  // Finish is deliberately not called: what the scrubber still holds may be the first part of a
  // key that the cut went through, and it is dropped with the scrubber.
  return scrub.Feed(bytes);
}

std::string TrimSlash(std::string url) {
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Shared by the task that reads the provider and the stream object the caller holds; shared
// ownership lets either one go first. `closed` is atomic because the task polls it without taking
// the lock.
struct StreamState {
  explicit StreamState(size_t cap) : pieces(cap) {}
  BoundedQueue<Piece> pieces;
  util::Mutex mu;
  std::condition_variable cv;
  bool opened GUARDED_BY(mu) = false;  // the outcome of opening is known
  std::optional<util::Error> open_error GUARDED_BY(mu);
  std::atomic<bool> closed{false};  // the reader closed the stream
};

class OpenAIStream : public ModelStream {
 public:
  OpenAIStream(std::shared_ptr<StreamState> st, CallContext ctx, std::string url,
               std::chrono::steady_clock::time_point start)
      : st_(std::move(st)), ctx_(std::move(ctx)), url_(std::move(url)), start_(start) {}
  ~OpenAIStream() override { Close(); }
  Piece Recv() override {
    if (st_->closed.load()) return util::Fail("stream closed");
    auto p = st_->pieces.Pop();
    // No piece means the queue was closed or aborted. The reader's own Close is checked first,
    // then the context, so that a cancelled or timed-out call is told as such and not as a plain
    // closed stream.
    if (!p) {
      if (st_->closed.load()) return util::Fail("stream closed");
      if (ctx_.Done()) return util::Fail(CallContextEnded(ctx_, "POST", url_, start_, 0));
      return util::Fail("stream closed");
    }
    return std::move(*p);
  }
  void Close() override {
    // Set before the abort, so that a Recv woken by it finds the flag and the task's next give_up
    // check stops the transfer. The destructor comes here too, so dropping the stream is enough to
    // end the task.
    st_->closed.store(true);
    st_->pieces.Abort();
  }

 private:
  std::shared_ptr<StreamState> st_;
  CallContext ctx_;
  std::string url_;
  std::chrono::steady_clock::time_point start_;
};

// Has to be owned by a shared_ptr, since Stream takes shared_from_this. The members are not
// changed after construction, so several calls can read them at once.
class OpenAIChatModel : public ChatModel, public std::enable_shared_from_this<OpenAIChatModel> {
 public:
  OpenAIChatModel(OpenAIConfig cfg, std::shared_ptr<Runtime> rt, std::shared_ptr<ProviderTransport> transport,
                  std::vector<ToolDescription> tools)
      : cfg_(std::move(cfg)), rt_(std::move(rt)), transport_(std::move(transport)), tools_(std::move(tools)) {
    url_ = TrimSlash(cfg_.BaseURL) + "/chat/completions";
  }

  util::Result<ModelMessage> Generate(const CallContext& ctx, const std::vector<ModelMessage>& msgs,
                                      const std::vector<ModelCallOption>& opts) override {
    auto answer = transport_->Fetch(MakeCall(BuildChatRequestBody(cfg_.Model, msgs, opts, tools_, false)), ctx,
                                    rt_->Context(), kMaxReplyBytes, kAnswerTooLarge);
    if (!answer) return util::Fail(answer.error());
    if (answer->status < 200 || answer->status > 299)
      return util::Fail(transport_->StatusError(answer->status, answer->body));
    auto v = transport_->ReadJSON(*answer);
    if (!v) return util::Fail(v.error());
    return ParseChatCompletion(*v);
  }

  // Starts the task and waits until the response status is known, so a refused request fails here
  // and not at the first Recv. Once the stream is open, errors arrive as pieces.
  util::Result<std::unique_ptr<ModelStream>> Stream(const CallContext& ctx,
                                                    const std::vector<ModelMessage>& msgs,
                                                    const std::vector<ModelCallOption>& opts) override {
    const auto start = std::chrono::steady_clock::now();
    if (ctx.Done()) return util::Fail(CallContextEnded(ctx, "POST", url_, start, 0));
    auto st = std::make_shared<StreamState>(64);
    // Keeps the model, with its transport and runtime, alive for the task even if the caller drops
    // the model while the stream runs.
    auto self = shared_from_this();
    std::string body = BuildChatRequestBody(cfg_.Model, msgs, opts, tools_, true);
    bool spawned = rt_->Spawn(
        [self, st, ctx, body = std::move(body)]() mutable { self->RunStream(ctx, st, std::move(body)); });
    if (!spawned) return util::Fail(kContextCanceled);
    // Only set_open ends this wait, so each way through RunStream has to call it: on_head does for
    // a 2xx status, the branch for a failed opening does for everything else.
    util::UniqueLock lk(st->mu);
    st->cv.wait(lk.Native(), [&] {
      st->mu.AssertHeld();
      return st->opened;
    });
    if (st->open_error) return util::Fail(*st->open_error);
    return std::unique_ptr<ModelStream>(std::make_unique<OpenAIStream>(st, ctx, url_, start));
  }

  // Returns a new model that shares the transport and runtime; this one keeps its own tools. The
  // given list replaces the old one and is not added to it.
  util::Result<std::shared_ptr<ChatModel>> WithTools(const std::vector<ToolDescription>& tools) override {
    return std::shared_ptr<ChatModel>(std::make_shared<OpenAIChatModel>(cfg_, rt_, transport_, tools));
  }

 private:
  ProviderCall MakeCall(std::string body, std::string accept = "application/json") const {
    ProviderCall call;
    call.method = "POST";
    call.url = url_;
    call.accept = std::move(accept);
    call.body = std::move(body);
    call.timeout = cfg_.Timeout;
    return call;
  }

  void RunStream(const CallContext& ctx, const std::shared_ptr<StreamState>& st, std::string body) {
    auto give_up = [&] { return ctx.Done() || rt_->Context().Done() || st->closed.load(); };
    // The first outcome stands; later calls do nothing. The error is stored under the same lock as
    // the flag, so the waiting Stream sees both together.
    auto set_open = [&](std::optional<util::Error> err) {
      util::MutexLock lk(st->mu);
      if (st->opened) return;
      st->opened = true;
      st->open_error = std::move(err);
      st->cv.notify_all();
    };
    const ProviderCall call = MakeCall(std::move(body), "text/event-stream");
    long status = 0;
    bool ok_status = false;
    bool ended = false;     // [DONE], an error event, or the reader gone
    bool finished = false;  // a piece carried a finish_reason: the answer is whole
    std::string error_body;
    bool error_cut = false;
    EventStreamParser parser;
    size_t room = kMaxAnswerBytes;  // of the answer's text, reasoning and tool arguments
    // The pieces of one read of the body go to the reader together (one hand-off, one wake-up).
    std::vector<Piece> batch;
    SurrogateJoin join;                  // characters cut in two between events
    AnswerMask mask(transport_->Key());  // the key, in the texts as they are assembled
    // A provider that ignores "stream": its answer is one JSON body, read whole at the end.
    enum class Form { kUnknown, kEvents, kWholeBody } form = Form::kUnknown;
    std::string whole_body;
    // What an answer that turns out to be no event stream is told by: its type and its start.
    std::string content_type;
    std::string head;
    bool head_cut = false;
    size_t events = 0;
    // The start quoted of an answer that is no event stream: the key out of it before the cut.
    auto quoted_head = [&] {
      std::string start = KeptStart(head, head_cut, transport_->Key());
      if (start.size() > kHeadBytes) start.resize(kHeadBytes);
      return start;
    };
    // The halves still held go out as U+FFFD before the end of the answer.
    auto flush_halves = [&] {
      if (auto rest = join.Flush()) {
        mask.Apply(*rest);
        CutAnswer(*rest, room);
        batch.push_back(std::optional<ModelMessage>(std::move(*rest)));
      }
    };
    // What the mask holds back goes out before the answer ends, however it ends.
    auto flush_held = [&] {
      if (auto rest = mask.Flush()) {
        CutAnswer(*rest, room);
        if (AnswerBytes(*rest) > 0) batch.push_back(std::optional<ModelMessage>(std::move(*rest)));
      }
    };
    auto flush = [&] {
      // A failed push means that nobody wants the pieces any more, so the stream counts as ended
      // and no further bytes are read.
      if (!st->pieces.PushAll(batch, give_up)) ended = true;
      return !ended;
    };
    auto on_event = [&](const std::string& data) {
      ++events;
      if (data.empty()) return true;  // a "data:" line without text
      auto piece = ParseStreamEvent(data, &join);
      if (!piece) {
        // Text the mask held back was received before the error, so it is delivered before it. The
        // error message itself is masked as a whole, as no later piece can complete it.
        flush_held();
        util::Error failed = piece.error();
        failed.message = mask.Whole(failed.message);
        batch.push_back(util::Fail(std::move(failed)));
        ended = true;
        return false;
      }
      if (!*piece) {
        // The order matters: the leftover halves pass through the mask, which may hold text again,
        // so the mask is emptied after them, and the end marker goes last.
        flush_halves();
        flush_held();
        batch.push_back(std::optional<ModelMessage>());
        ended = true;
        return false;
      }
      if ((**piece).Meta && !(**piece).Meta->FinishReason.empty()) finished = true;
      mask.Apply(**piece);
      // Cut after masking, so `room` counts the bytes the reader really gets. The shortened piece
      // is sent first and the size error right behind it.
      bool cut = CutAnswer(**piece, room);
      batch.push_back(std::move(*piece));
      if (cut) {
        batch.push_back(util::Fail(kAnswerTooLarge));
        ended = true;
        return false;
      }
      return true;
    };
    auto on_head = [&](long code, std::string_view type) {
      status = code;
      content_type = type;
      ok_status = code >= 200 && code <= 299;
      // Opens the stream on the headers alone, before any text has arrived. For another status
      // nothing is signalled yet, because the error body still has to be read for the message.
      if (ok_status) set_open(std::nullopt);
    };
    auto on_body = [&](std::string_view bytes) {
      if (!ok_status) {
        // An error body is read to its end but stored only up to kErrorBodyBytes; error_cut
        // records that more came, so that KeptStart also drops a key broken by the cut.
        const size_t room_left = kErrorBodyBytes - error_body.size();
        error_body.append(bytes.substr(0, room_left));
        error_cut |= bytes.size() > room_left;
        return true;
      }
      if (ended) return false;
      if (!head_cut) {
        const size_t room_left = kHeadBytes + kHeadSlack - head.size();
        head.append(bytes.substr(0, room_left));
        head_cut = bytes.size() > room_left;
      }
      if (form == Form::kUnknown) {
        size_t first = bytes.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return true;  // white space before the answer: nothing yet
        // Decided once, by the first byte that is not white space: a JSON object opens with "{",
        // which no event field or comment does. White space read before it was already dropped,
        // which changes neither form.
        form = bytes[first] == '{' ? Form::kWholeBody : Form::kEvents;
      }
      if (form == Form::kWholeBody) {
        if (whole_body.size() + bytes.size() > kMaxReplyBytes) {
          batch.push_back(util::Fail(kAnswerTooLarge));
          ended = true;
          flush();
          return false;
        }
        whole_body.append(bytes);
        return true;
      }
      parser.Feed(bytes, on_event);
      if (!ended && parser.Pending() > kMaxReplyBytes) {
        // One event that never ends: no answer within the bound is that long.
        batch.push_back(util::Fail(kAnswerTooLarge));
        ended = true;
      }
      // Runs even when on_event has just ended the stream, since the end marker or the error is
      // still in the batch at that point.
      flush();
      return !ended;
    };
    auto res = transport_->Stream(call, ctx, rt_->Context(), on_head, on_body);
    if (!ok_status) {
      // Opening failed: nothing was streamed.
      if (!res)
        set_open(res.error());
      else
        set_open(util::Error(transport_->StatusError(
            status, error_cut ? KeptStart(error_body, true, transport_->Key()) : error_body)));
      st->pieces.Close();
      return;
    }
    if (!ended) {
      if (res && form == Form::kWholeBody) {
        for (auto& piece : StreamFromWholeBody(whole_body, content_type, transport_->Key()))
          batch.push_back(std::move(piece));
        flush();
      } else if (res) {
        // The last event may lack its blank line, and it can be the very one that sets `finished`
        // or `ended`, so it is handled before either is tested.
        parser.Finish(on_event);
        if (!ended && finished) flush_halves();
        if (!ended) flush_held();
        flush();
        // A reply that ends without "[DONE]" is whole when it gave a finish_reason; without
        // either, the connection was closed under an unfinished answer (a proxy, a dropped
        // upstream), which must not pass for a complete one. Lines that belong to no event stream
        // and not one event: a page or a text came in place of the stream, and the error says so.
        if (!ended) {
          if (finished)
            st->pieces.Push(std::optional<ModelMessage>(), give_up);
          else if (events == 0 && parser.Foreign() > 0)
            st->pieces.Push(util::Fail(NotAnEventStream(content_type, quoted_head(), transport_->Key())),
                            give_up);
          else
            st->pieces.Push(util::Fail(kStreamCutOff), give_up);
        }
      } else if (!st->closed.load()) {
        flush_held();
        flush();
        // Unlike give_up this does not stop for a finished context: the failure may be that very
        // cancellation or timeout, and the reader should still be able to receive it.
        st->pieces.Push(util::Fail(res.error()),
                        [&] { return st->closed.load() || rt_->Context().Done(); });
      }
    }
    // Ends the queue on each path past the opening, so a Recv that waits for more is released and
    // does not block forever.
    st->pieces.Close();
  }

  OpenAIConfig cfg_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<ProviderTransport> transport_;
  std::vector<ToolDescription> tools_;
  std::string url_;
};

}  // namespace

// Fails early without a base URL or a runtime, or when the transport cannot be made from the key.
// The transport is made before `config` is moved into the model, as it needs the key from it, and
// is then shared by the models WithTools derives.
util::Result<std::shared_ptr<ChatModel>> NewOpenAIChatModel(OpenAIConfig config,
                                                            std::shared_ptr<Runtime> runtime) {
  if (config.BaseURL.empty()) return util::Fail("base URL is required");
  if (!runtime) return util::Fail("no runtime for the chat model");
  auto transport = ProviderTransport::Make(config.APIKey);
  if (!transport) return util::Fail(transport.error());
  return std::shared_ptr<ChatModel>(std::make_shared<OpenAIChatModel>(
      std::move(config), std::move(runtime), std::move(*transport), std::vector<ToolDescription>{}));
}

}  // namespace ai
