#include "ai/transport/provider_transport.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "ai/base/provider_error.h"
#include "ai/transport/curl_transfer.h"
#include "util/utf8.h"

namespace ai {

// ---- the key ----------------------------------------------------------------------------------

namespace {

constexpr size_t kMaxReferenceDigits = 8;
// The most bytes of a run of tags read between two characters of the key.
constexpr size_t kMaxTagRunBytes = 1024;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One way of reading the text at a position as a part of the key: the bytes it stands for (a
// character's UTF-8, one byte of a percent-encoding, or none for the tags of a page).
struct Reading {
  bool partial = false;  // the text ends before the form does: it may still be one
  size_t length = 0;     // of the form in the text
  char bytes[4] = {};
  uint8_t size = 0;
};

constexpr int kMaxReadings = 8;

class Readings {
 public:
  Readings(std::string_view t, size_t i) : t_(t), i_(i) {}
  int count() const { return count_; }
  const Reading& operator[](int r) const { return out_[r]; }

  // The text ends at `at` inside a form that may still come whole.
  void Partial() { Add({true, 0, {}, 0}); }
  void Byte(size_t length, unsigned char b) {
    Reading r;
    r.length = length;
    r.bytes[0] = static_cast<char>(b);
    r.size = 1;
    Add(r);
  }
  void Character(size_t length, uint32_t cp) {
    if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return;
    std::string utf8;
    util::utf8::Append(utf8, static_cast<char32_t>(cp));
    Reading r;
    r.length = length;
    r.size = static_cast<uint8_t>(utf8.size());
    std::copy(utf8.begin(), utf8.end(), r.bytes);
    Add(r);
  }
  void Nothing(size_t length) { Add({false, length, {}, 0}); }

  // A fixed form at the position: read as `b`, or partial when the text ends inside it.
  void Fixed(std::string_view form, char b) {
    const size_t have = std::min(t_.size() - i_, form.size());
    if (t_.substr(i_, have) != form.substr(0, have)) return;
    if (have < form.size())
      Partial();
    else
      Byte(form.size(), static_cast<unsigned char>(b));
  }
  // `prefix` then four hex digits (and a low half after a high one, with the same prefix).
  void UnicodeEscape(std::string_view prefix) {
    uint32_t first = 0;
    switch (Hex4(i_, prefix, &first)) {
      case Got::kNo:
        return;
      case Got::kPartial:
        return Partial();
      case Got::kYes:
        break;
    }
    const size_t one = prefix.size() + 4;
    if (first < 0xd800 || first > 0xdbff) return Character(one, first);
    uint32_t second = 0;
    switch (Hex4(i_ + one, prefix, &second)) {
      case Got::kNo:
        return;
      case Got::kPartial:
        return Partial();
      case Got::kYes:
        if (second >= 0xdc00 && second <= 0xdfff)
          Character(2 * one, 0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00));
    }
  }

 private:
  enum class Got { kNo, kPartial, kYes };
  Got Hex4(size_t at, std::string_view prefix, uint32_t* v) const {
    const size_t n = t_.size();
    for (size_t p = 0; p < prefix.size(); ++p) {
      if (at + p == n) return Got::kPartial;
      if (t_[at + p] != prefix[p]) return Got::kNo;
    }
    *v = 0;
    for (size_t j = at + prefix.size(); j < at + prefix.size() + 4; ++j) {
      if (j == n) return Got::kPartial;
      const int h = HexValue(t_[j]);
      if (h < 0) return Got::kNo;
      *v = *v * 16 + static_cast<uint32_t>(h);
    }
    return Got::kYes;
  }
  void Add(const Reading& r) {
    if (count_ < kMaxReadings) out_[count_++] = r;
  }

  std::string_view t_;
  size_t i_;
  Reading out_[kMaxReadings];
  int count_ = 0;
};

// The forms of a character that begin with a backslash: JSON's escapes (\" \\ \/ \uXXXX, a
// character beyond 16 bits as two \u halves), and the same escaped once more, as a JSON text that
// holds a JSON text writes them (\\\" \\\\ \\/ \\\/ \\uXXXX).
void BackslashForms(Readings& r) {
  r.Fixed("\\\"", '"');
  r.Fixed("\\\\", '\\');
  r.Fixed("\\/", '/');
  r.UnicodeEscape("\\u");
  r.Fixed("\\\\\\\"", '"');
  r.Fixed("\\\\\\\\", '\\');
  r.Fixed("\\\\/", '/');
  r.Fixed("\\\\\\/", '/');
  r.UnicodeEscape("\\\\u");
}

// %HH, one byte of the key.
void PercentForm(std::string_view t, size_t i, Readings& r) {
  const size_t n = t.size();
  if (i + 1 < n && HexValue(t[i + 1]) < 0) return;
  if (i + 2 < n && HexValue(t[i + 2]) < 0) return;
  if (i + 2 >= n) return r.Partial();
  r.Byte(3, static_cast<unsigned char>(HexValue(t[i + 1]) * 16 + HexValue(t[i + 2])));
}

// HTML's character references: &#DDD; &#xHH; (also without the ";", as browsers read them) and
// the named references of characters a key may hold.
void ReferenceForms(std::string_view t, size_t i, Readings& r) {
  const size_t n = t.size();
  if (i + 1 == n) return r.Partial();
  if (t[i + 1] == '#') {
    size_t j = i + 2;
    if (j == n) return r.Partial();
    const bool hex = t[j] == 'x' || t[j] == 'X';
    if (hex) ++j;
    const size_t digits_at = j;
    uint32_t v = 0;
    for (; j < n && j - digits_at < kMaxReferenceDigits; ++j) {
      const int d = HexValue(t[j]);
      if (d < 0 || (!hex && d > 9)) break;
      v = std::min<uint32_t>(v * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
    }
    if (j == n) return r.Partial();  // more digits, or the ";", may follow
    if (j == digits_at) return;
    r.Character(t[j] == ';' ? j + 1 - i : j - i, v);
    return;
  }
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},     {"&quot;", '"'},   {"&apos;", '\''},
      {"&sol;", '/'}, {"&plus;", '+'}, {"&equals;", '='}, {"&lowbar;", '_'}, {"&period;", '.'}};
  for (const auto& [name, ch] : kNamed) r.Fixed(name, ch);
}

// Tags of a page between two characters of the key (<b>, </span>, <!-- -->): read as nothing.
void TagForms(std::string_view t, size_t i, Readings& r) {
  const size_t n = t.size();
  size_t j = i;
  while (j < n && t[j] == '<' && j - i < kMaxTagRunBytes) {
    if (j + 1 == n) return r.Partial();
    const char c = t[j + 1];
    const bool tag = c == '/' || c == '!' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!tag) break;
    size_t close = j + 1;
    while (close < n && t[close] != '>' && t[close] != '<' && close - i < kMaxTagRunBytes) ++close;
    if (close == n) return r.Partial();
    if (t[close] != '>') break;
    j = close + 1;
  }
  if (j > i) r.Nothing(j - i);
}

