/*
 * Runs a loopback HTTP server that plays a model provider for tests: scripted chat answers,
 * embeddings and model lists. A test builds a ChatScript by chained calls, queues it and points
 * its client at BaseURL(). Serve() reads the requests of a connection, records each, asks the
 * override first and then routes by method and path ending; Chat() takes the first queued script
 * that accepts the request and plays it whole or as server-sent events. Connections and test calls
 * share the queue, settings, records and counters under one mutex, which is released before an
 * answer is written or a delay is waited out.
 */
#include "support/fake_provider.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "support/loopback_server.h"
#include "util/utf8.h"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

ChatScript::Step MakeStep(ChatScript::Step::Kind k, std::string text = {}) {
  ChatScript::Step s;
  s.kind = k;
  s.text = std::move(text);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes above 0x7F can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length is compared first, because the subtraction would wrap around for a suffix longer
  // than the text and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // The reason phrase is only for people, so any other code gets a neutral word and still makes
    // a valid status line.
    default:
      return "Status";
  }
}

}  // namespace

// Header names are compared without regard to case, as HTTP asks. With a repeated header the first
// one wins.
std::optional<std::string> ProviderRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return v;
  return std::nullopt;
}

// ---- the script ------------------------------------------------------------------------------

using Step = ChatScript::Step;

// Steps are played in the order of the calls, and each call returns the script itself so that
// calls can be chained.
ChatScript& ChatScript::Text(std::string piece) {
  steps.push_back(MakeStep(Step::Kind::Text, std::move(piece)));
  return *this;
}
ChatScript& ChatScript::Texts(const std::vector<std::string>& pieces) {
  for (const auto& p : pieces) Text(p);
  return *this;
}
ChatScript& ChatScript::Reasoning(std::string piece) {
  steps.push_back(MakeStep(Step::Kind::Reasoning, std::move(piece)));
  return *this;
}
// Holds for the whole script, whatever its place in the chain: text, reasoning and tool arguments
// are all cut at this width when streamed. The one-shot answer ignores it.
ChatScript& ChatScript::CutUTF16(size_t units) {
  cut_utf16 = units;
  return *this;
}
// One call may be spread over several steps with the same index: later ones leave id and name
// empty and bring more of the arguments.
ChatScript& ChatScript::ToolCall(int index, std::string id, std::string name, std::string args) {
  Step s = MakeStep(Step::Kind::ToolCall);
  s.index = index;
  s.id = std::move(id);
  s.name = std::move(name);
  s.args = std::move(args);
  steps.push_back(std::move(s));
  return *this;
}
ChatScript& ChatScript::Usage(int64_t prompt, int64_t completion, int64_t total, int64_t cached) {
  Step s = MakeStep(Step::Kind::Usage);
  s.prompt = prompt, s.completion = completion, s.total = total, s.cached = cached;
  steps.push_back(std::move(s));
  return *this;
}
ChatScript& ChatScript::TextWithUsage(std::string piece, int64_t prompt, int64_t completion, int64_t total,
                                      int64_t cached) {
  Step s = MakeStep(Step::Kind::TextUsage, std::move(piece));
  s.prompt = prompt, s.completion = completion, s.total = total, s.cached = cached;
  steps.push_back(std::move(s));
  return *this;
}
ChatScript& ChatScript::ErrorEvent(std::string message) {
  steps.push_back(MakeStep(Step::Kind::Error, std::move(message)));
  return *this;
}
// The bytes go out as they are, without the "data: " prefix or the blank line that ends an event,
// so a test can send broken events or split one over two chunks.
ChatScript& ChatScript::Raw(std::string bytes) {
  steps.push_back(MakeStep(Step::Kind::Raw, std::move(bytes)));
  return *this;
}
ChatScript& ChatScript::Delay(std::chrono::milliseconds d) {
  Step s = MakeStep(Step::Kind::Delay);
  s.ms = static_cast<int>(d.count());
  steps.push_back(std::move(s));
  return *this;
}
ChatScript& ChatScript::Drop() {
  steps.push_back(MakeStep(Step::Kind::Drop));
  return *this;
}
// Finish reason, closing mark and line ends are settings of the script, not steps, so their place
// in the chain does not matter.
ChatScript& ChatScript::FinishReason(std::string reason) {
  finish = std::move(reason);
  return *this;
}
ChatScript& ChatScript::NoFinishReason() {
  finish.reset();
  return *this;
}
// Leaves out only the [DONE] event; the chunked body still gets its proper end. Drop() is the one
// that cuts the body short.
ChatScript& ChatScript::NoDone() {
  done = false;
  return *this;
}
ChatScript& ChatScript::CRLF() {
  crlf = true;
  return *this;
}
// A status other than 200, or any body at all, replaces the scripted steps. Status(200, text)
// therefore sends that text as a complete answer, even to a client that asked for a stream.
ChatScript& ChatScript::Status(int s, std::string body) {
  status = s;
  status_body = std::move(body);
  return *this;
}
ChatScript& ChatScript::ContentType(std::string type) {
  status_type = std::move(type);
  return *this;
}
ChatScript& ChatScript::HeadDelay(std::chrono::milliseconds d) {
  head_delay_ms = static_cast<int>(d.count());
  return *this;
}

