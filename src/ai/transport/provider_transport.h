#pragma once
// The one way to a provider: every call of the system to a model provider (chat answers streamed
// and whole, embeddings, the model list, the connection test) goes through a ProviderTransport.
// It holds the provider's key, sends it as the bearer token and takes it out of everything that
// comes back before anyone sees it: the answer's bytes (scrubbed as they arrive, so error bodies
// quoted later, pages and echoed requests hold none), its Content-Type, and every error text it
// makes. A call added later that uses it cannot leak the key.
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

// Takes a key out of a text that arrives in pieces. The key counts written plainly and with any
// of its characters escaped as JSON ("\u002d", "\/"), as an HTML character reference ("&#45;",
// "&#x2F;", "&amp;") or percent-encoded ("%2D"); each is written "****". A key shorter than 4
// bytes is left alone (it would match ordinary text).
class KeyScrubber {
 public:
  explicit KeyScrubber(std::string key);
  // The bytes that can go on now; an end that may be the start of the key is held for the next
  // piece (an answer's pieces end in line ends, so nothing is held in practice).
  std::string Feed(std::string_view bytes);
  // The end of the text: what is held goes, as it is when it was no key.
  std::string Finish();

 private:
  std::string key_;
  std::string held_;
};

// `text` with every key in it (in the forms above) written "****".
std::string ScrubKey(std::string_view text, std::string_view key);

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

// A whole answer, its body and type without the key.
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

 private:
  ProviderTransport(std::string key, std::shared_ptr<CurlShare> share)
      : key_(std::move(key)), share_(std::move(share)) {}
  std::string key_;
  std::shared_ptr<CurlShare> share_;
};

// What follows the status of a non-2xx answer: "error, status code: <status>" and the provider's
// words (see ProviderErrorDetail).
std::string StatusError(long status, std::string_view body);
// The JSON of a 2xx answer; a body that is no JSON fails with NotTheAnswer("JSON", ...).
util::Result<util::json::Value> ReadJSONAnswer(const ProviderAnswer& answer);

}  // namespace ai
