#include "ai/transport/provider_transport.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "ai/base/provider_error.h"
#include "ai/transport/curl_transfer.h"
#include "util/utf8.h"

namespace ai {

// ---- the key ---------------------------------------------------------------------------------

namespace {

constexpr size_t kMinKeyBytes = 4;
constexpr size_t kMaxReferenceDigits = 8;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One way of reading the text at a position as one character of the key.
struct Reading {
  bool partial = false;  // the text ends before the form does: it may still be one
  int value = -1;        // the byte it stands for
  size_t length = 0;
};

// A fixed form at t[i] (a named reference): whole, cut by the end of the text, or not there.
bool Form(std::string_view t, size_t i, std::string_view form, Reading* r) {
  const size_t have = std::min(t.size() - i, form.size());
  if (t.substr(i, have) != form.substr(0, have)) return false;
  r->partial = have < form.size();
  r->length = form.size();
  return true;
}

// The escaped readings of t[i] (its plain reading is the byte itself), at most two.
int EscapedReadings(std::string_view t, size_t i, Reading out[2]) {
  const size_t n = t.size();
  const char c = t[i];
  int count = 0;
  if (c == '\\') {
    // JSON: \/ \\ \" and \uXXXX
    if (i + 1 == n) {
      out[count++] = {true, -1, 0};
      return count;
    }
    const char e = t[i + 1];
    if (e == '/' || e == '\\' || e == '"') {
      out[count++] = {false, e, 2};
    } else if (e == 'u') {
      int v = 0;
      size_t j = i + 2;
      for (; j < n && j < i + 6; ++j) {
        int h = HexValue(t[j]);
        if (h < 0) return count;
        v = v * 16 + h;
      }
      if (j < i + 6) out[count++] = {true, -1, 0};
      else out[count++] = {false, v, 6};
    }
    return count;
  }
  if (c == '%') {
    // percent-encoding: %HH
    if (i + 1 < n && HexValue(t[i + 1]) < 0) return count;
    if (i + 2 < n && HexValue(t[i + 2]) < 0) return count;
    if (i + 2 >= n) out[count++] = {true, -1, 0};
    else out[count++] = {false, HexValue(t[i + 1]) * 16 + HexValue(t[i + 2]), 3};
    return count;
  }
  if (c == '&') {
    // HTML: &#DDD; &#xHH; and the named references of characters a key may hold
    if (i + 1 == n) {
      out[count++] = {true, -1, 0};
      return count;
    }
    if (t[i + 1] == '#') {
      size_t j = i + 2;
      bool hex = j < n && (t[j] == 'x' || t[j] == 'X');
      if (hex) ++j;
      const size_t digits_at = j;
      int v = 0;
      for (; j < n && j - digits_at < kMaxReferenceDigits; ++j) {
        int d = HexValue(t[j]);
        if (d < 0 || (!hex && d > 9)) break;
        v = std::min(v * (hex ? 16 : 10) + d, 0x110000);
      }
      if (j == n) {
        out[count++] = {true, -1, 0};
      } else if (j > digits_at && t[j] == ';') {
        out[count++] = {false, v, j + 1 - i};
      }
      return count;
    }
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&sol;", '/'},
        {"&plus;", '+'}, {"&equals;", '='}, {"&lowbar;", '_'}, {"&period;", '.'}};
    for (const auto& [name, ch] : kNamed) {
      Reading r;
      if (count < 2 && Form(t, i, name, &r)) {
        r.value = static_cast<unsigned char>(ch);
        out[count++] = r;
      }
    }
  }
  return count;
}

enum class Match { kNo, kWhole, kPartial };

// The outcomes already known of the places where two readings go on (a key of backslashes in a
// run of them would otherwise be tried in exponentially many ways).
using Known = std::unordered_map<uint64_t, Match>;

// Does the key, from its byte k on, stand at t[i]? On kWhole, *end is one past it.
Match MatchFrom(std::string_view t, size_t i, std::string_view key, size_t k, size_t* end,
                std::unique_ptr<Known>& known) {
  for (;;) {
    if (k == key.size()) {
      *end = i;
      return Match::kWhole;
    }
    if (i == t.size()) return Match::kPartial;
    const unsigned char want = static_cast<unsigned char>(key[k]);
    Reading escaped[2];
    const int count = (t[i] == '\\' || t[i] == '%' || t[i] == '&') ? EscapedReadings(t, i, escaped) : 0;
    if (count == 0) {
      // Only the plain reading: no branching, go on in the loop.
      if (static_cast<unsigned char>(t[i]) != want) return Match::kNo;
      ++i;
      ++k;
      continue;
    }
    const uint64_t state = (static_cast<uint64_t>(i) << 20) ^ k;
    if (known) {
      if (auto it = known->find(state); it != known->end()) return it->second;
    } else {
      known = std::make_unique<Known>();
    }
    bool partial = false;
    if (static_cast<unsigned char>(t[i]) == want) {
      Match m = MatchFrom(t, i + 1, key, k + 1, end, known);
      if (m == Match::kWhole) return m;
      partial |= m == Match::kPartial;
    }
    for (int r = 0; r < count; ++r) {
      if (escaped[r].partial) {
        partial = true;
        continue;
      }
      if (escaped[r].value != want) continue;
      Match m = MatchFrom(t, i + escaped[r].length, key, k + 1, end, known);
      if (m == Match::kWhole) return m;
      partial |= m == Match::kPartial;
    }
    const Match outcome = partial ? Match::kPartial : Match::kNo;
    (*known)[state] = outcome;
    return outcome;
  }
}

Match MatchAt(std::string_view t, size_t i, std::string_view key, size_t* end) {
  std::unique_ptr<Known> known;
  return MatchFrom(t, i, key, 0, end, known);
}

// Could the key begin at t[i]?
bool MayBegin(char c, char first) { return c == first || c == '\\' || c == '%' || c == '&'; }

// Writes t with every key out into *out; with `hold`, the end from a possible start of a key is
// left unwritten and its position given back (else t.size()).
size_t ScrubInto(std::string_view t, std::string_view key, bool hold, std::string* out) {
  size_t i = 0;
  while (i < t.size()) {
    size_t next = i;
    while (next < t.size() && !MayBegin(t[next], key[0])) ++next;
    out->append(t.substr(i, next - i));
    i = next;
    if (i == t.size()) break;
    size_t end = 0;
    Match m = MatchAt(t, i, key, &end);
    if (m == Match::kWhole) {
      out->append("****");
      i = end;
    } else if (m == Match::kPartial && hold) {
      return i;
    } else {
      out->push_back(t[i++]);
    }
  }
  return t.size();
}

}  // namespace

