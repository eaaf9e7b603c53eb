#pragma once
// The one way to a provider: every call of the system to a model provider (chat answers streamed
// and whole, embeddings, the model list, the connection test) goes through a ProviderTransport.
// It holds the provider's key and sends it as the bearer token. The answer's bytes are handed on as
// they came (the key is taken out of what they mean, not out of the protocol: field names, JSON
// syntax and numbers stay whole): its Content-Type and every error text it makes come without the
// key, and so do the texts made here from an answer (StatusError, ReadJSON, NotTheAnswer). The
// texts of a chat answer are masked where the chat client assembles them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai/base/call_context.h"
#include "util/error.h"
#include "util/json.h"

namespace ai {

class CurlShare;

// A key shorter than this many characters is no secret (local servers take any key, and "fake",
// "none" or "1234" would match ordinary words and numbers): it is not taken out of anything.
inline constexpr size_t kMinKeyCharacters = 8;
bool KeyIsSecret(std::string_view key);

// Takes a key out of a text that arrives in pieces. The key counts written plainly and with any
// of its characters escaped as JSON ("\u002d", "\/", a character beyond 16 bits as two halves),
// escaped so twice ("\\u002d", as a JSON text quoted in another writes it), as an HTML character
// reference ("&#45;", "&#45", "&#x2F;", "&amp;") or percent-encoded ("%2D"), and with tags of a
// page between its characters ("sk-<b>ab</b>c"); each is written "****". An escaped backslash
// before an escaped key stays as it was, so the text around stays valid JSON.
class KeyScrubber {
 public:
  explicit KeyScrubber(std::string key);
  // The text that can go on now; an end that may be the start of the key is held for the next
  // piece (only what could begin the key is held).
  std::string Feed(std::string_view text);
  // The end of the text: what is held goes, as it is when it was no key.
  std::string Finish();
  // Something is held for the next piece.
  bool Holding() const { return !held_.empty(); }

 private:
  std::string key_;
  bool active_;
  std::string held_;
};

// `text` with every key in it (in the forms above) written "****".
std::string ScrubKey(std::string_view text, std::string_view key);
// Every text value inside `v` so (names and numbers stay as they are).
void ScrubStrings(util::json::Value& v, std::string_view key);

// The most bytes of a body's start that an error text quotes.
inline constexpr size_t kBodyGlimpseBytes = 200;
// The start of a body as an error text quotes it: for HTML (by its content type, or a body that
// opens with "<") the text without tags, comments, scripts and styles; white space runs as one
// space, control characters as spaces; at most kBodyGlimpseBytes bytes (never inside a
// character), "..." after a cut.
std::string BodyGlimpse(std::string_view content_type, std::string_view body);
// What a 2xx answer that is not the form asked for is ("an event stream", "JSON"): "the
// provider's answer is not <form> (Content-Type: <type, or none>), it begins: \"<glimpse>\"", the
// key taken out of type and body before either is cut.
std::string NotTheAnswer(std::string_view form, std::string_view content_type, std::string_view body,
                         std::string_view key = {});

// One exchange with a provider.
struct ProviderCall {
  std::string method = "POST";  // or "GET" (no body)
  std::string url;
  std::string body;
  std::string accept = "application/json";
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: none
};

// A whole answer: its type without the key, its body as it came (quote it only through the texts
// below, which take the key out).
struct ProviderAnswer {
  long status = 0;
  std::string content_type;
  std::string body;
};

class ProviderTransport {
 public:
  // A transport of its own connections (kept alive between its calls).
  static util::Result<std::shared_ptr<ProviderTransport>> Make(std::string api_key);

  // The answer read whole. A body past `max_body` bytes (0: no bound) ends the call with
  // `too_large`. Fails with "<Method> \"<url>\": <reason>" when the exchange fails, with
  // "... request timed out (<reason>)" when the call's time-out or the deadline of `ctx` comes
  // first, and with "context canceled" when either context is cancelled.
  util::Result<ProviderAnswer> Fetch(const ProviderCall& call, const CallContext& ctx, const CallContext& stop,
                                     size_t max_body = 0, std::string_view too_large = {}) const;
  // The answer handed on as it arrives: on_head once its head is in (status, Content-Type), then
  // its bytes (false stops the exchange, which is no failure). The same failures as Fetch.
  util::Status Stream(const ProviderCall& call, const CallContext& ctx, const CallContext& stop,
                      const std::function<void(long status, std::string_view content_type)>& on_head,
                      const std::function<bool(std::string_view)>& on_body) const;

  // A text made from what the provider said, without the key.
  std::string Scrub(std::string_view text) const { return ScrubKey(text, key_); }
  const std::string& Key() const { return key_; }
  // The texts below, without this transport's key.
  std::string StatusError(long status, std::string_view body) const;
  std::string ErrorDetail(std::string_view body) const;
  util::Result<util::json::Value> ReadJSON(const ProviderAnswer& answer) const;

 private:
  ProviderTransport(std::string key, std::shared_ptr<CurlShare> share)
      : key_(std::move(key)), share_(std::move(share)) {}
  std::string key_;
  std::shared_ptr<CurlShare> share_;
};

// What follows the status of a non-2xx answer in an error text (see ProviderErrorDetail): the
// provider's words read from its JSON and then without the key, or the body's start quoted with
// the key taken out before the cut.
std::string ErrorDetail(std::string_view body, std::string_view key);
// "error, status code: <status>" and the ErrorDetail of the body.
std::string StatusError(long status, std::string_view body, std::string_view key);
// The JSON of a 2xx answer with the key out of its text values; a body that is no JSON fails with
// NotTheAnswer("JSON", ...).
util::Result<util::json::Value> ReadJSONAnswer(const ProviderAnswer& answer, std::string_view key);

}  // namespace ai