namespace {

json UsageJSON(const Step& s) {
  // cached_tokens sits in a nested object, where the chat completions format has it, while the
  // other three counts stand at the top.
  return json{{"prompt_tokens", s.prompt},
              {"completion_tokens", s.completion},
              {"total_tokens", s.total},
              {"prompt_tokens_details", {{"cached_tokens", s.cached}}}};
}

json ChunkJSON(const std::string& model, json delta, json finish = nullptr) {
  // finish_reason is written as null in every chunk but the finishing one, so the key is there for
  // clients that look it up.
  json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion.chunk"},
              {"created", 1700000000},
              {"model", model},
              {"choices", json::array({std::move(choice)})}};
}

// The UTF-16 units of a UTF-8 text (valid text assumed).
std::u16string ToUTF16(std::string_view s) {
  // For example 中 is E4 B8 AD: the first byte gives 4, the next ones make it 0x138 and then
  // 0x4E2D, a single unit. 😀 is U+1F600: taking off 0x10000 leaves 0xF600, whose upper ten bits
  // are 0x3D and lower ten 0x200, which gives the pair D83D DE00.
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    // The lead byte alone tells the length of the sequence, which is why the text has to be valid.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The bound on i + k keeps a sequence cut off at the end of the text from being read past it.
    for (int k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// A JSON string literal of UTF-16 units as JSON.stringify writes it: whole characters as they
// are, a surrogate half without its partner as a \u escape.
std::string StringifyUTF16(std::u16string_view u) {
  std::string out = "\"";
  for (size_t i = 0; i < u.size(); ++i) {
    char16_t c = u[i];
    // A high half directly followed by a low half is one character and is joined again: D83D DE00
    // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. When a cut falls between the two, the high half
    // ends its piece, this test fails and the next branch escapes it.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      util::utf8::Append(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      // The low half is used up with the high one; without this step it would be written again as
      // a lone escape.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      util::utf8::Append(out, c);
    }
  }
  return out + "\"";
}

// The pieces of a text cut every `units` UTF-16 units, as JSON string literals (0: one piece).
std::vector<std::string> CutLiterals(const std::string& text, size_t units) {
  if (units == 0) return {json(text).dump()};
  std::u16string u = ToUTF16(text);
  std::vector<std::string> out;
  for (size_t i = 0; i < u.size(); i += units)
    out.push_back(StringifyUTF16(std::u16string_view(u).substr(i, units)));
  // An empty text still gives one empty literal, so its step sends an event and keeps its role,
  // usage or tool name.
  if (out.empty()) out.push_back("\"\"");
  return out;
}

// Stands in a JSON value for a string literal written by hand.
constexpr const char* kLiteralHole = "\x01literal\x01";
// A lone surrogate has no valid UTF-8 form, so such a literal cannot be put into the JSON value:
// the backslash of its escape would be escaped again. The value is dumped with a marker in its
// place and the marker, quotes included, is then replaced by the finished literal.
std::string FillHole(const json& j, const std::string& literal) {
  std::string text = j.dump();
  // The marker is searched for in its dumped form, because dump() turns its control characters
  // into escapes.
  const std::string hole = json(kLiteralHole).dump();
  auto at = text.find(hole);
  if (at != std::string::npos) text.replace(at, hole.size(), literal);
  return text;
}

// The one-shot answer of a script.
json WholeReply(const ChatScript& s, const std::string& model) {
  std::string content, reasoning;
  // Keyed by the tool call's index: fragments of one call meet in one entry, and the list comes
  // out in index order whatever the order of the steps.
  std::map<int, json> calls;
  std::optional<json> usage;
  for (const auto& st : s.steps) {
    switch (st.kind) {
      case Step::Kind::Text:
        content += st.text;
        break;
      case Step::Kind::Reasoning:
        reasoning += st.text;
        break;
      case Step::Kind::TextUsage:
        content += st.text;
        usage = UsageJSON(st);
        break;
      case Step::Kind::Usage:
        usage = UsageJSON(st);
        break;
      case Step::Kind::ToolCall: {
        auto& c = calls[st.index];
        if (c.is_null())
          c = json{{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}};
        if (!st.id.empty()) c["id"] = st.id;
        if (!st.name.empty()) c["function"]["name"] = st.name;
        // Arguments are text that grows by appending: "{\"a\"" followed by ":1}" becomes
        // "{\"a\":1}". An id or name is only replaced by one that is not empty.
        c["function"]["arguments"] = c["function"]["arguments"].get<std::string>() + st.args;
        break;
      }
      // Delay, Drop and Error have been dealt with by Chat() before this runs; Raw bytes have no
      // place in a one-shot answer.
      default:
        break;
    }
  }
  json msg = {{"role", "assistant"}, {"content", content}};
  if (!reasoning.empty()) msg["reasoning_content"] = reasoning;
  if (!calls.empty()) {
    json list = json::array();
    for (auto& [_, c] : calls) list.push_back(c);
    msg["tool_calls"] = list;
  }
  json out = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", model},
      {"choices",
       json::array({{{"index", 0}, {"message", msg}, {"finish_reason", s.finish.value_or("stop")}}})}};
  // When several steps bring usage the last one stands; without any the key is left out.
  if (usage) out["usage"] = *usage;
  return out;
}