KeyScrubber::KeyScrubber(std::string key) : key_(std::move(key)) {}

std::string KeyScrubber::Feed(std::string_view bytes) {
  if (key_.size() < kMinKeyBytes) return std::string(bytes);
  std::string text;
  std::string_view t = bytes;
  if (!held_.empty()) {
    text = std::move(held_);
    held_.clear();
    text.append(bytes);
    t = text;
  }
  std::string out;
  out.reserve(t.size());
  size_t kept = ScrubInto(t, key_, true, &out);
  held_.assign(t.substr(kept));
  return out;
}

std::string KeyScrubber::Finish() {
  std::string rest = std::move(held_);
  held_.clear();
  if (key_.size() < kMinKeyBytes) return rest;
  std::string out;
  ScrubInto(rest, key_, false, &out);
  return out;
}

std::string ScrubKey(std::string_view text, std::string_view key) {
  if (key.size() < kMinKeyBytes) return std::string(text);
  std::string out;
  out.reserve(text.size());
  ScrubInto(text, key, false, &out);
  return out;
}

// ---- naming what came ------------------------------------------------------------------------

namespace {

bool StartsWithFold(std::string_view s, size_t at, std::string_view word) {
  return s.size() - at >= word.size() && util::utf8::EqualFold(s.substr(at, word.size()), word);
}

// The text of an HTML page: tags and comments go (each leaves a space), and so do the insides of
// scripts and styles; an unclosed tag drops the rest.
std::string HTMLText(std::string_view html) {
  std::string out;
  size_t i = 0;
  auto skip_past = [&](std::string_view end) {
    size_t at = i;
    for (;; ++at) {
      if (at >= html.size()) return html.size();
      if (StartsWithFold(html, at, end)) return at + end.size();
    }
  };
  while (i < html.size()) {
    if (html[i] != '<') {
      out += html[i++];
      continue;
    }
    out += ' ';
    if (StartsWithFold(html, i, "<!--")) {
      i = skip_past("-->");
      continue;
    }
    for (std::string_view raw : {"script", "style"}) {
      if (StartsWithFold(html, i + 1, raw)) {
        size_t after = i + 1 + raw.size();
        if (after < html.size() &&
            std::string_view(">/ \t\r\n").find(html[after]) != std::string_view::npos) {
          i = skip_past(std::string("</") + std::string(raw));
          break;
        }
      }
    }
    size_t close = html.find('>', i);
    i = close == std::string_view::npos ? html.size() : close + 1;
  }
  return out;
}

}  // namespace