enum class Match { kNo, kWhole, kPartial };

// The outcomes already known of the places where readings branch (a key of backslashes in a run
// of them would otherwise be tried in exponentially many ways).
using Known = std::unordered_map<uint64_t, Match>;

bool Special(char c, bool inside) { return c == '\\' || c == '%' || c == '&' || (inside && c == '<'); }

// Does the key, from its byte k on, stand at t[i]? On kWhole, *end is one past it.
Match MatchFrom(std::string_view t, size_t i, std::string_view key, size_t k, size_t* end,
                std::unique_ptr<Known>& known) {
  for (;;) {
    if (k == key.size()) {
      *end = i;
      return Match::kWhole;
    }
    if (i == t.size()) return Match::kPartial;
    const char c = t[i];
    if (!Special(c, k > 0)) {
      // Only the plain reading: no branching, go on in the loop.
      if (c != key[k]) return Match::kNo;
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
    Readings readings(t, i);
    if (c == '\\')
      BackslashForms(readings);
    else if (c == '%')
      PercentForm(t, i, readings);
    else if (c == '&')
      ReferenceForms(t, i, readings);
    else
      TagForms(t, i, readings);
    bool partial = false;
    if (c == key[k]) {
      Match m = MatchFrom(t, i + 1, key, k + 1, end, known);
      if (m == Match::kWhole) return m;
      partial |= m == Match::kPartial;
    }
    for (int r = 0; r < readings.count(); ++r) {
      const Reading& read = readings[r];
      if (read.partial) {
        partial = true;
        continue;
      }
      if (key.substr(k, read.size) != std::string_view(read.bytes, read.size)) continue;
      Match m = MatchFrom(t, i + read.length, key, k + read.size, end, known);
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
// left unwritten and its position given back (else t.size()). An escaped backslash ("\\") where no
// key begins is passed whole, so that a key escaped after it leaves the escape before it as it
// was.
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
      const size_t step = t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\' ? 2 : 1;
      out->append(t.substr(i, step));
      i += step;
    }
  }
  return t.size();
}

}  // namespace

