#pragma once
// Request bodies are held to their limits before the HTTP library buffers them. A
// `RequestFramer` follows the requests of one connection as their bytes arrive and passes on what
// the library is to read:
//  - a request whose Content-Length is over the limit is passed on without its body (and without
//    its length), and the connection's later bytes are dropped: the server answers it from its
//    head and closes the connection;
//  - a chunked body is counted as it comes; once it passes the limit it is ended where it stands
//    and refused the same way;
//  - a request with a body whose head the engine's head check refuses (a foreign Host or Origin)
//    is passed on without its body the same way, before a byte of the body is read or held;
//  - every body byte passed on is taken from a `BodyBudget` shared by all connections; a request
//    whose bytes the budget cannot take is refused as busy. Small bodies (the editing routes'
//    JSON) may use the whole budget, large ones only what leaves the small bodies their share.
// Chunked bodies are passed on in chunks of the framer's own (their extensions and trailers are
// dropped), so that they can be ended at any point. Each request head passed on gets a
// `BodyTicket`, taken in order by the server when the library hands it the request; the ticket
// holds the request's bytes in the budget until it is dropped.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/head_check.h"

namespace http {

// The body bytes held at once across all connections. A body of at most `small_body` bytes may
// take the budget up to its cap; a larger one only up to the cap less `small_share`, so that
// large bodies, however many, always leave that much to the small ones.
class BodyBudget {
 public:
  explicit BodyBudget(size_t cap, size_t small_body = 0, size_t small_share = 0);
  // Takes n more bytes of a body that holds `body_total` bytes with them; false (and nothing
  // taken) when its limit would be passed.
  bool Take(size_t n, size_t body_total);
  void Give(size_t n);
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Cap() const { return cap_; }
  size_t SmallBody() const { return small_body_; }
  size_t SmallShare() const { return small_share_; }

 private:
  const size_t cap_;
  const size_t small_share_;
  const size_t small_body_;
  std::atomic<size_t> used_{0};
};

// kBadRequest: a head that cannot be taken as one request (RFC 9112): more than one Host, a Host
// that is not one host value, an invalid Content-Length or more than one.
// kHeadRefused: the head check refused the request (the engine answers it without its body).
enum class BodyRefusal { kNone, kTooLarge, kBusy, kBadRequest, kHeadRefused };

class BodyTicket {
 public:
  explicit BodyTicket(BodyBudget* budget) : budget_(budget) {}
  ~BodyTicket();
  BodyTicket(const BodyTicket&) = delete;
  BodyTicket& operator=(const BodyTicket&) = delete;

  BodyRefusal refusal = BodyRefusal::kNone;
  size_t Held() const { return held_; }
  bool Take(size_t n);  // from the budget, for this request

 private:
  BodyBudget* budget_;
  size_t held_ = 0;
};

struct BodyRules {
  size_t max_body_bytes = 0;
  BodyBudget* budget = nullptr;  // none: bodies are not counted across connections
  // Asked of every request with a body, before it is read or held (none: no check).
  const HeadCheck* refuses_head = nullptr;
};

class RequestFramer {
 public:
  // Heads longer than this are passed on unread (the library refuses them by its own limits).
  static constexpr size_t kMaxHeadBytes = 256 * 1024;

  explicit RequestFramer(BodyRules rules) : rules_(rules) {}

  // Consumes the bytes read from the peer and appends to `out` what the library is to read.
  void Feed(std::string_view in, std::string& out);
  // The ticket of the next request the library hands over (none when no head was passed on).
  std::shared_ptr<BodyTicket> NextTicket();
  // A request was refused: the connection's later bytes are dropped.
  bool Dropping() const { return state_ == State::kDrop; }
  // The connection is no HTTP any more (an upgrade) or could not be followed: bytes pass as they are.
  bool PassingThrough() const { return state_ == State::kPass; }
  // A request's head has come and its body is still coming in.
  bool ReadingBody() const {
    return state_ == State::kFixedBody || state_ == State::kChunkSize || state_ == State::kChunkData ||
           state_ == State::kChunkDataEnd || state_ == State::kTrailer;
  }
  // A request whose head was passed on is still in progress: its ticket is held (by the framer
  // while its body comes in or until the library hands it over, by the server until the request
  // has been served).
  bool RequestsOpen();

 private:
  enum class State { kHead, kFixedBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kDrop, kPass };

  // Handles a complete head in head_ (with its final empty line).
  void OnHead(std::string& out);
  // Refuses the current request: ends what was passed on of it, drops the rest of the connection.
  void Refuse(BodyRefusal why, std::string& out);
  // Takes a line of a chunked body from `in` into line_; true when the line is complete.
  bool TakeLine(std::string_view& in);

  BodyRules rules_;
  State state_ = State::kHead;
  std::string head_;
  std::string line_;
  size_t remaining_ = 0;  // of the fixed body or of the current chunk
  size_t chunked_total_ = 0;
  std::shared_ptr<BodyTicket> current_;
  std::deque<std::shared_ptr<BodyTicket>> tickets_;
  std::vector<std::weak_ptr<BodyTicket>> issued_;  // the tickets that may still be held
};

}  // namespace http
