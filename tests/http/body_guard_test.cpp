// The request framer without a socket: what it passes on to the HTTP library and the tickets it
// gives, for input fed whole and in small pieces (a head or a chunk line may arrive split anywhere).
#include "http/body_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

struct Fed {
  std::string out;
  std::vector<BodyRefusal> tickets;  // in order
  bool dropping = false;
  bool passing = false;
};

Fed FeedInPieces(const std::string& input, size_t piece, BodyRules rules) {
  RequestFramer framer(rules);
  Fed fed;
  for (size_t i = 0; i < input.size(); i += piece) {
    framer.Feed(std::string_view(input).substr(i, piece), fed.out);
  }
  while (auto t = framer.NextTicket()) fed.tickets.push_back(t->refusal);
  fed.dropping = framer.Dropping();
  fed.passing = framer.PassingThrough();
  return fed;
}

constexpr size_t kLimit = 10;
constexpr BodyRefusal kNone = BodyRefusal::kNone;
constexpr BodyRefusal kTooLarge = BodyRefusal::kTooLarge;
constexpr BodyRefusal kBad = BodyRefusal::kBadRequest;

TEST(RequestFramer, PassesOnWhatItMayAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string input;
    std::string out;  // what the library reads
    std::vector<BodyRefusal> tickets;
    bool dropping;
  };
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"a request without a body", get, get, {kNone}, false},
      {"a body at the limit, then the next request",
       "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789" + get,
       "POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789" + get,
       {kNone, kNone},
       false},
      {"a length over the limit: the head without its length, nothing after it",
       "POST /u HTTP/1.1\r\nHost: x\r\ncontent-length: 11\r\nX-A: b\r\n\r\n01234567890" + get,
       "POST /u HTTP/1.1\r\nHost: x\r\nX-A: b\r\n\r\n",
       {kTooLarge},
       true},
      {"a length too long for any number", "POST /u HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "POST /u HTTP/1.1\r\n\r\n", {kTooLarge}, true},
      // Heads that are not one request: the head without its body, nothing after it, a 400.
      {"a negative length", "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\nab" + get,
       "POST /u HTTP/1.1\r\nHost: x\r\n\r\n", {kBad}, true},
      {"a length that is no number", "POST /u HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       "POST /u HTTP/1.1\r\n\r\n", {kBad}, true},
      {"a list of lengths", "POST /u HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab",
       "POST /u HTTP/1.1\r\n\r\n", {kBad}, true},
      {"two lengths", "POST /u HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "POST /u HTTP/1.1\r\n\r\n", {kBad}, true},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: localhost\r\nHost: evil.com\r\n\r\n" + get,
       "GET /a HTTP/1.1\r\nHost: localhost\r\nHost: evil.com\r\n\r\n", {kBad}, true},
      {"a host list", "GET /a HTTP/1.1\r\nHost: localhost, evil.com\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: localhost, evil.com\r\n\r\n", {kBad}, true},
      {"a host with a blank inside", "GET /a HTTP/1.1\r\nHost: localhost evil.com\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: localhost evil.com\r\n\r\n", {kBad}, true},
      {"a websocket upgrade with two hosts",
       "GET /ws HTTP/1.1\r\nHost: localhost\r\nHost: evil.com\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "GET /ws HTTP/1.1\r\nHost: localhost\r\nHost: evil.com\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       {kBad}, true},
      {"one host with a port, an address", "GET /a HTTP/1.1\r\nHost: [::1]:18080\r\n\r\n",
       "GET /a HTTP/1.1\r\nHost: [::1]:18080\r\n\r\n", {kNone}, false},
      {"lines ended by a bare line feed", "POST /u HTTP/1.1\nContent-Length: 2\n\nab", "POST /u HTTP/1.1\nContent-Length: 2\n\nab",
       {kNone}, false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.input.size(), size_t{1}, size_t{3}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Fed fed = FeedInPieces(c.input, piece, BodyRules{.max_body_bytes = kLimit});
      EXPECT_EQ(fed.out, c.out);
      EXPECT_EQ(fed.tickets, c.tickets);
      EXPECT_EQ(fed.dropping, c.dropping);
    }
  }
}

