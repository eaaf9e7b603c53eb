#pragma once
// The OpenAI-compatible chat-completions client on libcurl: one-shot and streamed replies,
// tool binding, multi-part user messages with images, token usage with cached prompt tokens.
// Each request has a time-out over the whole transfer and ends within a fraction of a second
// once its call context (or the engine's runtime) is done.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/base/answer_limit.h"
#include "ai/base/model.h"
#include "ai/base/runtime.h"
#include "ai/transport/provider_transport.h"
#include "util/error.h"

namespace ai {

struct OpenAIConfig {
  std::string BaseURL;  // such as "https://host/v1"; "/chat/completions" is appended
  std::string APIKey;   // sent as "Authorization: Bearer <key>"; the transport keeps it out of every text
  std::string Model;
  std::chrono::milliseconds Timeout{std::chrono::seconds(120)};  // whole request, streamed reading included
};

// The failure of a stream whose connection closed without "[DONE]" and without any
// finish_reason: the answer was cut off, what arrived before stays delivered.
inline constexpr const char* kStreamCutOff =
    "stream error: the connection closed before the answer was complete (no finish_reason and no [DONE])";

// The client. Safe for concurrent calls. Its transfers and stream readers run on `runtime`
// (required).
util::Result<std::shared_ptr<ChatModel>> NewOpenAIChatModel(OpenAIConfig config,
                                                            std::shared_ptr<Runtime> runtime);

// ---- the pieces of the protocol, for tests ----

// The reader of an event stream: lines ending in LF, CRLF or CR; "data:" lines (one optional
// space after the colon) of one event joined with "\n"; comments (":") and other fields skipped;
// an event ends at a blank line. Feed may split the bytes anywhere.
class EventStreamParser {
 public:
  // on_event gets each event's data; returning false stops the reading (Feed gives false).
  bool Feed(std::string_view bytes, const std::function<bool(const std::string&)>& on_event);
  // The end of the bytes: an event still open is delivered.
  bool Finish(const std::function<bool(const std::string&)>& on_event);
  // The bytes held of the event not yet ended.
  size_t Pending() const { return partial_.size() + data_.size(); }
  // The lines read that belong to no event stream: neither blank, nor a comment, nor a field
  // ("data", "event", "id", "retry"). An HTML page or a plain text gives nothing else.
  size_t Foreign() const { return foreign_; }

 private:
  bool Line(std::string_view line, const std::function<bool(const std::string&)>& on_event);
  std::string partial_;
  std::string data_;
  bool has_data_ = false;
  bool last_cr_ = false;
  size_t foreign_ = 0;
};

// The request body of /chat/completions.
std::string BuildChatRequestBody(const std::string& model, const std::vector<ModelMessage>& messages,
                                 const std::vector<ModelCallOption>& options,
                                 const std::vector<ToolDescription>& tools, bool stream);
// The text, reasoning and tool arguments of an answer or piece, in bytes.
size_t AnswerBytes(const ModelMessage& m);
// Cuts a piece to the `room` left of the answer bound (reasoning, then text, then tool arguments,
// never inside a character) and takes what it keeps from `room`; true when it had to cut.
bool CutAnswer(ModelMessage& m, size_t& room);
// A whole reply's body as a message (an "error" object fails with its message; an answer beyond
// kMaxAnswerBytes fails with kAnswerTooLarge).
util::Result<ModelMessage> ParseChatCompletion(std::string_view body);
util::Result<ModelMessage> ParseChatCompletion(const util::json::Value& root);
// Joins the characters that a provider cut in two between the pieces of a stream. Servers that cut
// their text by UTF-16 units send a character outside the Basic Multilingual Plane as a high
// surrogate escape at the end of one piece and the low one at the start of the next piece of the
// same field ("\ud83d" then "\ude00"). The halves come from a reading that keeps them
// (util::json::LoneSurrogates::kKeep); what leaves here is valid text.
class SurrogateJoin {
 public:
  // Per field (content, reasoning, the arguments of each tool call): a high half that ends the
  // field is held back for the field's next piece, and joined with the low half that opens it;
  // every other lone half becomes U+FFFD.
  void Apply(ModelMessage& m);
  // A piece with U+FFFD for each half still held (nullopt when none is): for the end of a stream.
  std::optional<ModelMessage> Flush();

 private:
  void Field(std::string& text, std::string& held);
  std::string content_, reasoning_;
  std::vector<std::pair<int, std::string>> args_;  // by tool call index
};

// Takes the provider's key out of the texts of a streamed answer as they are assembled, after
// they are decoded: each text (content, reasoning, the arguments of each tool call) is masked
// across its pieces, an end that could begin the key held back for the text's next piece (see
// KeyScrubber; the text's held end goes before the answer's first tool call); tool names and ids
// are masked piece by piece. Roles, finish reasons and numbers are left alone. A key that is no secret (KeyIsSecret) changes nothing and holds nothing.
class AnswerMask {
 public:
  explicit AnswerMask(std::string key);
  void Apply(ModelMessage& m);
  // A piece with what is still held (nullopt when nothing is): for the end of the answer.
  std::optional<ModelMessage> Flush();
  // A text that is no part of the answer's texts (an error's), masked whole.
  std::string Whole(std::string_view text) const;

 private:
  struct Call {
    std::optional<int> index;
    std::string id;  // of a call without an index: a fragment naming another id begins another call
    KeyScrubber args;
  };
  Call& CallOf(const ModelToolCall& c, std::vector<ModelToolCall>& flushed);
  std::string key_;
  bool active_;
  KeyScrubber content_, reasoning_;
  std::vector<Call> calls_;
};

// One event of a streamed reply: a piece, nullopt for "[DONE]", an error for an error object. With
// `join`, halves of characters cut between events are joined through it; without, a lone
// surrogate escape reads as U+FFFD.
util::Result<std::optional<ModelMessage>> ParseStreamEvent(const std::string& data,
                                                           SurrogateJoin* join = nullptr);

// The failure of a streamed request whose 200 answer is no event stream (the page of a captive
// portal or of a wrong base URL, a plain text, JSON that is no chat completion): what it is, by
// its Content-Type and the start of its body, without `key`.
std::string NotAnEventStream(std::string_view content_type, std::string_view body, std::string_view key = {});
// The pieces of a streamed request that the provider answered with one whole JSON body: a complete
// chat completion gives its answer as one piece (tool calls with their index) and the end mark,
// an error object its error, anything else NotAnEventStream; `key` is taken out of all of them.
std::vector<util::Result<std::optional<ModelMessage>>> StreamFromWholeBody(std::string_view body,
                                                                           std::string_view content_type,
                                                                           std::string_view key = {});

}  // namespace ai
