// Taking the provider's key out of what a provider sends back: every form it may be written in,
// wherever the pieces of an answer break.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ai/transport/provider_transport.h"

namespace {

TEST(KeyScrubberTest, EveryFormOfTheKeyGoesWhereverThePiecesBreak) {
  const std::string key = "sk-a/b-c";
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "bad key sk-a/b-c here", "bad key **** here"},
      {"twice, back to back", "sk-a/b-csk-a/b-c", "********"},
      {"JSON \\u escapes, either case", R"(key "sk\u002da\/b\u002Dc")", R"(key "****")"},
      {"JSON \\u for a letter", R"(\u0073k-a/b-c)", "****"},
      {"HTML references", "sk&#45;a&#x2F;b&#X2d;c and sk&#0045;a&sol;b-c", "**** and ****"},
      {"percent-encoded", "key=sk%2Da%2fb-c&x=1", "key=****&x=1"},
      {"a near miss stays", "sk-a/b-d sk-a/b", "sk-a/b-d sk-a/b"},
      {"a broken escape stays", R"(sk\u002xa/b-c)", R"(sk\u002xa/b-c)"},
      {"a lone backslash at the end stays", "sk-a/b\\", "sk-a/b\\"},
      {"an escape of the wrong character stays", R"(sk\u002ea/b-c)", R"(sk\u002ea/b-c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ai::ScrubKey(c.in, key), c.out);
    // The same text in pieces cut at every place: the same result.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      ai::KeyScrubber s(key);
      std::string got = s.Feed(std::string_view(c.in).substr(0, cut));
      got += s.Feed(std::string_view(c.in).substr(cut));
      got += s.Finish();
      EXPECT_EQ(got, c.out) << "cut at " << cut;
    }
    // And byte by byte.
    ai::KeyScrubber s(key);
    std::string got;
    for (char ch : c.in) got += s.Feed(std::string_view(&ch, 1));
    got += s.Finish();
    EXPECT_EQ(got, c.out);
  }
  // Pieces that end in a line end hold nothing back: a stream's events go on at once.
  ai::KeyScrubber s(key);
  EXPECT_EQ(s.Feed("data: {\"content\":\"sk\"}\n\n"), "data: {\"content\":\"sk\"}\n\n");
  // A key that two readings fit at every step (backslashes in a run of them) is tried in a
  // bounded number of ways, not in every combination of them.
  const std::string slashes(200, '\\');
  EXPECT_EQ(ai::ScrubKey(slashes, std::string(64, '\\') + "x"), slashes);
  EXPECT_EQ(ai::ScrubKey(slashes + "x", std::string(64, '\\') + "x"), "****");  // escaped once and twice
  // A key shorter than four bytes would match ordinary text: it is left alone.
  EXPECT_EQ(ai::ScrubKey("abc abc", "abc"), "abc abc");
  EXPECT_EQ(ai::ScrubKey("text", ""), "text");
}

}  // namespace