// Decodes a chunked body as the library would: the data of its chunks, and whether it ended.
std::string Dechunk(std::string_view s, bool* ended) {
  std::string data;
  *ended = false;
  while (true) {
    size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) return data;
    size_t size = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
    s.remove_prefix(eol + 2);
    if (size == 0) {
      *ended = s.substr(0, 2) == "\r\n";
      return data;
    }
    data.append(s.substr(0, size));
    EXPECT_EQ(s.substr(size, 2), "\r\n");
    s.remove_prefix(size + 2);
  }
}

TEST(RequestFramer, ChunkedBodiesKeepTheirDataAndAlwaysEndWell) {
  const std::string head = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string chunks;
    std::string data;  // what reaches the library
    BodyRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"4;ext=1\r\nabcd\r\n6\r\nefghij\r\n0\r\nX-T: 1\r\n\r\n", "abcdefghij", kNone},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789", kNone},
      // The data passed on stops at the limit (never past it); where depends on the pieces.
      {"6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n", "", kTooLarge},
      {"FFFFFFFFFFFFFFFFFFFFFFFF\r\nab", "", kTooLarge},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.chunks.size() + head.size(), size_t{1}, size_t{5}}) {
      SCOPED_TRACE(c.chunks + ", pieces of " + std::to_string(piece));
      Fed fed = FeedInPieces(head + c.chunks, piece, BodyRules{.max_body_bytes = kLimit});
      ASSERT_EQ(fed.out.substr(0, head.size()), head);
      bool ended = false;
      std::string data = Dechunk(std::string_view(fed.out).substr(head.size()), &ended);
      EXPECT_TRUE(ended);
      if (c.refusal == kNone) {
        EXPECT_EQ(data, c.data);
      }
      EXPECT_LE(data.size(), kLimit);
      ASSERT_EQ(fed.tickets.size(), 1u);
      EXPECT_EQ(fed.tickets[0], c.refusal);
    }
  }
}

