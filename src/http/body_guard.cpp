/*
 * Follows the request bytes of a connection on their way to the HTTP library and limits body sizes
 * and the total of body bytes held. Feed runs a state machine over each piece of input and appends
 * to out what may go on; OnHead reads a finished head and picks the next state. Each finished head
 * gets a BodyTicket, which takes bytes from the shared BodyBudget, carries the reason of a refusal
 * and gives the bytes back when it is destroyed. Input must come in stream order, since unfinished
 * heads, lines and counts are kept between calls.
 */
#include "http/body_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "http/text.h"

namespace http {

namespace {

// Checked while a chunk size or trailer line still lacks its line feed, so that line_ cannot keep
// growing from one Feed call to the next.
constexpr size_t kMaxChunkLine = 4096;

std::string_view TrimHeaderValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds the token (letter case aside).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (EqualFold(TrimHeaderValue(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The last token of a comma-separated list.
std::string_view LastToken(std::string_view list) {
  size_t comma = list.rfind(',');
  return TrimHeaderValue(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// The end of the head (after its empty line) in `s`, searching from `from`; npos when not there.
size_t HeadEnd(std::string_view s, size_t from) {
  // Both "\n\n" and "\n\r\n" end a head. In "A\r\n\r\n" the line feed at 2 is followed by "\r\n",
  // so the result is 5, the offset just past the empty line.
  for (size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// True when a Host value is one host with an optional port: the characters of a host name, an
// address or a bracketed IPv6 address, no list, no blanks.
bool IsOneHostValue(std::string_view v) {
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~%!$&'()*+;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---- BodyBudget ----

BodyBudget::BodyBudget(size_t cap, size_t small_body, size_t small_share)
    : cap_(cap),
      small_share_(std::min(small_share, cap)),
      small_body_(std::min(small_body, small_share_)) {}

bool BodyBudget::Take(size_t n, size_t body_total) {
  // The constructor keeps small_body_ <= small_share_ <= cap_, so the subtraction cannot wrap.
  // With a cap of 100, a share of 20 and small bodies up to 5, a body of 6 is refused once it
  // would bring the use above 80, while a body of 5 may fill the budget to 100.
  const size_t limit = body_total > small_body_ ? cap_ - small_share_ : cap_;
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Ruling out n > limit first keeps limit - n from wrapping. A failed exchange loads the
    // current count into used, so the test is repeated against what other threads have taken.
    if (n > limit || used > limit - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

// The count is unsigned, so n must not exceed what was taken and not yet given back.
void BodyBudget::Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

// ---- BodyTicket ----

BodyTicket::~BodyTicket() {
  // Tickets are shared, so the bytes return to the budget when the last owner lets go, not when
  // the body has been read.
  if (budget_ != nullptr && held_ != 0) budget_->Give(held_);
}

bool BodyTicket::Take(size_t n) {
  // The budget judges the body by its total so far, so a chunked body starts under the limit for
  // small bodies and moves to the lower one as it grows. A failed take leaves held_ as it was.
  if (budget_ != nullptr && !budget_->Take(n, held_ + n)) return false;
  held_ += n;
  return true;
}

// ---- RequestFramer ----

std::shared_ptr<BodyTicket> RequestFramer::NextTicket() {
  // Tickets wait in the order of their heads, refused ones included, so taking one per request
  // keeps the two matched.
  if (tickets_.empty()) return nullptr;
  auto t = std::move(tickets_.front());
  tickets_.pop_front();
  return t;
}

bool RequestFramer::RequestsOpen() {
  // issued_ does not own the tickets; an entry expires when the last owner drops its ticket. Until
  // then the request counts as open.
  std::erase_if(issued_, [](const auto& w) { return w.expired(); });
  return !issued_.empty();
}

bool RequestFramer::TakeLine(std::string_view& in) {
  // A line may arrive in pieces, so line_ collects them over several calls. After true it holds
  // the line without its line end, and the caller must clear it before the next line is read.
  size_t nl = in.find('\n');
  size_t take = nl == std::string_view::npos ? in.size() : nl + 1;
  line_.append(in.substr(0, take));
  in.remove_prefix(take);
  if (nl == std::string_view::npos) return false;
  line_.pop_back();
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

void RequestFramer::Refuse(BodyRefusal why, std::string& out) {
  // The reason is stored before the framer drops its own reference; other owners of the ticket can
  // still read it.
  if (current_) current_->refusal = why;
  current_.reset();
  // This looks at the state in which the refusal happened, so it must come before state_ is
  // overwritten. A refusal made while in kHead adds no closing chunk.
  if (state_ == State::kChunkData || state_ == State::kChunkDataEnd || state_ == State::kChunkSize) {
    out += "0\r\n\r\n";  // ends what was passed on of the body
  }
  state_ = State::kDrop;
  head_.clear();
  line_.clear();
}

void RequestFramer::Feed(std::string_view in, std::string& out) {
  while (!in.empty()) {
    switch (state_) {
      case State::kPass:
        out.append(in);
        return;
      case State::kDrop:
        return;
      case State::kHead: {
        if (head_.empty()) {
          // Empty lines before a request line are allowed (and dropped).
          while (!in.empty() && (in.front() == '\r' || in.front() == '\n')) in.remove_prefix(1);
          if (in.empty()) return;
        }
        // The end of the head may be split between two pieces, so the search steps back 3 bytes.
        // If 20 bytes ending in "\r\n\r" are held and "\n" arrives, the search from 17 finds the
        // line feed at 18 and the head ends at 21, one byte into the new input.
        size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
        size_t before = head_.size();
        head_.append(in);
        size_t end = HeadEnd(head_, from);
        if (end == std::string::npos) {
          in = {};
          if (head_.size() > kMaxHeadBytes) {
            out += head_;
            head_.clear();
            state_ = State::kPass;
          }
          return;
        }
        // What followed the head stays in `in`.
        in.remove_prefix(end - before);
        head_.resize(end);
        OnHead(out);
        break;
      }
      case State::kFixedBody: {
        size_t n = std::min(remaining_, in.size());
        out.append(in.substr(0, n));
        in.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) {
          state_ = State::kHead;
          current_.reset();
        }
        break;
      }
      case State::kChunkSize: {
        if (!TakeLine(in)) {
          if (line_.size() > kMaxChunkLine) {
            out += "x\r\n";  // a chunk size the library refuses: the connection closes
            state_ = State::kDrop;
          }
          break;
        }
        // Chunk extensions are cut off: "1A;x=1" gives a size of 26.
        std::string_view size_text = TrimHeaderValue(std::string_view(line_).substr(0, line_.find(';')));
        size_t size = 0;
        auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) {
          // A number too big for size_t is still well-formed hexadecimal, so it is refused as too
          // large and not as malformed.
          if (ec == std::errc::result_out_of_range) {
            line_.clear();
            Refuse(BodyRefusal::kTooLarge, out);
            break;
          }
          out += "x\r\n";
          state_ = State::kDrop;
          break;
        }
        line_.clear();
        if (size == 0) {
          state_ = State::kTrailer;
        } else {
          remaining_ = size;
          state_ = State::kChunkData;
        }
        break;
      }
      case State::kChunkData: {
        size_t n = std::min(remaining_, in.size());
        // Counts the bytes that have arrived, not the announced chunk size. Both checks come
        // before any output, so a refused piece never leaves a half-written chunk behind.
        if (chunked_total_ + n > rules_.max_body_bytes) {
          Refuse(BodyRefusal::kTooLarge, out);
          break;
        }
        if (current_ && !current_->Take(n)) {
          Refuse(BodyRefusal::kBusy, out);
          break;
        }
        chunked_total_ += n;
        // Each piece goes out as a chunk of its own: a chunk of 10 bytes arriving as 4 and 6
        // becomes two chunks. n is at least 1 here, which matters because a chunk of size 0 would
        // end the body.
        out += fmt::format("{:X}\r\n", n);
        out.append(in.substr(0, n));
        out += "\r\n";
        in.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kChunkDataEnd;
        break;
      }
      case State::kChunkDataEnd:
        if (!TakeLine(in)) {
          if (line_.size() > 2) {
            out += "x\r\n";
            state_ = State::kDrop;
          }
          break;
        }
        // Only a line end may stand between the data of a chunk and the next size.
        if (!line_.empty()) {
          out += "x\r\n";
          state_ = State::kDrop;
          break;
        }
        state_ = State::kChunkSize;
        break;
      case State::kTrailer:
        if (!TakeLine(in)) {
          if (line_.size() > kMaxChunkLine) {
            out += "x\r\n";
            state_ = State::kDrop;
          }
          break;
        }
        // Trailer lines are discarded; the empty line after them produces the closing chunk.
        if (line_.empty()) {
          out += "0\r\n\r\n";
          state_ = State::kHead;
          current_.reset();
        }
        line_.clear();
        break;
    }
  }
}

void RequestFramer::OnHead(std::string& out) {
  std::string head = std::move(head_);
  head_.clear();
  auto ticket = std::make_shared<BodyTicket>(rules_.budget);
  // Queued before any check, so a refused request also has a ticket to carry its reason.
  tickets_.push_back(ticket);
  issued_.push_back(ticket);
  current_ = ticket;

  // The lines of the head, without their line ends; the last one is the empty line.
  std::vector<std::string_view> lines;
  for (std::string_view rest(head); !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string_view method = lines.empty() ? std::string_view() : lines[0].substr(0, lines[0].find(' '));
  int lengths = 0, hosts = 0;
  bool host_ok = true;
  bool length_ok = true, too_long = false, chunked = false, other_coding = false;
  bool upgrade_header = false, connection_upgrade = false;
  uint64_t length = 0;
  HeadFacts facts;
  facts.method = method;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimHeaderValue(line.substr(0, colon));
    std::string_view value = TrimHeaderValue(line.substr(colon + 1));
    if (EqualFold(name, "Host")) {
      ++hosts;
      host_ok = host_ok && IsOneHostValue(value);
      if (!facts.host) facts.host = value;
    } else if (EqualFold(name, "Origin")) {
      if (!facts.origin) facts.origin = value;
    } else if (EqualFold(name, "Sec-Fetch-Site")) {
      if (!facts.fetch_site) facts.fetch_site = value;
    } else if (EqualFold(name, "Content-Length")) {
      ++lengths;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // from_chars leaves length unchanged on overflow, so it would still read as 0; too_long
      // records that a body was announced.
      if (ec == std::errc::result_out_of_range) {
        too_long = true;
      } else if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        length_ok = false;
      }
    } else if (EqualFold(name, "Transfer-Encoding")) {
      // "gzip, chunked" counts as chunked, whereas "chunked, gzip" is another coding.
      if (EqualFold(LastToken(value), "chunked")) {
        chunked = true;
      } else {
        other_coding = true;
      }
    } else if (EqualFold(name, "Upgrade")) {
      upgrade_header = true;
    } else if (EqualFold(name, "Connection")) {
      connection_upgrade = connection_upgrade || HasToken(value, "upgrade");
    }
  }

  BodyRefusal refusal = BodyRefusal::kNone;
  // Tested before the pass-through below, so an upgrade or CONNECT request with a bad Host or
  // length is refused too.
  if (hosts > 1 || !host_ok || !length_ok || lengths > 1) {
    refusal = BodyRefusal::kBadRequest;
  } else if ((upgrade_header && connection_upgrade) || EqualFold(method, "CONNECT") || other_coding) {
    // Not followed any further: the library takes it (and refuses what is malformed).
    out += head;
    state_ = State::kPass;
    return;
  }
  // The head's own checks come before the body is held or read.
  if (refusal == BodyRefusal::kNone && rules_.refuses_head != nullptr && (chunked || too_long || length > 0)) {
    // The path of an origin-form target ("/a%20b?q"), as the engine sees it.
    std::optional<std::string> path;
    if (lines.size() > 0) {
      // For "POST /a%20b?q HTTP/1.1" the target is "/a%20b?q" and the decoded path "/a b". The min
      // keeps substr in range when the line holds nothing but the method.
      std::string_view target = lines[0].substr(std::min(lines[0].size(), method.size() + 1));
      target = target.substr(0, target.find(' '));
      if (target.starts_with('/')) path = PercentDecode(target.substr(0, target.find_first_of("?#")), false);
    }
    if (path) facts.path = *path;
    if ((*rules_.refuses_head)(facts)) refusal = BodyRefusal::kHeadRefused;
  }
  // The total is not known yet, so the budget is charged piece by piece in kChunkData.
  if (refusal == BodyRefusal::kNone && chunked) {
    out += head;
    chunked_total_ = 0;
    state_ = State::kChunkSize;
    return;
  }
  if (refusal == BodyRefusal::kNone) {
    if (too_long || length > rules_.max_body_bytes) {
      refusal = BodyRefusal::kTooLarge;
    } else if (length > 0 && !ticket->Take(static_cast<size_t>(length))) {
      refusal = BodyRefusal::kBusy;
    }
  }
  if (refusal == BodyRefusal::kNone) {
    out += head;
    remaining_ = static_cast<size_t>(length);
    state_ = length > 0 ? State::kFixedBody : State::kHead;
    if (length == 0) current_.reset();
    return;
  }
  // Passed on without its body, and so without its length.
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i > 0) {
      std::string_view name = TrimHeaderValue(line.substr(0, line.find(':')));
      // With these names left in, the library would wait for a body that never comes, because
      // Refuse drops the rest of the input.
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    }
    if (i + 1 == lines.size() && line.empty()) break;
    out.append(line);
    out += "\r\n";
  }
  out += "\r\n";
  state_ = State::kHead;
  Refuse(refusal, out);
}

}  // namespace http