// Gives the same vector for the same text without a model. Bytes are added up in eight slots by
// position and the result is scaled to length 1: "a" fills only slot 0 with 97/255, which becomes
// 1. An empty text stays all zero, since dividing by its norm would give NaN.
std::vector<float> DefaultEmbedding(const std::string& text) {
  std::vector<float> v(8, 0.f);
  for (size_t i = 0; i < text.size(); ++i) v[i % 8] += static_cast<unsigned char>(text[i]) / 255.f;
  float norm = 0;
  for (float x : v) norm += x * x;
  if (norm > 0)
    for (float& x : v) x /= std::sqrt(norm);
  return v;
}

}  // namespace

// ---- the server ------------------------------------------------------------------------------

struct FakeProvider::Impl {
  std::unique_ptr<LoopbackServer> server;  // made after the rest, stopped before it goes

  // Guards everything below. It is not recursive, so code that runs under it must not call a
  // method that locks again.
  mutable std::mutex mu;
  // One condition serves two kinds of waiters, for requests and for aborts, hence notify_all:
  // waking a single waiter could pick the wrong one.
  mutable std::condition_variable cv;
  std::deque<std::pair<std::function<bool(const ProviderRequest&)>, ChatScript>> queue;
  ChatScript default_script = ChatScript().Text("ok");
  std::vector<std::string> models;
  std::optional<std::pair<int, std::string>> models_reply, embeddings_reply;
  std::function<std::vector<float>(const std::string&)> embed = DefaultEmbedding;
  std::function<std::optional<RawAnswer>(const ProviderRequest&)> override_fn;
  std::vector<ProviderRequest> requests;
  size_t aborts = 0;
  // Streamed replies being played at this moment; one-shot answers are not counted.
  size_t active = 0;

  bool Stopping() const { return server->Stopping(); }

