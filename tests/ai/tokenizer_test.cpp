/*
 * Checks token counting, from the rough estimate up to exact byte pair encoding, and the cutting
 * of text to a token budget. Expected values come from hand-worked tables, from a tiny encoding
 * built in memory, and from installed rank tables held against recorded fixtures and a slow plain
 * encoder. Tests that need an installed table get it through REQUIRE_ENCODING, which skips them
 * when it is absent, so the others run without one. One test points the table folder at an empty
 * directory to force the rule-based fallback.
 */
#include "ai/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ai/tokenizer/bpe.h"
#include "support/capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/fileio.h"
#include "util/utf8.h"

namespace ai::tokenizer {
namespace {

namespace fs = std::filesystem;

std::string TestData(const std::string& name) { return (fs::path(QUILLORY_TESTDATA_DIR) / name).string(); }

// Points the tokenizer at another table folder while it lives.
class TableDirOverride : public testing_support::ScopedEnv {
 public:
  explicit TableDirOverride(const std::string& dir) : ScopedEnv("QUILLORY_TOKENIZER_DIR", dir) {}
};

// The encoding from the build's table folder, or a skip when the tables are not installed.
#define REQUIRE_ENCODING(var, name)                                                                       \
  auto var##_got = GetEncoding(name);                                                                     \
  if (!var##_got) GTEST_SKIP() << "rank table missing (run scripts/install-deps): " << var##_got.error().message; \
  const Encoding& var = **var##_got

TEST(EstimateTokens, Table) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // The rows fit a cost per run, rounded up: four letters or digits to a token, two kana or Hangul
  // to a token, and one token for each Han character. So "hello world" is two runs of five letters
  // at 2 each, and "こんにちは" is 5 / 2, rounded up to 3.
  const Case cases[] = {
      {"", 0},
      {"你好，世界", 4},
      {"hello world", 4},
      {"GPT-4o模型", 4},
      {"2024", 1},
      {"12345", 2},
      {"こんにちは", 3},
      {"abこ", 1},  // the kana takes the shared run to 3, past its own threshold of 2
      {"こab", 1},
      {"，。 ！", 0},  // separators only
      {"abcd", 1},
      {"abcde", 2},
      {"a", 1},
      {"7", 1},
      {"😀", 1},
      {"こん", 1},
      {"こんに", 2},
      {"ab中cd", 3},  // a Han character closes the open run and counts one
      {"々〇", 2},    // U+3005 and U+3007 are Han
      {"\xff", 1},     // a lone invalid byte reads as U+FFFD, a Common character
      {"한국어", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateTokens(c.text), c.want) << c.text;
}

TEST(ModelInfo, Lookup) {
  struct Case {
    const char* id;
    const char* model_id;
    const char* type;
    const char* encoding;
    int64_t context;
  };
  // An id matches a key found anywhere inside it, and the result then carries the key instead of
  // the id: "my-moonshot-v1-128k-beta" comes back as "moonshot-v1-128k". The generic rows echo the
  // id they were asked for.
  const Case cases[] = {
      {"gpt-4o", "gpt-4o", "openai", "o200k_base", 128000},
      {"gpt-4", "gpt-4", "openai", "cl100k_base", 8192},
      {"text-davinci-003", "text-davinci-003", "openai", "p50k_base", 4097},
      {"qwen-max-latest", "qwen-max", "chinese", "cl100k_base", 32768},
      {"my-moonshot-v1-128k-beta", "moonshot-v1-128k", "chinese", "cl100k_base", 128000},
      // an id holding several keys gets the most specific one
      {"gpt-4o-mini", "gpt-4o", "openai", "o200k_base", 128000},
      {"gpt-4-turbo-preview", "gpt-4-turbo", "openai", "cl100k_base", 128000},
      {"glm-4-flash", "glm-4-flash", "chinese", "cl100k_base", 128000},
      {"Qwen/Qwen2.5-7B-Instruct", "Qwen/Qwen2.5-7B-Instruct", "chinese", "cl100k_base", 32768},
      // keys compare with their letter case
      {"GPT-4", "GPT-4", "generic", "cl100k_base", 8192},
      {"llama3", "llama3", "generic", "cl100k_base", 8192},
      {"", "", "generic", "cl100k_base", 8192},
  };
  for (const auto& c : cases) {
    ModelInfo m = GetModelInfo(c.id);
    EXPECT_EQ(m.ModelID, c.model_id) << c.id;
    EXPECT_EQ(m.Type, c.type) << c.id;
    EXPECT_EQ(m.Encoding, c.encoding) << c.id;
    EXPECT_EQ(m.ContextSize, c.context) << c.id;
  }
  // The size is pinned, so adding or removing a model means changing this number as well.
  EXPECT_EQ(ModelTable().size(), 18u);
}

TEST(RuleBasedTokenizer, CountsAndCodePoints) {
  // The type picks the counting rule: generic counts code points, so "hello world" is 11, while
  // the chinese and openai types give the 4 that EstimateTokens gives for the same text.
  auto generic = NewRuleBasedTokenizer("generic");
  auto chinese = NewRuleBasedTokenizer("chinese");
  auto openai = NewRuleBasedTokenizer("openai");
  EXPECT_EQ(*generic->CountTokens("hello world"), 11);
  EXPECT_EQ(*generic->CountTokens("你好"), 2);
  EXPECT_EQ(*generic->CountTokens(""), 0);
  EXPECT_EQ(*chinese->CountTokens("hello world"), 4);
  EXPECT_EQ(*openai->CountTokens("hello world"), 4);

  // The ids are the code points themselves. The invalid byte has already become U+FFFD, so
  // decoding yields the three bytes of that character and not the original 0xFF: this tokenizer
  // does not round-trip broken UTF-8.
  auto ids = *generic->Encode("a你\xff😀");
  EXPECT_EQ(ids, (std::vector<int>{'a', 0x4F60, 0xFFFD, 0x1F600}));
  EXPECT_EQ(*generic->Decode(ids), "a你\xEF\xBF\xBD😀");
}

TEST(SimpleTruncateStrategy, Directions) {
  auto rule = NewRuleBasedTokenizer("generic");  // one token per code point
  struct Case {
    TruncateDirection direction;
    int budget;
    const char* want;
  };
  // The text is ten tokens long. Keeping both ends gives the head half the budget rounded down and
  // the tail the rest: a budget of 5 splits into 2 and 3, and a budget of 1 leaves nothing for the
  // head. A budget of 11 exceeds the text and must not make the two ends overlap.
  const Case cases[] = {
      {TruncateKeepTail, 3, "hij"},
      {TruncateKeepHead, 3, "abc"},
      {TruncateKeepBothEnds, 5, "abhij"},  // first 2, last 3
      {TruncateKeepBothEnds, 4, "abij"},
      {TruncateKeepBothEnds, 1, "j"},
      {7, 3, "abc"},  // an unknown direction keeps the head
      {-1, 3, "abc"},
      {TruncateKeepTail, 0, ""},
      {TruncateKeepHead, -5, ""},
      {TruncateKeepTail, 10, "abcdefghij"},
      {TruncateKeepBothEnds, 11, "abcdefghij"},
  };
  for (const auto& c : cases) {
    auto got = NewSimpleTruncateStrategy(c.direction)->Truncate("abcdefghij", *rule, c.budget);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want) << "direction " << c.direction << " budget " << c.budget;
  }
}

// Fails at a chosen step so that each error path of Truncate can be reached. When encoding is
// allowed to succeed it gives three ids, more than the budget of 2 used below, so Truncate has to
// cut and go on to Decode, which fails.
class FailingTokenizer : public Tokenizer {
 public:
  explicit FailingTokenizer(bool fail_encode) : fail_encode_(fail_encode) {}
  util::Result<int64_t> CountTokens(std::string_view) const override { return util::Fail("broken"); }
  util::Result<std::string> Decode(const std::vector<int>&) const override { return util::Fail("broken"); }
  util::Result<std::vector<int>> Encode(std::string_view) const override {
    if (fail_encode_) return util::Fail("broken");
    return std::vector<int>{1, 2, 3};
  }