TEST(RequestFramer, MalformedChunkFramingIsLeftForTheLibraryToRefuse) {
  Fed fed = FeedInPieces("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 64,
                         BodyRules{.max_body_bytes = kLimit});
  // A chunk size no parser takes follows what was passed on, and nothing of the rest.
  EXPECT_EQ(fed.out, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nx\r\n");
  EXPECT_TRUE(fed.dropping);
}

TEST(RequestFramer, UpgradesAndUnfollowedCodingsPassThrough) {
  const std::vector<std::string> heads = {
      "GET /ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
      "POST /u HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
  };
  for (const auto& h : heads) {
    SCOPED_TRACE(h);
    const std::string after = std::string("\x81\x05hello") + std::string(100, 'z');
    Fed fed = FeedInPieces(h + after, 4, BodyRules{.max_body_bytes = kLimit});
    EXPECT_EQ(fed.out, h + after);
    EXPECT_TRUE(fed.passing);
  }
}

TEST(RequestFramer, TheBudgetIsSharedAndGivenBackWhenTicketsGo) {
  BodyBudget budget(15);
  BodyRules rules{.max_body_bytes = kLimit, .budget = &budget};
  RequestFramer a(rules), b(rules);
  std::string out_a, out_b;
  a.Feed("POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234", out_a);
  auto ticket_a = a.NextTicket();
  EXPECT_EQ(budget.Used(), 10u);  // the whole length, while the body is still coming

  // A second body that the budget cannot take is refused as busy.
  b.Feed("POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n", out_b);
  EXPECT_EQ(b.NextTicket()->refusal, BodyRefusal::kBusy);
  EXPECT_TRUE(b.Dropping());
  EXPECT_EQ(budget.Used(), 10u);

  // Chunked bytes are taken as they come.
  RequestFramer c(rules);
  std::string out_c;
  c.Feed("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", out_c);
  EXPECT_EQ(budget.Used(), 13u);
  c.Feed("3\r\ndef\r\n", out_c);
  EXPECT_TRUE(c.Dropping());
  EXPECT_EQ(c.NextTicket()->refusal, BodyRefusal::kBusy);
  EXPECT_EQ(budget.Used(), 10u);  // the refused request's ticket is gone

  // The first body's bytes stay taken until it has come whole and the server dropped its ticket.
  a.Feed("56789", out_a);
  EXPECT_EQ(budget.Used(), 10u);
  ticket_a.reset();
  EXPECT_EQ(budget.Used(), 0u);
  RequestFramer d(rules);
  std::string out_d;
  d.Feed("POST /u HTTP/1.1\r\nContent-Length: 10\r\n\r\n", out_d);
  EXPECT_EQ(d.NextTicket()->refusal, BodyRefusal::kNone);
}


TEST(RequestFramer, AHeadTheCheckRefusesHoldsNothingAndPassesOnWithoutItsBody) {
  BodyBudget budget(100);
  std::vector<std::string> asked;  // "METHOD path origin fetch-site host"
  const HeadCheck check = [&asked](const HeadFacts& f) {
    asked.push_back(std::string(f.method) + " " + std::string(f.path) + " " +
                    std::string(f.origin.value_or("-")) + " " + std::string(f.fetch_site.value_or("-")) + " " +
                    std::string(f.host.value_or("-")));
    return f.origin == "https://evil.example" || f.fetch_site == "cross-site";
  };
  BodyRules rules{.max_body_bytes = kLimit, .budget = &budget, .refuses_head = &check};
  struct Case {
    const char* name;
    std::string input;
    std::string out;
    BodyRefusal refusal;
    std::string asked;  // none: not asked
  };
  const Case cases[] = {
      {"a page of another site: its head alone, nothing held, nothing after it",
       "POST /api/x%20y?q=1 HTTP/1.1\r\nHost: h:1 \r\nOrigin: https://evil.example\r\nOrigin: http://h:1\r\n"
       "Content-Length: 10\r\n\r\n0123456789GET / HTTP/1.1\r\n\r\n",
       "POST /api/x%20y?q=1 HTTP/1.1\r\nHost: h:1 \r\nOrigin: https://evil.example\r\nOrigin: http://h:1\r\n\r\n",
       BodyRefusal::kHeadRefused, "POST /api/x y https://evil.example - h:1"},
      {"refused before its size", "POST /u HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 999\r\n\r\n",
       "POST /u HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", BodyRefusal::kHeadRefused,
       "POST /u - cross-site -"},
      {"a chunked body", "POST /u HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "POST /u HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", BodyRefusal::kHeadRefused,
       "POST /u - cross-site -"},
      {"a head the check lets through", "POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", BodyRefusal::kNone, "POST /u - - -"},
      // Without a body there is nothing to keep from being read: the engine answers it as always.
      {"a request without a body is not asked", "GET /u HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n",
       "GET /u HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", BodyRefusal::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {c.input.size(), size_t{3}}) {
      asked.clear();
      RequestFramer framer(rules);
      std::string out;
      for (size_t i = 0; i < c.input.size(); i += piece) framer.Feed(std::string_view(c.input).substr(i, piece), out);
      auto ticket = framer.NextTicket();
      ASSERT_TRUE(ticket);
      EXPECT_EQ(ticket->refusal, c.refusal);
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(asked.empty() ? "" : asked[0], c.asked);
      EXPECT_EQ(framer.Dropping(), c.refusal != BodyRefusal::kNone);
      if (c.refusal != BodyRefusal::kNone) {
        EXPECT_EQ(budget.Used(), 0u);
      }
    }
  }
}

TEST(BodyBudget, LargeBodiesLeaveTheSmallOnesTheirShare) {
  // 100 bytes; bodies of at most 5 bytes are small, and 20 bytes are kept for them.
  BodyBudget budget(100, 5, 20);
  EXPECT_TRUE(budget.Take(40, 40));
  EXPECT_TRUE(budget.Take(40, 40));
  EXPECT_FALSE(budget.Take(1, 6)) << "a large body past the 80 bytes large ones may hold";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget.Take(5, 5)) << i;
  EXPECT_FALSE(budget.Take(1, 1)) << "the cap holds for small bodies too";
  budget.Give(20);
  // A chunked body counts as small until it passes the small size.
  EXPECT_TRUE(budget.Take(5, 5));
  EXPECT_FALSE(budget.Take(1, 6));
  EXPECT_EQ(budget.Used(), 85u);
  // The share is at most the cap, and a small body at most the share.
  BodyBudget tight(10, 50, 50);
  EXPECT_EQ(tight.SmallShare(), 10u);
  EXPECT_EQ(tight.SmallBody(), 10u);
}

}  // namespace
}  // namespace http