  // True means that the kernel took the bytes, not that the client read them. A client that has
  // left may thus show only at a later write, which is why Wait() also looks at the socket itself.
  static bool WriteAll(tcp::socket& s, std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // True when the client has closed its side (or the socket broke).
  static bool PeerGone(tcp::socket& s) {
    // A timeout of 0 makes this a look, not a wait. POLLRDHUP also reports a client that has
    // closed only its sending side.
    pollfd p{s.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // Readable without a hang-up is either the end of the stream or the next request. MSG_PEEK
    // leaves the byte in place for Serve() to read, and only a result of 0 means the end.
    char c;
    ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
  }

  // Sleeps, watching the client; false when it went away.
  bool Wait(tcp::socket& s, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (Stopping() || PeerGone(s)) return false;
      // Sleeps at most 5 ms at a time, so a client that leaves is noticed soon even in a long
      // delay. The added 1 makes up for rounding down: with 0.4 ms left the count is 0, and the
      // loop would spin without sleeping.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(
          5, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                     .count() +
                 1)));
    }
    return !PeerGone(s);
  }

  void Abort() {
    std::lock_guard l(mu);
    ++aborts;
    cv.notify_all();
  }

  static std::string Answer(int status, const std::string& body,
                            const std::string& type = "application/json") {
    // Content-Length is what tells the client where the body ends, as the connection stays open
    // for the next request.
    return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  ChatScript TakeScript(const ProviderRequest& r) {
    std::lock_guard l(mu);
    // The oldest script that accepts the request is taken, not simply the oldest. With [only for
    // titles, for any request] queued, an ordinary chat takes the second and the first stays for
    // its title request. The predicate runs under the lock, so it must not call back into the
    // provider.
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!it->first || it->first(r)) {
        ChatScript s = std::move(it->second);
        queue.erase(it);
        return s;
      }
    }
    // The default is copied, not moved: it answers every request that finds nothing in the queue.
    return default_script;
  }

  // Gives false when the connection is to be closed.
  bool Chat(tcp::socket& sock, const ProviderRequest& r) {
    ChatScript s = TakeScript(r);
    // The model's name is echoed in the answer; a body that is not an object, or has no text
    // there, gives an empty name.
    std::string model = r.json.is_object() && r.json.contains("model") && r.json["model"].is_string()
                            ? r.json["model"].get<std::string>()
                            : "";
    bool stream = r.json.is_object() && r.json.value("stream", false);
    // Comes before any byte of the answer, so the client is left waiting for the head itself.
    if (s.head_delay_ms > 0 && !Wait(sock, s.head_delay_ms)) {
      Abort();
      return false;
    }
    if (s.status != 200 || !s.status_body.empty())
      return WriteAll(sock, Answer(s.status, s.status_body, s.status_type));
    // Without streaming nothing is written until the steps have been walked through: delays add up
    // before the head, a Drop closes the connection with no answer, and an Error becomes a 500
    // even when text came before it.
    if (!stream) {
      for (const auto& st : s.steps) {
        if (st.kind == Step::Kind::Drop) return false;
        if (st.kind == Step::Kind::Delay && !Wait(sock, st.ms)) {
          Abort();
          return false;
        }
        if (st.kind == Step::Kind::Error)
          return WriteAll(
              sock, Answer(500, json{{"error", {{"message", st.text}, {"type", "server_error"}}}}.dump()));
      }
      return WriteAll(sock, Answer(200, WholeReply(s, model).dump()));
    }
    {
      // The lock covers the counter alone. Holding it through the reply would block other
      // connections and the test's own calls for as long as the script plays.
      std::lock_guard l(mu);
      ++active;
    }
    bool keep = StreamReply(sock, s, model);
    {
      std::lock_guard l(mu);
      --active;
    }
    return keep;
  }

  bool StreamReply(tcp::socket& sock, const ChatScript& s, const std::string& model) {
    // Chooses the line ends of the events only; the chunk framing around them is always CRLF, as
    // HTTP requires.
    const std::string eol = s.crlf ? "\r\n" : "\n";
    // Each call becomes one HTTP chunk with its size in hexadecimal: 26 bytes are announced as
    // "1a". The bytes must not be empty, because a chunk of size 0 is the end of the body. A
    // failed write counts as an abort by the client.
    auto chunk = [&](std::string_view bytes) {
      char head[32];
      int n = std::snprintf(head, sizeof head, "%zx\r\n", bytes.size());
      std::string out(head, n);
      out.append(bytes);
      out += "\r\n";
      if (!WriteAll(sock, out)) {
        Abort();
        return false;
      }
      return true;
    };
    auto event = [&](const json& j) { return chunk("data: " + j.dump() + eol + eol); };
    auto event_text = [&](const std::string& text) { return chunk("data: " + text + eol + eol); };
    // The events of one text field, cut as the script says; `last` dresses the last one.
    auto cut_events = [&](const std::string& text, const std::function<json(json literal, bool first)>& make,
                          const std::function<void(json&)>& last) {
      auto pieces = CutLiterals(text, s.cut_utf16);
      for (size_t i = 0; i < pieces.size(); ++i) {
        // The marker takes the place of the text, so the rest of the event is ordinary JSON and
        // only the cut piece is written by hand.
        json j = make(json(kLiteralHole), i == 0);
        if (i + 1 == pieces.size() && last) last(j);
        if (!event_text(FillHole(j, pieces[i]))) return false;
      }
      return true;
    };
    if (!WriteAll(sock,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"))
      return false;
    bool first = true;
    for (const auto& st : s.steps) {
      json delta = json::object();
      // Only the script's first step can carry the role, and of that step only the first piece;
      // later deltas start out empty.
      if (first) delta["role"] = "assistant";
      switch (st.kind) {
        case Step::Kind::Text:
        case Step::Kind::Reasoning:
        case Step::Kind::TextUsage: {
          const char* field = st.kind == Step::Kind::Reasoning ? "reasoning_content" : "content";
          bool ok = cut_events(
              st.text,
              [&](json literal, bool first_piece) {
                json d = first_piece ? delta : json::object();
                d[field] = std::move(literal);
                return ChunkJSON(model, d);
              },
              [&](json& j) {
                // Runs for the last piece alone, so a text cut in several events reports its usage
                // once, together with its end.
                if (st.kind == Step::Kind::TextUsage) j["usage"] = UsageJSON(st);
              });
          if (!ok) return false;
          break;
        }
        case Step::Kind::ToolCall: {
          bool ok = cut_events(
              st.args,
              [&](json literal, bool first_piece) {
                json d = first_piece ? delta : json::object();
                json call = {{"index", st.index}};
                json fn = json::object();
                // Id, type and name come once, with the first piece; the others carry just the
                // index and more of the arguments. Cut at 4 units, {"a":1} arrives as {"a" and
                // then :1}, and the client has to join them by index.
                if (first_piece) {
                  if (!st.id.empty()) call["id"] = st.id, call["type"] = "function";
                  if (!st.name.empty()) fn["name"] = st.name;
                }
                fn["arguments"] = std::move(literal);
                call["function"] = fn;
                d["tool_calls"] = json::array({call});
                return ChunkJSON(model, d);
              },
              nullptr);
          if (!ok) return false;
          break;
        }
        case Step::Kind::Usage: {
          // A chunk of usage alone has an empty choices list, so a client that reads choices[0]
          // unasked fails on it.
          json j = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
                    {"model", model},        {"choices", json::array()},          {"usage", UsageJSON(st)}};
          if (!event(j)) return false;
          break;
        }
        case Step::Kind::Error:
          if (!event(json{{"error", {{"message", st.text}, {"type", "server_error"}}}})) return false;
          // An error ends the reply here: remaining steps and the finish reason are skipped, and
          // [DONE] is sent whatever NoDone() said.
          return chunk("data: [DONE]" + eol + eol) && WriteAll(sock, "0\r\n\r\n");
        case Step::Kind::Raw:
          if (!chunk(st.text)) return false;
          break;
        case Step::Kind::Delay:
          if (!Wait(sock, st.ms)) {
            Abort();
            return false;
          }
          break;
        case Step::Kind::Drop:
          // Closes without the final zero chunk, so the client sees a body cut off in the middle.
          // This is the server's own doing and does not count as a client abort.
          return false;
        case Step::Kind::Finish:
          break;
      }
      first = false;
    }
    if (s.finish) {
      // the finish chunk goes before a usage-only chunk when the script ends with one
      if (!event(ChunkJSON(model, json::object(), *s.finish))) return false;
    }
    if (s.done && !chunk("data: [DONE]" + eol + eol)) return false;
    // The zero chunk ends the body and lets the connection serve another request.
    return WriteAll(sock, "0\r\n\r\n");
  }

  bool Embeddings(tcp::socket& sock, const ProviderRequest& r) {
    std::optional<std::pair<int, std::string>> raw;
    std::function<std::vector<float>(const std::string&)> fn;
    {
      // The settings are copied out, so the embedding function runs without the lock and may
      // itself call the provider.
      std::lock_guard l(mu);
      raw = embeddings_reply;
      fn = embed;
    }
    if (raw) return WriteAll(sock, Answer(raw->first, raw->second));
    std::vector<std::string> inputs;
    if (r.json.is_object() && r.json.contains("input")) {
      const auto& in = r.json["input"];
      // Input may be one text or a list of texts. Entries of other types are passed over, and
      // index counts the texts that were kept.
      if (in.is_string()) inputs.push_back(in.get<std::string>());
      if (in.is_array())
        for (const auto& e : in)
          if (e.is_string()) inputs.push_back(e.get<std::string>());
    }
    json data = json::array();
    for (size_t i = 0; i < inputs.size(); ++i)
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", fn(inputs[i])}});
    json out = {{"object", "list"},
                {"data", data},
                {"model", r.json.is_object() ? r.json.value("model", "") : ""},
                {"usage", {{"prompt_tokens", 0}, {"total_tokens", 0}}}};
    return WriteAll(sock, Answer(200, out.dump()));
  }

  bool Models(tcp::socket& sock) {
    std::optional<std::pair<int, std::string>> raw;
    json data = json::array();
    {
      std::lock_guard l(mu);
      raw = models_reply;
      for (const auto& id : models) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
    }
    // A fixed reply takes the place of the list, whatever ids are set.
    if (raw) return WriteAll(sock, Answer(raw->first, raw->second));
    return WriteAll(sock, Answer(200, json{{"object", "list"}, {"data", data}}.dump()));
  }

  bool Raw(tcp::socket& sock, const RawAnswer& a) {
    if (a.delay.count() > 0 && !Wait(sock, static_cast<int>(a.delay.count()))) {
      Abort();
      return false;
    }
    // Headers are written just as the test gave them, and the content type is left out when empty,
    // so a test can play an answer without one.
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + StatusText(a.status) + "\r\n";
    if (!a.content_type.empty()) head += "Content-Type: " + a.content_type + "\r\n";
    for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
    return WriteAll(sock, head + a.body);
  }

  void Serve(std::shared_ptr<tcp::socket> sock) {
    // Lives as long as the connection, because a read can take in the start of the next request; a
    // buffer made afresh in the loop would lose those bytes. The parser, in contrast, serves one
    // message only.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      bhttp::read(*sock, buf, parser, ec);
      if (ec || Stopping()) break;
      auto& req = parser.get();
      ProviderRequest rec;
      rec.method = std::string(req.method_string());
      std::string target(req.target());
      auto q = target.find('?');
      // Without a question mark q is npos and substr gives the whole target.
      rec.path = target.substr(0, q);
      if (q != std::string::npos) rec.query = target.substr(q + 1);
      for (const auto& f : req)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      // Exceptions are switched off here: a body that is not JSON, such as the empty one of a GET,
      // is recorded with a null json and still gets an answer.
      rec.json = json::parse(rec.body, nullptr, false);
      if (rec.json.is_discarded()) rec.json = nullptr;
      {
        std::lock_guard l(mu);
        // Recorded before the answer is made, so a test woken by WaitForChatRequests() may find
        // the reply still under way.
        requests.push_back(rec);
        cv.notify_all();
      }
      std::function<std::optional<RawAnswer>(const ProviderRequest&)> over;
      {
        std::lock_guard l(mu);
        // Copied under the lock and called after it, so the override may use the provider's
        // methods or take its time.
        over = override_fn;
      }
      std::optional<RawAnswer> raw;
      if (over) raw = over(rec);
      bool keep;
      if (raw) {
        keep = Raw(*sock, *raw);
      } else if (rec.method == "POST" && EndsWith(rec.path, "/chat/completions")) {
        keep = Chat(*sock, rec);
      } else if (rec.method == "POST" && EndsWith(rec.path, "/embeddings")) {
        keep = Embeddings(*sock, rec);
      } else if (rec.method == "GET" && EndsWith(rec.path, "/models")) {
        keep = Models(*sock);
      } else {
        keep = WriteAll(*sock, Answer(404, R"({"error":{"message":"not found"}})"));
      }
      // A false keep means that the reply was cut off or could not be written, and the connection
      // is of no more use.
      if (!keep || !req.keep_alive() || Stopping()) break;
    }
    boost::system::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
  }
};

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<LoopbackServer>(
      512, true, [impl](const std::shared_ptr<tcp::socket>& sock) { impl->Serve(sock); });
  port_ = impl_->server->Port();
}