bool KeyIsSecret(std::string_view key) { return util::utf8::Count(key) >= kMinKeyCharacters; }

KeyScrubber::KeyScrubber(std::string key) : key_(std::move(key)), active_(KeyIsSecret(key_)) {}

std::string KeyScrubber::Feed(std::string_view bytes) {
  if (!active_) return std::string(bytes);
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
  if (!active_ || rest.empty()) return rest;
  std::string out;
  ScrubInto(rest, key_, false, &out);
  return out;
}

std::string ScrubKey(std::string_view text, std::string_view key) {
  if (!KeyIsSecret(key)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  ScrubInto(text, key, false, &out);
  return out;
}

void ScrubStrings(util::json::Value& v, std::string_view key) {
  if (!KeyIsSecret(key)) return;
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    s = ScrubKey(s, key);
  } else if (v.is_object() || v.is_array()) {
    for (auto& e : v) ScrubStrings(e, key);
  }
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

std::string ErrorDetail(std::string_view body, std::string_view key) {
  if (!KeyIsSecret(key)) return ProviderErrorDetail(body);
  auto v = util::json::Parse(body, util::json::LoneSurrogates::kReplace);
  if (v && v->is_object()) {
    if (std::string msg = ProviderErrorMessage(*v); !msg.empty()) return ", message: " + ScrubKey(msg, key);
  }
  if (body.empty()) return "";
  return ", body: " + ScrubKey(body, key).substr(0, 512);
}

std::string StatusError(long status, std::string_view body, std::string_view key) {
  return fmt::format("error, status code: {}", status) + ErrorDetail(body, key);
}

util::Result<util::json::Value> ReadJSONAnswer(const ProviderAnswer& answer, std::string_view key) {
  auto v = util::json::Parse(answer.body, util::json::LoneSurrogates::kReplace);
  if (!v) return util::Fail(NotTheAnswer("JSON", answer.content_type, answer.body, key));
  ScrubStrings(*v, key);
  return v;
}

std::string ProviderTransport::StatusError(long status, std::string_view body) const {
  return ai::StatusError(status, body, key_);
}

std::string ProviderTransport::ErrorDetail(std::string_view body) const {
  return ai::ErrorDetail(body, key_);
}

util::Result<util::json::Value> ProviderTransport::ReadJSON(const ProviderAnswer& answer) const {
  return ReadJSONAnswer(answer, key_);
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
  bool refused = false;
  bool head_seen = false;
  req.on_head = [&](long status, std::string_view type) {
    head_seen = true;
    if (on_head) on_head(status, Scrub(type));
  };
  req.on_body = [&](std::string_view bytes) {
    if (bytes.empty() || !on_body) return true;
    if (!on_body(bytes)) refused = true;
    return !refused;
  };
  long status = 0;
  auto st = PerformCurl(req, ctx, stop, &status);
  if (!st) return util::Fail(util::Error(Scrub(st.error().message), st.error().kind));
  if (!head_seen && on_head) on_head(status, "");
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