std::string BodyGlimpse(std::string_view content_type, std::string_view body) {
  std::string_view start = util::utf8::TrimSpace(body);
  const bool html = util::utf8::AsciiLower(content_type).find("html") != std::string::npos ||
                    (!start.empty() && start.front() == '<');
  std::string text = html ? HTMLText(start) : std::string(start);
  std::string out;
  bool space = false;
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f || ch == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += ch;
  }
  if (out.size() <= kBodyGlimpseBytes) return out;
  std::string cut(util::utf8::CutBytes(out, kBodyGlimpseBytes));
  return cut + "...";
}

std::string NotTheAnswer(std::string_view form, std::string_view content_type, std::string_view body,
                         std::string_view key) {
  const std::string clean_type = ScrubKey(content_type, key);
  std::string type = BodyGlimpse("", clean_type);
  return fmt::format("the provider's answer is not {} (Content-Type: {}), it begins: \"{}\"", form,
                     type.empty() ? "none" : type, BodyGlimpse(clean_type, ScrubKey(body, key)));
}

std::string StatusError(long status, std::string_view body) {
  return fmt::format("error, status code: {}", status) + ProviderErrorDetail(body);
}

util::Result<util::json::Value> ReadJSONAnswer(const ProviderAnswer& answer) {
  auto v = util::json::Parse(answer.body, util::json::LoneSurrogates::kReplace);
  if (!v) return util::Fail(NotTheAnswer("JSON", answer.content_type, answer.body));
  return v;
}

// ---- the exchange ----------------------------------------------------------------------------

util::Result<std::shared_ptr<ProviderTransport>> ProviderTransport::Make(std::string api_key) {
  auto share = CurlShare::Make();
  if (!share) return util::Fail(share.error());
  return std::shared_ptr<ProviderTransport>(new ProviderTransport(std::move(api_key), std::move(*share)));
}

util::Status ProviderTransport::Stream(const ProviderCall& call, const CallContext& ctx, const CallContext& stop,
                                       const std::function<void(long, std::string_view)>& on_head,
                                       const std::function<bool(std::string_view)>& on_body) const {
  CurlRequest req;
  req.method = call.method;
  req.url = call.url;
  req.headers = {"Accept: " + call.accept, "Authorization: Bearer " + key_};
  if (call.method == "POST") req.headers.insert(req.headers.begin(), "Content-Type: application/json");
  req.body = call.body;
  req.timeout = call.timeout;
  req.share = share_;
  KeyScrubber scrub(key_);
  bool refused = false;
  bool head_seen = false;
  req.on_head = [&](long status, std::string_view type) {
    head_seen = true;
    if (on_head) on_head(status, Scrub(type));
  };
  req.on_body = [&](std::string_view bytes) {
    std::string clean = scrub.Feed(bytes);
    if (clean.empty() || !on_body) return true;
    if (!on_body(clean)) refused = true;
    return !refused;
  };
  long status = 0;
  auto st = PerformCurl(req, ctx, stop, &status);
  if (!st) return util::Fail(util::Error(Scrub(st.error().message), st.error().kind));
  if (!head_seen && on_head) on_head(status, "");
  if (!refused && on_body) {
    std::string rest = scrub.Finish();
    if (!rest.empty()) on_body(rest);
  }
  return {};
}

util::Result<ProviderAnswer> ProviderTransport::Fetch(const ProviderCall& call, const CallContext& ctx,
                                                      const CallContext& stop, size_t max_body,
                                                      std::string_view too_large) const {
  ProviderAnswer answer;
  bool over = false;
  auto st = Stream(
      call, ctx, stop,
      [&](long status, std::string_view type) {
        answer.status = status;
        answer.content_type = type;
      },
      [&](std::string_view bytes) {
        if (max_body > 0 && answer.body.size() + bytes.size() > max_body) {
          over = true;
          return false;
        }
        answer.body.append(bytes);
        return true;
      });
  if (over) return util::Fail(std::string(too_large));
  if (!st) return util::Fail(st.error());
  return answer;
}

}  // namespace ai