// The explicit stop is needed: server is the first member and so the last to be destroyed, while
// its connections use the mutex and queue that go before it.
FakeProvider::~FakeProvider() { impl_->server->Stop(); }

std::string FakeProvider::BaseURL() const { return RootURL() + "/v1"; }
std::string FakeProvider::RootURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A null predicate accepts any request.
void FakeProvider::Enqueue(ChatScript s) { EnqueueIf(nullptr, std::move(s)); }
void FakeProvider::EnqueueIf(std::function<bool(const ProviderRequest&)> accepts, ChatScript s) {
  std::lock_guard l(impl_->mu);
  impl_->queue.emplace_back(std::move(accepts), std::move(s));
}
void FakeProvider::SetDefault(ChatScript s) {
  std::lock_guard l(impl_->mu);
  impl_->default_script = std::move(s);
}
size_t FakeProvider::Queued() const {
  std::lock_guard l(impl_->mu);
  return impl_->queue.size();
}
void FakeProvider::SetModels(std::vector<std::string> ids) {
  std::lock_guard l(impl_->mu);
  impl_->models = std::move(ids);
  // The newest setting wins: ids given after a fixed reply bring the list back.
  impl_->models_reply.reset();
}
void FakeProvider::SetModelsReply(int status, std::string body) {
  std::lock_guard l(impl_->mu);
  impl_->models_reply = std::make_pair(status, std::move(body));
}
void FakeProvider::SetEmbedding(std::function<std::vector<float>(const std::string&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->embed = std::move(fn);
  // As with the models, a new function ends a fixed reply set earlier.
  impl_->embeddings_reply.reset();
}
void FakeProvider::SetEmbeddingsReply(int status, std::string body) {
  std::lock_guard l(impl_->mu);
  impl_->embeddings_reply = std::make_pair(status, std::move(body));
}

void FakeProvider::SetOverride(std::function<std::optional<RawAnswer>(const ProviderRequest&)> fn) {
  std::lock_guard l(impl_->mu);
  // The override sees every recorded request before the routes do. Giving nullopt lets that
  // request go on to the usual answer; an empty function removes the override.
  impl_->override_fn = std::move(fn);
}

std::vector<ProviderRequest> FakeProvider::Requests() const {
  std::lock_guard l(impl_->mu);
  // Gives a copy, which stays as it is while further requests come in.
  return impl_->requests;
}
std::vector<ProviderRequest> FakeProvider::Requests(std::string_view suffix) const {
  std::vector<ProviderRequest> out;
  std::lock_guard l(impl_->mu);
  for (const auto& r : impl_->requests)
    if (EndsWith(r.path, suffix)) out.push_back(r);
  return out;
}
void FakeProvider::ClearRequests() {
  std::lock_guard l(impl_->mu);
  // WaitForChatRequests() counts what is held here, so its count starts again from zero after
  // this; the abort counter is not touched.
  impl_->requests.clear();
}
bool FakeProvider::WaitForChatRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  // The condition is tested before the first sleep, so requests that came before the call count as
  // well. False means that the time ran out.
  return impl_->cv.wait_for(l, timeout, [&] {
    size_t c = 0;
    for (const auto& r : impl_->requests) c += EndsWith(r.path, "/chat/completions") ? 1 : 0;
    return c >= n;
  });
}
size_t FakeProvider::ClientAborts() const {
  std::lock_guard l(impl_->mu);
  return impl_->aborts;
}
bool FakeProvider::WaitForClientAborts(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  // The count runs from the start of the provider and is never reset, so a second wait in one test
  // has to ask for a higher number.
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->aborts >= n; });
}
size_t FakeProvider::ActiveStreams() const {
  std::lock_guard l(impl_->mu);
  return impl_->active;
}

}  // namespace testing_support