 private:
  bool fail_encode_;
};

TEST(SimpleTruncateStrategy, WrapsTokenizerErrors) {
  auto keep = NewSimpleTruncateStrategy(TruncateKeepHead);
  auto enc = keep->Truncate("abc", FailingTokenizer(true), 2);
  ASSERT_FALSE(enc);
  // The prefix tells which step failed, and the tokenizer's own message follows it unchanged.
  EXPECT_EQ(enc.error().message, "编码文本失败: broken");
  auto dec = keep->Truncate("abc", FailingTokenizer(false), 2);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().message, "解码token失败: broken");
}

TEST(TruncateTextForModel, WithoutTablesTheRuleTokenizerCuts) {
  // The folder is declared before the override, so on leaving the test the environment variable is
  // restored first and the folder goes after it.
  testing_support::TempDir empty;
  TableDirOverride dir(empty.path());
  std::string letters(1000, 'x');  // estimates 250 tokens
  // The capture has to start before the call, because the fallback is announced on stderr while
  // the text is being cut.
  testing_support::StderrCapture log;
  // The strategy is a temporary that lives to the end of this full expression, long enough for the
  // call that takes it by reference.
  auto cut = TruncateTextForModel(letters, 200, "gpt-4", *NewSimpleTruncateStrategy(TruncateKeepHead));
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(*cut, std::string(200, 'x'));  // the estimate decides, the cut keeps 200 characters
  EXPECT_NE(log.Text().find("[Tokenizer] 为模型 gpt-4 使用规则tokenizer，类型: openai"), std::string::npos)
      << log.Text();

  // 800 letters at four to a token estimate to exactly 200. The budget is inclusive, so the text
  // stays whole although it has far more than 200 characters.
  auto within = TruncateTextForModel(std::string(800, 'x'), 200, "gpt-4", *NewSimpleTruncateStrategy(TruncateKeepHead));
  EXPECT_EQ(*within, std::string(800, 'x'));  // 200 estimated tokens: not over the budget

  // Asking for the encoding directly has no fallback: the error must name the table. CountTokens
  // below fails too, where truncation quietly went on with the rule-based tokenizer.
  auto bpe = NewBPETokenizer("cl100k_base");
  ASSERT_FALSE(bpe);
  EXPECT_NE(bpe.error().message.find("cl100k_base"), std::string::npos) << bpe.error().message;
  EXPECT_FALSE(CountTokens("gpt-4", "hello"));
}

// Here a budget of zero or less means no limit. That is the opposite of calling the strategy's own
// Truncate, where the same budgets give an empty text, so the check has to come before the
// strategy is used.
TEST(TruncateTextForModel, BudgetOfZeroOrLessKeepsTheText) {
  auto head = NewSimpleTruncateStrategy(TruncateKeepHead);
  EXPECT_EQ(*TruncateTextForModel("一二三四五", 0, "gpt-4", *head), "一二三四五");
  EXPECT_EQ(*TruncateTextForModel("一二三四五", -3, "llama3", *head), "一二三四五");
}

TEST(Encoding, RejectsBadTables) {
  struct Case {
    const char* why;
    std::string json;
  };
  // Each row breaks one thing. The last is well formed as a rank line but holds just two tokens,
  // and a table must cover every single byte, or some input would have no ids.
  const Case cases[] = {
      {"not JSON", "{"},
      {"no pattern", R"({"bpe_ranks": "! 0 YQ==", "special_tokens": {}})"},
      {"no ranks", R"({"pat_str": "\\w+", "special_tokens": {}})"},
      {"rank line without its mark", R"({"pat_str": "\\w+", "bpe_ranks": "0 YQ=="})"},
      {"bad base64", R"({"pat_str": "\\w+", "bpe_ranks": "! 0 Y*=="})"},
      {"missing single bytes", R"({"pat_str": "\\w+", "bpe_ranks": "! 0 YQ== Yg=="})"},
  };
  for (const auto& c : cases) {
    auto enc = Encoding::FromJSON("test", c.json);
    EXPECT_FALSE(enc) << c.why;
    if (!enc) {
      // rfind with position 0 is a prefix test: the error must start with the table's name,
      // whatever follows.
      EXPECT_EQ(enc.error().message.rfind("rank table test: ", 0), 0u) << enc.error().message;
    }
  }
  EXPECT_FALSE(NewBPETokenizer("r50k_base"));  // not offered
  EXPECT_FALSE(NewBPETokenizer("../cl100k_base"));
}

// Packs up to three bytes into a 24-bit word, padding with zero bits, and writes it as four groups
// of six. With n input bytes the first n + 1 groups carry data and the rest become "=". One byte
// 'a' (0x61) gives the groups 24 and 16, then two pads: "YQ==".
std::string Base64(const std::string& s) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    size_t n = std::min<size_t>(3, s.size() - i);
    uint32_t w = 0;
    for (size_t k = 0; k < 3; ++k) w = (w << 8) | (k < n ? static_cast<uint8_t>(s[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(w >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// A tiny table: all 256 bytes, then "bc" 256, "ab" 257, "abc" 258, "cd" 259, "aa" 260.
std::unique_ptr<Encoding> TinyEncoding() {
  // The line is a mark, the first rank and then the tokens in rank order, so a token's place sets
  // its id. Putting the single bytes first makes each byte's id its own value, which lets the
  // cases below write 'd' for the id of "d".
  std::string ranks = "! 0";
  for (int b = 0; b < 256; ++b) ranks += " " + Base64(std::string(1, static_cast<char>(b)));
  for (const char* t : {"bc", "ab", "abc", "cd", "aa"}) ranks += " " + Base64(t);
  // The pattern splits text into runs of non-space and runs of space, so no merge crosses a blank.
  // The special token's id, 300, lies beyond the last rank, 260.
  nlohmann::json doc = {{"pat_str", "\\S+|\\s+"}, {"special_tokens", {{"<|end|>", 300}}}, {"bpe_ranks", ranks}};
  auto enc = Encoding::FromJSON("tiny", doc.dump());
  EXPECT_TRUE(enc) << enc.error().message;
  // On failure the caller gets null and has to assert on it before use.
  return enc ? std::move(*enc) : nullptr;
}

TEST(Encoding, MergesTheLowestRankFirstAndTheLeftmostOfEqualOnes) {
  auto enc = TinyEncoding();
  ASSERT_TRUE(enc);
  std::vector<int> repeated_abcd, repeated_a;
  // Forty copies of "abcd" form one piece of 160 bytes. No token joins "d" to the next "a", so
  // each copy still merges to 258 and 'd' on its own.
  for (int i = 0; i < 40; ++i) repeated_abcd.insert(repeated_abcd.end(), {258, 'd'});
  // 101 letters merge from the left into 50 pairs, and the last letter is left over.
  repeated_a.assign(50, 260);
  repeated_a.push_back('a');
  struct Case {
    std::string text;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"abcd", {258, 'd'}},  // "bc" first, then "abc"; "ab" never gets its turn
      {"abc", {258}},
      {"aaaaa", {260, 260, 'a'}},  // equal ranks: the leftmost pair first
      {"abx ab", {257, 'x', ' ', 257}},
      {"bcbc", {256, 256}},
      {"", {}},
      // pieces longer than the short-piece limit take another path and must agree
      {[] { std::string t; for (int i = 0; i < 40; ++i) t += "abcd"; return t; }(), repeated_abcd},
      {std::string(101, 'a'), repeated_a},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enc->Encode(c.text), c.want) << c.text;
    // Count must agree with the number of ids from Encode, for short and long pieces alike.
    EXPECT_EQ(enc->Count(c.text), static_cast<int64_t>(c.want.size())) << c.text;
  }
  // Ids that name no token, here 9999 and -1, add nothing to the output and raise no error, while
  // the special id 300 gives its text.
  EXPECT_EQ(enc->Decode({257, 300, 9999, -1, 'z'}), "ab<|end|>z");
}

class BPEFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(BPEFixture, MatchesTheReferenceCountsAndIds) {
  // The macro skips by returning from the enclosing function, so it has to stand in the test body
  // itself and not in a helper.
  REQUIRE_ENCODING(enc, GetParam());
  auto text = util::ReadFile(TestData("bpe_mixed.txt"));
  auto expected_text = util::ReadFile(TestData("bpe_mixed_expected.json"));
  ASSERT_TRUE(text && expected_text);
  // Plain auto copies the element out of the parsed document. A reference would dangle, as the
  // document is a temporary that ends with this statement.
  const auto expected = nlohmann::json::parse(*expected_text)[GetParam()];

  std::vector<int> ids = enc.Encode(*text);
  EXPECT_EQ(ids, expected["ids"].get<std::vector<int>>());
  EXPECT_EQ(enc.Count(*text), expected["whole"].get<int64_t>());
  EXPECT_EQ(enc.Decode(ids), *text);

  std::vector<std::string> lines;
  size_t start = 0;
  // Splits at newlines without keeping them. A text that ends in a newline yields one last empty
  // line, and the recorded counts must have an entry for it: "a\nb\n" gives "a", "b" and "".
  while (true) {
    size_t nl = text->find('\n', start);
    lines.push_back(text->substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const auto& want_lines = expected["lines"];
  ASSERT_EQ(lines.size(), want_lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(enc.Count(lines[i]), want_lines[i].get<int64_t>()) << "line " << i + 1 << ": " << lines[i];
  }

  // The encoding's own name is passed in place of a model id, and must lead to that same encoding.
  auto model = CountTokens(GetParam(), *text);
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, expected["whole"].get<int64_t>());
}

INSTANTIATE_TEST_SUITE_P(Encodings, BPEFixture, ::testing::Values("cl100k_base", "o200k_base", "p50k_base"));

TEST(BPETokenizer, BytesOutsideUTF8SurviveARoundTrip) {
  REQUIRE_ENCODING(enc, "cl100k_base");
  // The literals are split after \xff because a hex escape would otherwise swallow the following
  // "b" as a digit. The last string passes its length, 8, since construction from a bare literal
  // would stop at the zero byte.
  const std::string texts[] = {"a\xff" "b", "\xe4\xbd", "中\x80文", std::string("nul\0byte", 8)};
  for (const auto& t : texts) {
    auto ids = enc.Encode(t);
    EXPECT_EQ(enc.Decode(ids), t);
    EXPECT_EQ(enc.Count(t), static_cast<int64_t>(ids.size()));
  }
  EXPECT_EQ(enc.Count("a\xff" "b"), 3);
}

TEST(BPETokenizer, SpecialTokenTextIsOrdinaryText) {
  REQUIRE_ENCODING(enc, "cl100k_base");
  auto ids = enc.Encode("<|endoftext|>");
  EXPECT_GT(ids.size(), 1u);
  // 100257 is the id of the special token, as the decode below shows. Encoding its text must yield
  // ordinary ids, so text that merely contains the marker cannot turn into the control token.
  for (int id : ids) EXPECT_LT(id, 100257);
  EXPECT_EQ(enc.Decode({100257}), "<|endoftext|>");
  EXPECT_EQ(enc.Decode({100256, -1, 1 << 30}), "");  // neither ordinary nor special
}

TEST(TruncateTextForModel, CutsOnTokenBoundaries) {
  REQUIRE_ENCODING(enc, "cl100k_base");
  auto text = *util::ReadFile(TestData("bpe_mixed.txt"));
  std::vector<int> ids = enc.Encode(text);
  ASSERT_GT(ids.size(), 100u);
  // Decodes the ids from b up to but not including e, which gives the exact text a cut on token
  // boundaries must leave.
  auto slice = [&](size_t b, size_t e) { return enc.Decode(std::vector<int>(ids.begin() + b, ids.begin() + e)); };
  size_t n = ids.size();

  EXPECT_EQ(*TruncateTextForModel(text, 100, "gpt-4", *NewSimpleTruncateStrategy(TruncateKeepHead)), slice(0, 100));
  EXPECT_EQ(*TruncateTextForModel(text, 100, "qwen-plus", *NewSimpleTruncateStrategy(TruncateKeepTail)),
            slice(n - 100, n));
  // 101 is odd on purpose: the head takes 50 tokens and the tail 51.
  EXPECT_EQ(*TruncateTextForModel(text, 101, "gpt-4", *NewSimpleTruncateStrategy(TruncateKeepBothEnds)),
            slice(0, 50) + slice(n - 51, n));
  // A budget equal to the token count is not exceeded, so the text must come back unchanged.
  EXPECT_EQ(*TruncateTextForModel(text, static_cast<int>(n), "gpt-4", *NewSimpleTruncateStrategy(0)), text);

  // A Han character that is two tokens can be cut in half; the bytes come back as they are.
  std::string han = "𪚥";
  std::vector<int> han_ids = enc.Encode(han);
  ASSERT_GT(han_ids.size(), 1u);
  // Keeps one token of a character that needs several, so the result is part of its UTF-8
  // sequence. The tokenizer here is given a pointer to the encoding.
  auto head = *NewSimpleTruncateStrategy(TruncateKeepHead)->Truncate(han, BPETokenizer(&enc), 1);
  EXPECT_EQ(head, enc.Decode({han_ids[0]}));
  EXPECT_LT(head.size(), han.size());
}

TEST(GetEncoding, ConcurrentFirstUsesShareOneTable) {
  REQUIRE_ENCODING(enc, "o200k_base");
  const std::string text = "并发计数 concurrent counting 😀 1234567";
  const int64_t want = enc.Count(text);
  std::vector<std::thread> threads;
  // Both vectors get their full size before the threads start, so each thread writes just its own
  // element, nothing reallocates, and no lock is needed. They are read after the joins.
  std::vector<const Encoding*> seen(8);
  std::vector<int64_t> counts(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Even threads ask for the encoding already obtained above, odd ones for a second encoding,
      // so four threads compete for each.
      auto e = GetEncoding(t % 2 ? "p50k_base" : "o200k_base");
      // A failed load leaves the null pointer in place, and the assertion after the joins reports
      // it; an assertion in the thread would return from the lambda alone, not from the test.
      if (!e) return;
      seen[t] = *e;
      for (int k = 0; k < 50; ++k) counts[t] = (*e)->Count(text);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    ASSERT_NE(seen[t], nullptr);
    // Equal addresses prove that the four threads asking for one name got the same table and not
    // copies. Threads 0 and 1 are the references for even and odd.
    EXPECT_EQ(seen[t], seen[t % 2]);
    if (t % 2 == 0) {
      EXPECT_EQ(counts[t], want);
    }
  }
}

}  // namespace
}  // namespace ai::tokenizer

namespace ai::tokenizer {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Long runs make single pieces of hundreds of kilobytes: the pre-split must not run out of
// stack and the merge must stay exact. Counts recorded with tiktoken 1.0.22.
TEST(BPETokenizer, LongRunsMatchTheReference) {
  struct Case {
    const char* what;
    std::string text;
    int64_t cl100k, o200k, p50k;
  };
  // The digits row can be worked by hand for the first two encodings: 200,000 digits in groups of
  // three make 66,666 groups and a rest of two, so 66,667 tokens.
  const Case cases[] = {
      {"spaces", std::string(200000, ' ') + "x", 1564, 1564, 12501},
      {"han", Repeat("林雨城夜风雪剑光影梦", 10000), 190000, 100000, 220000},
      {"letters", Repeat("ab", 100000), 100000, 50000, 100000},
      {"digits", Repeat("1234567890", 20000), 66667, 66667, 99999},
      {"newlines", Repeat("\n \n", 50000), 50001, 25002, 100001},
  };
  for (const char* name : {"cl100k_base", "o200k_base", "p50k_base"}) {
    // Inside this loop a missing table ends the whole test as skipped, so the encodings after it
    // are not tried.
    REQUIRE_ENCODING(enc, name);
    for (const auto& c : cases) {
      int64_t want = std::string(name) == "cl100k_base" ? c.cl100k
                     : std::string(name) == "o200k_base" ? c.o200k
                                                         : c.p50k;
      EXPECT_EQ(enc.Count(c.text), want) << name << " " << c.what;
    }
  }
}

}  // namespace
}  // namespace ai::tokenizer

#include "ai/tokenizer/presplit.h"

namespace ai::tokenizer {
namespace {

// The ids of the text by the plain rule, as slowly as it reads: the pattern's pieces by PCRE2,
// a piece that is a token as it is, else its bytes merged pair by pair, the lowest rank first
// and the leftmost of equal ones.
class NaiveEncoder {
 public:
  NaiveEncoder(const Encoding& enc, const std::string& pattern) : split_(*PreSplit::Compile(pattern, false)) {
    // Rebuilds the rank map through Decode alone, counting ids upward. An id without a token
    // decodes to nothing, so a short gap is stepped over, and more than 1000 empty ids in a row
    // mean the end.
    for (int id = 0;; ++id) {
      std::string bytes = enc.Decode({id});
      if (bytes.empty()) {
        if (++gap_ > 1000) break;  // past the last rank (the tables leave a few unused)
        continue;
      }
      gap_ = 0;
      rank_.emplace(bytes, id);  // the first rank of a key wins
    }
  }

