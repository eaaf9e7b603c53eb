// Taking the provider's key out of what a provider sends back: every form it may be written in,
// wherever the pieces of an answer break.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ai/transport/provider_transport.h"
#include "util/json.h"

namespace {

// `in` scrubbed whole, and in two pieces cut at every place: `out` each time.
void ExpectScrubbedWhereverCut(const std::string& key, const std::string& in, const std::string& out) {
  EXPECT_EQ(ai::ScrubKey(in, key), out);
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    ai::KeyScrubber s(key);
    std::string got = s.Feed(std::string_view(in).substr(0, cut));
    got += s.Feed(std::string_view(in).substr(cut));
    got += s.Finish();
    EXPECT_EQ(got, out) << "cut at " << cut;
  }
}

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
    ExpectScrubbedWhereverCut(key, c.in, c.out);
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

// The forms of the key in what is quoted as it came (error bodies, pages, headers).
TEST(KeyFormsTest, EveryFormOfTheKeyInAQuotedBody) {
  const std::string key = "sk-a/b-c9";
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"escaped twice", R"({"detail":"{\"k\":\"sk\\u002da\\/b\\u002dc9\"}"})",
       R"({"detail":"{\"k\":\"****\"}"})"},
      {"a reference without its ;", "key sk&#45a&#x2F;b&#45c9 end", "key **** end"},
      {"cut by tags", "<p>sk-a<b>/b</b>-c<span class=\"k\">9</span></p>", "<p>****</span></p>"},
      {"an escaped backslash before an escaped key", R"({"m":"C:\\\u0073k-a\/b-c9"})", R"({"m":"C:\\****"})"},
      {"an escaped backslash before the key", R"({"m":"C:\\sk-a/b-c9"})", R"({"m":"C:\\****"})"},
      {"a tag before the key stays", "<b>sk-a/b-c9", "<b>****"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectScrubbedWhereverCut(key, c.in, c.out);
  }
  // A key beyond ASCII written as \u escapes, as references or percent-encoded.
  const std::string accented = "clé-ünï-8888";
  for (const std::string& form :
       {std::string(R"(cl\u00e9-\u00fcn\u00ef-8888)"), std::string("cl&#233;-&#xfc;n&#239;-8888"),
        std::string("cl%C3%A9-%C3%BCn%C3%AF-8888")}) {
    EXPECT_EQ(ai::ScrubKey("k=" + form + ";", accented), "k=****;") << form;
  }
  // The quoted JSON stays JSON.
  const std::string body = R"({"m":"C:\\\u0073k-a\/b-c9 and \\\\sk-a\/b-c9"})";
  auto v = util::json::Parse(ai::ScrubKey(body, key));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["m"], "C:\\**** and \\\\****");
}

}  // namespace
