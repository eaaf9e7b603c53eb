// What an error text quotes of a provider's answer: the input is a key (its first line), a
// Content-Type (the second line), a place to cut the body in two (one byte) and the body, which no
// one here controls. The quoted text holds no form of the key, stays within its bound, never cuts
// a character, holds no control character and no tag of a page; the key taken out of the body in
// two pieces is the key taken out of it whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/transport/provider_transport.h"
#include "fuzz/fuzz_check.h"
#include "util/utf8.h"

namespace {

std::string_view Line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// Characters of real keys: none that quoting makes (spaces, "...", "****") or that is markup.
bool KeyLike(std::string_view key) {
  if (!ai::KeyIsSecret(key)) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '/' || c == '+' || c == '=' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view key = Line(rest);
  const std::string_view type = Line(rest);
  size_t cut = 0;
  if (!rest.empty()) {
    cut = static_cast<unsigned char>(rest[0]);
    rest.remove_prefix(1);
  }
  const std::string_view body = rest;

  // The key out of pieces as out of the whole.
  const std::string whole = ai::ScrubKey(body, key);
  ai::KeyScrubber pieces{std::string(key)};
  const size_t at = body.empty() ? 0 : cut % (body.size() + 1);
  std::string joined = pieces.Feed(body.substr(0, at));
  joined += pieces.Feed(body.substr(at));
  joined += pieces.Finish();
  FUZZ_CHECK(joined == whole, "split at " + std::to_string(at));

  const std::string glimpse = ai::BodyGlimpse(type, whole);
  FUZZ_CHECK(glimpse.size() <= ai::kBodyGlimpseBytes + 3, glimpse);
  for (char c : glimpse) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7f, glimpse);
  }
  if (util::utf8::Valid(body)) FUZZ_CHECK(util::utf8::Valid(glimpse), glimpse);
  const std::string_view start = util::utf8::TrimSpace(whole);
  const bool page = util::utf8::AsciiLower(type).find("html") != std::string::npos ||
                    (!start.empty() && start.front() == '<');
  if (page) FUZZ_CHECK(glimpse.find('<') == std::string::npos, glimpse);

  // The error text quotes the type and the body's start so, each with the key out before its cut
  // (the key may be a part of the text's own words, "nt-T" of "Content-Type": those are no leak).
  const std::string clean_type = ai::ScrubKey(type, key);
  const std::string type_glimpse = ai::BodyGlimpse("", clean_type);
  const std::string body_glimpse = ai::BodyGlimpse(clean_type, ai::ScrubKey(body, key));
  const std::string said = ai::NotTheAnswer("JSON", type, body, key);
  FUZZ_CHECK(said == "the provider's answer is not JSON (Content-Type: " + (type_glimpse.empty() ? "none" : type_glimpse) +
                         "), it begins: \"" + body_glimpse + "\"",
             said);
  if (KeyLike(key)) {
    for (const std::string* quoted : {&type_glimpse, &body_glimpse}) {
      FUZZ_CHECK(quoted->find(key) == std::string::npos, *quoted);
      FUZZ_CHECK(ai::ScrubKey(*quoted, key) == *quoted, *quoted);
    }
  }
  return 0;
}
