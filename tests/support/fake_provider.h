#pragma once
// A stand-in for an OpenAI-compatible model provider: an HTTP server on 127.0.0.1 (an ephemeral
// port) that plays scripted chat replies, lists models, answers embeddings and records every
// request. No test reaches a real provider.
//
//   FakeProvider p;                       // listening at once
//   p.Enqueue(ChatScript().Text("你").Text("好").Usage(10, 2, 12, 4));
//   cfg.baseUrl = p.BaseURL();            // "http://127.0.0.1:<port>/v1"
//   ... p.Requests("/v1/chat/completions")[0].json["messages"] ...
//
// A chat request takes the first queued script whose predicate accepts it (scripts without one
// accept every request), else the default script. A request with "stream": true gets the script
// as an event stream, piece by piece; any other gets it as one reply (the texts joined, the tool
// calls merged by index, the last usage).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct ProviderRequest {
  std::string method;
  std::string path;  // without the query, e.g. "/v1/chat/completions"
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  nlohmann::json json;  // the body as JSON, null when it is not JSON
  std::optional<std::string> Header(std::string_view name) const;  // without regard to letter case
};

// A scripted reply. Steps play in order.
class ChatScript {
 public:
  struct Step {
    enum class Kind {
      Text,
      ToolCall,
      Usage,
      TextUsage,
      Error,
      Raw,
      Delay,
      Drop,
      Finish,
      Reasoning
    } kind = Kind::Text;
    std::string text;            // Text, TextUsage, Error message, Raw bytes, Finish reason
    int index = 0;               // ToolCall
    std::string id, name, args;  // ToolCall
    int64_t prompt = 0, completion = 0, total = 0, cached = 0;  // Usage, TextUsage
    int ms = 0;                                                 // Delay
  };

  ChatScript& Text(std::string piece);
  ChatScript& Texts(const std::vector<std::string>& pieces);
  // A piece of reasoning ("reasoning_content").
  ChatScript& Reasoning(std::string piece);
  // One tool-call fragment (id and name may be empty in later fragments of the same index).
  ChatScript& ToolCall(int index, std::string id, std::string name, std::string args);
  // A last chunk that carries only usage (no choices).
  ChatScript& Usage(int64_t prompt, int64_t completion, int64_t total, int64_t cached = 0);
  // A text piece that carries usage too.
  ChatScript& TextWithUsage(std::string piece, int64_t prompt, int64_t completion, int64_t total,
                            int64_t cached = 0);
  // An error object inside the stream ({"error":{"message":...}}); the stream ends after it.
  ChatScript& ErrorEvent(std::string message);
  // Bytes written into the event stream as they are (comments, odd framing).
  ChatScript& Raw(std::string bytes);
  ChatScript& Delay(std::chrono::milliseconds d);
  // Closes the connection at this point, without ending the answer.
  ChatScript& Drop();
  ChatScript& FinishReason(std::string reason);  // default "stop" (sent before usage and [DONE])
  ChatScript& NoFinishReason();                  // no chunk carries a finish_reason
  ChatScript& NoDone();                          // no "data: [DONE]" at the end
  ChatScript& CRLF();                            // lines end in CRLF
  // Cuts every text, reasoning and tool-argument piece into events of at most `units` UTF-16
  // units, each written as JavaScript's JSON.stringify writes a string: a character outside the
  // Basic Multilingual Plane cut in two leaves as "\ud83d" at the end of one event and "\ude00"
  // at the start of the next (servers written in JavaScript cut their text so).
  ChatScript& CutUTF16(size_t units);
  // The answer is this status and body instead (a non-2xx answer, or a 200 with a body of its own:
  // one JSON body to a streamed request).
  ChatScript& Status(int status, std::string body);
  // The Content-Type of that answer (default "application/json"), such as "text/html" for the
  // page of a captive portal.
  ChatScript& ContentType(std::string type);
  // Waits this long before the answer's head.
  ChatScript& HeadDelay(std::chrono::milliseconds d);

  std::vector<Step> steps;
  std::optional<std::string> finish = std::string("stop");
  bool done = true;
  bool crlf = false;
  size_t cut_utf16 = 0;  // 0: pieces leave whole
  int status = 200;
  std::string status_body;
  std::string status_type = "application/json";
  int head_delay_ms = 0;
};

// An answer of a test's own making (a misbehaving provider: an echo of the request, a page in
// place of JSON, a slow head).
struct RawAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // further header lines
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before the head
};

class FakeProvider {
 public:
  FakeProvider();  // starts listening
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Listening starts in the constructor; Start() is there for callers that like to say so.
  void Start() {}

  std::string BaseURL() const;  // "http://127.0.0.1:<port>/v1"
  std::string RootURL() const;  // "http://127.0.0.1:<port>"
  int Port() const { return port_; }

  // ---- chat completions (POST <any prefix>/chat/completions) ----
  void Enqueue(ChatScript s);
  void EnqueueIf(std::function<bool(const ProviderRequest&)> accepts, ChatScript s);
  // The script of a request that no queued script takes (default: one text piece "ok").
  void SetDefault(ChatScript s);
  size_t Queued() const;

  // ---- models (GET <prefix>/models) and embeddings (POST <prefix>/embeddings) ----
  void SetModels(std::vector<std::string> ids);       // answered as {"object":"list","data":[{"id":..}]}
  void SetModelsReply(int status, std::string body);  // a raw answer instead
  // The vector of one input text (default: 8 numbers made from the text's bytes).
  void SetEmbedding(std::function<std::vector<float>(const std::string&)> fn);
  void SetEmbeddingsReply(int status, std::string body);  // a raw answer instead (for failures)

  // ---- any request ----
  // Every request (chat, models, embeddings) for which `fn` gives an answer gets that answer
  // instead of its usual one; nullopt leaves it to the rest. An empty function removes it.
  void SetOverride(std::function<std::optional<RawAnswer>(const ProviderRequest&)> fn);

  // ---- what arrived ----
  std::vector<ProviderRequest> Requests() const;
  std::vector<ProviderRequest> Requests(std::string_view path_suffix) const;  // paths ending so
  std::vector<ProviderRequest> ChatRequests() const { return Requests("/chat/completions"); }
  void ClearRequests();
  // Waits until this many chat requests have arrived.
  bool WaitForChatRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Answers (streamed or one-shot) whose client went away before the answer ended (noticed while
  // writing, or while the head delay or a Delay step waits), and a wait for the next one.
  size_t ClientAborts() const;
  bool WaitForClientAborts(size_t n, std::chrono::milliseconds timeout) const;
  // Answers being streamed right now.
  size_t ActiveStreams() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace testing_support