  std::vector<int> Encode(const std::string& text) const {
    std::vector<int> ids;
    // The splitter hands over each piece as a byte range, from b up to but not including e.
    split_->Split(reinterpret_cast<const uint8_t*>(text.data()), text.size(), [&](size_t b, size_t e) {
      std::string piece = text.substr(b, e - b);
      if (auto it = rank_.find(piece); it != rank_.end()) {
        ids.push_back(it->second);
        return;
      }
      std::vector<std::string> parts;
      for (char c : piece) parts.emplace_back(1, c);
      while (true) {
        // The strict comparison below keeps the first pair found among equal ranks, which is the
        // leftmost one. Every round scans all pairs again, so this suits short texts only.
        int best = -1, best_rank = INT32_MAX;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
          auto it = rank_.find(parts[i] + parts[i + 1]);
          if (it != rank_.end() && it->second < best_rank) {
            best_rank = it->second;
            best = static_cast<int>(i);
          }
        }
        if (best < 0) break;
        // The right part is appended before it is erased; the other order would lose it.
        parts[best] += parts[best + 1];
        parts.erase(parts.begin() + best + 1);
      }
      // Each part is a single byte or a pair that was found in the map, so at() finds it as long
      // as the table holds all single bytes.
      for (const auto& part : parts) ids.push_back(rank_.at(part));
    });
    return ids;
  }

 private:
  std::unique_ptr<PreSplit> split_;
  std::unordered_map<std::string, int> rank_;
  int gap_ = 0;
};

// Chinese, Japanese and Korean text merges from whole characters where that is the same as
// merging from bytes; the ids must be those of the plain rule for every kind of character.
TEST(BPETokenizer, CharactersOfThreeBytesMatchThePlainRule) {
  // A small linear congruential generator with a fixed seed, so a failure repeats on the next run.
  // It uses the upper bits because the low bits of such a generator repeat after short periods.
  // The state runs on across the encodings, which therefore see different texts.
  struct Rng {
    uint64_t s;
    uint32_t Below(uint32_t n) {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<uint32_t>(s >> 33) % n;
    }
  } rng{5};
  auto utf8 = [](uint32_t cp) {
    std::string out;
    util::utf8::Append(out, cp);
    return out;
  };
  // Every character here takes three bytes, which is why an index into it is multiplied by 3
  // below.
  const std::string common = "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对";
  // Inclusive code point ranges, all between U+0800 and U+FFFF, where UTF-8 uses three bytes.
  const uint32_t ranges[][2] = {{0x4E00, 0x9FFF}, {0x3040, 0x30FF}, {0xAC00, 0xD7A3}, {0x0800, 0xD7FF},
                                {0xE000, 0xFFFD}, {0x10A0, 0x10FF}, {0x2000, 0x2BFF}, {0x3400, 0x4DBF}};
  for (const char* name : {"cl100k_base", "o200k_base", "p50k_base"}) {
    REQUIRE_ENCODING(enc, name);
    auto table = util::ReadFile((fs::path(TableDir()) / (std::string(name) + ".json")).string());
    ASSERT_TRUE(table);
    // The pattern is read from the table file, so both encoders split text by the same rule and a
    // difference points at merging.
    NaiveEncoder naive(enc, nlohmann::json::parse(*table)["pat_str"].get<std::string>());
    // Tokens of two or three whole characters (words), whose joins may come before the merges
    // inside a rare character next to them.
    std::vector<std::string> words;
    // The bound may run past the last rank, since ids without a token decode to an empty string
    // and fail the size test.
    for (int id = 0; id < 300000; ++id) {
      std::string w = enc.Decode({id});
      // A lead byte of the form 0xE. starts a three-byte character, so it is looked for at offsets
      // 0, 3 and 6. The size test comes first and keeps the indexing within the string.
      if ((w.size() == 6 || w.size() == 9) && (static_cast<uint8_t>(w[0]) & 0xF0) == 0xE0 &&
          (static_cast<uint8_t>(w[3]) & 0xF0) == 0xE0 && (w.size() == 6 || (static_cast<uint8_t>(w[6]) & 0xF0) == 0xE0)) {
        words.push_back(w);
      }
    }
    ASSERT_FALSE(words.empty()) << name;
    for (int t = 0; t < 6000; ++t) {
      std::string text;
      size_t n = 2 + rng.Below(16);
      const auto& r = ranges[rng.Below(std::size(ranges))];
      for (size_t i = 0; i < n; ++i) {
        // One part in four is a whole word, another quarter is a common character, since one in
        // three of the remaining three quarters is, and half are drawn from the range chosen for
        // this text.
        if (rng.Below(4) == 0) {
          text += words[rng.Below(static_cast<uint32_t>(words.size()))];
        } else if (rng.Below(3) == 0) {
          size_t k = rng.Below(static_cast<uint32_t>(common.size() / 3));
          text += common.substr(k * 3, 3);
        } else {
          uint32_t cp = r[0] + rng.Below(r[1] - r[0] + 1);
          text += utf8(cp >= 0xD800 && cp <= 0xDFFF ? 0x4E00 : cp);
        }
      }
      // One text in ten is doubled around a full-width comma, which gives longer input with a
      // repeat in it.
      if (rng.Below(10) == 0) text += "，" + text;
      ASSERT_EQ(enc.Encode(text), naive.Encode(text)) << name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace ai::tokenizer
