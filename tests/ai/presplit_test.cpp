/*
 * Compiles each encoding's pattern twice, once for the hand-written scanner and once for PCRE2,
 * and requires both to cut the same text into the same pieces. The fixture builds these pairs from
 * the rank tables, and its tests pass generated strings and real files to one comparison that
 * stops at the first difference. Texts come from fixed seeds or fixed loops, so a reported case
 * can be reproduced. A last test needs no tables and covers patterns that the scanner does not
 * handle.
 */
#include "ai/tokenizer/presplit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ai/tokenizer/bpe.h"
#include "util/fileio.h"
#include "util/utf8.h"

namespace ai::tokenizer {
namespace {

namespace fs = std::filesystem;

using Pieces = std::vector<std::pair<size_t, size_t>>;

// Collects the pieces as half-open byte ranges, not character counts, in the order the splitter
// reports them.
Pieces SplitAll(const PreSplit& split, const std::string& text) {
  Pieces out;
  split.Split(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
              [&](size_t b, size_t e) { out.emplace_back(b, e); });
  return out;
}

std::string Utf8(uint32_t cp) {
  std::string out;
  util::utf8::Append(out, cp);
  return out;
}

// A linear congruential generator whose state wraps modulo 2^64. The shift keeps the upper 31
// bits, because the low bits of such a state repeat after short periods.
struct Rng {
  uint64_t s;
  uint32_t Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
  // n must not be zero. The result lies in 0 to n - 1.
  size_t Below(size_t n) { return Next() % n; }
};

// The patterns of the rank tables in the build's table folder.
std::vector<std::pair<std::string, std::string>> TablePatterns() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : {"cl100k_base", "o200k_base", "p50k_base"}) {
    auto text = util::ReadFile((fs::path(TableDir()) / (std::string(name) + ".json")).string());
    if (!text) continue;
    // With exceptions off, malformed JSON gives a discarded value, which is not an object, so the
    // table is left out just like a missing file.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_object() && doc.contains("pat_str")) out.emplace_back(name, doc["pat_str"].get<std::string>());
  }
  return out;
}

// Splits each text with the scanner and with PCRE2 and reports the first piece they differ in.
class ScannerAgainstRegex : public ::testing::Test {
 protected:
  void SetUp() override {
    patterns_ = TablePatterns();
    // Skipping here also keeps the test body from running, so a machine without the tables reports
    // a skip and not an empty success.
    if (patterns_.size() < 3) GTEST_SKIP() << "rank tables missing (run scripts/install-deps)";
    for (const auto& [name, pattern] : patterns_) {
      auto scanned = PreSplit::Compile(pattern);
      auto regex = PreSplit::Compile(pattern, false);
      ASSERT_TRUE(scanned && regex) << name;
      // Without this check a changed pattern would fall back to the regex, and the comparison
      // would test PCRE2 against itself.
      ASSERT_TRUE((*scanned)->Scanned()) << name << ": the table's pattern is not the one the scanner knows";
      ASSERT_FALSE((*regex)->Scanned());
      splits_.push_back({name, std::move(*scanned), std::move(*regex)});
    }
  }

  // True when every encoding cuts the text alike; says where not.
  bool Agree(const std::string& text, const std::string& what) {
    for (const auto& s : splits_) {
      Pieces want = SplitAll(*s.regex, text);
      Pieces got = SplitAll(*s.scanned, text);
      if (got == want) continue;
      // k becomes the index of the first differing piece. If one list is a prefix of the other, k
      // is the shorter length and the shorter side shows as (none).
      size_t k = 0;
      while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
      auto show = [&](const Pieces& p) {
        if (k >= p.size()) return std::string("(none)");
        return "[" + std::to_string(p[k].first) + "," + std::to_string(p[k].second) + ") \"" +
               text.substr(p[k].first, p[k].second - p[k].first) + "\"";
      };
      // When the regex has no piece k, the excerpt is taken from the end of the text. It starts up
      // to 20 bytes before the difference and is at most 60 bytes long.
      size_t from = k < want.size() ? want[k].first : text.size();
      ADD_FAILURE() << s.name << " " << what << ": piece " << k << " scanner " << show(got) << " regex "
                    << show(want) << " near \"" << text.substr(from > 20 ? from - 20 : 0, 60) << "\"";
      return false;
    }
    return true;
  }

  struct Split {
    std::string name;
    std::unique_ptr<PreSplit> scanned, regex;
  };
  std::vector<std::pair<std::string, std::string>> patterns_;
  std::vector<Split> splits_;
};

// The cases the patterns single out, each between neighbours of every kind.
TEST_F(ScannerAgainstRegex, EdgeCasesOfThePatterns) {
  // U+017F folds to s when case is ignored, so it stands here alone and after an apostrophe.
  // U+200B is among the spaces although Unicode does not count it as white space.
  const std::vector<std::string> atoms = {
      "a", "Z", "xyZ", "ABc", "don't", "DON'T", "'s", "'S", "'t", "'re", "'RE", "'Ve", "'m", "'ll", "'lL", "'d",
      "'\u017F", "\u017F", "'x", "'", "''", "1", "12", "123", "1234567", "\uFF11\uFF12", "\u216B", "\u00BD", "\u00B2",
      " ", "  ", "   ", "\t", "\r", "\n", "\r\n", "\n\n", " \n", "\n ", "\v", "\f", "\u00A0", "\u0085", "\u2028",
      "\u3000", "\u180E", "\u200B", ".", "...", ",", "!?", "/", "//", "./", "-", "(", ")", "\"", "#", "$", "`", "@",
      "中", "中文", "，", "。", "「", "」", "、", "こんにちは", "カタカナ", "한국어", "Привет", "ПРИВЕТ", "Ωμέγα", "ΑΒΓ",
      "مرحبا", "नमस्ते", "ไทย", "e\u0301", "\u0301", "\u0301\u0301", "A\u0301", "\u01C5", "\u01C5a", "\u02B0",
      "\u3005", "\u1E9E", "\u00DF", "😀", "👍🏽", "👨‍👩‍👧", "❤️", "🇨🇳", "\u2160", "\u00AA", "\uFE0F", "\uFEFF", "\u20AC",
  };
  Rng rng{7};
  for (int t = 0; t < 40000; ++t) {
    std::string text;
    // Every tenth case joins up to 60 atoms and the others up to 8, so short texts dominate.
    size_t n = 1 + rng.Below(t % 10 == 0 ? 60 : 8);
    for (size_t i = 0; i < n; ++i) text += atoms[rng.Below(atoms.size())];
    if (!Agree(text, "case " + std::to_string(t))) return;
  }
  for (const auto& a : atoms) {
    // Random picks may miss a neighbour, so all ordered pairs are tried too. In a + b + a the atom
    // b has a on both sides.
    for (const auto& b : atoms) {
      if (!Agree(a + b, "pair") || !Agree(a + b + a, "triple")) return;
    }
  }
}

// Every code point, next to letters of both cases, digits, spaces and marks, so that each
// one's classes are compared with PCRE2's.
TEST_F(ScannerAgainstRegex, EveryCodePoint) {
  const std::string contexts[] = {"a", "A", " ", "1", "\u0301", "'", "\n", "中"};
  std::string text;
  for (uint32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string c = Utf8(cp);
    text += c;
    // Each code point is written twice, with one context between and one after. For U+0041 (65),
    // 65 % 8 picks "A" and (8 + 3) % 8 picks "1", giving "AAA1".
    text += contexts[cp % 8];
    text += c;
    text += contexts[(cp / 8 + 3) % 8];
    if (text.size() > (1 << 20)) {
      if (!Agree(text, "before U+" + std::to_string(cp))) return;
      text.clear();
    }
  }
  Agree(text, "the last code points");
}

// Random code points of the whole range and of the scripts in use, and real texts.
TEST_F(ScannerAgainstRegex, RandomAndRealTexts) {
  Rng rng{11};
  const uint32_t ranges[][2] = {{0x20, 0x7E},     {0x0, 0x7F},      {0xA0, 0x24F},   {0x370, 0x3FF},
                                {0x400, 0x4FF},   {0x590, 0x6FF},   {0x900, 0x97F},  {0xE00, 0xE7F},
                                {0x1100, 0x11FF}, {0x2000, 0x2BFF}, {0x3000, 0x30FF}, {0x4E00, 0x9FFF},
                                {0xAC00, 0xD7A3}, {0xFE00, 0xFFFD}, {0x1F300, 0x1FAFF}, {0x0, 0x10FFFF}};
  for (int t = 0; t < 3000; ++t) {
    std::string text;
    size_t n = 1 + rng.Below(200);
    const auto& r1 = ranges[rng.Below(std::size(ranges))];
    const auto& r2 = ranges[rng.Below(std::size(ranges))];
    for (size_t i = 0; i < n; ++i) {
      // Choosing between two ranges for each character puts script changes at random places within
      // one text.
      const auto& r = rng.Below(2) ? r1 : r2;
      // Both ends of a range count, so 0x20 to 0x7E offers 95 values.
      uint32_t cp = r[0] + static_cast<uint32_t>(rng.Below(r[1] - r[0] + 1));
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = ' ';
      text += Utf8(cp);
    }
    if (!Agree(text, "random " + std::to_string(t))) return;
  }
  for (const char* file : {"bench/texts/poetry.txt", "bench/texts/mail.txt", "bench/texts/manual.md",
                           "tests/ai/testdata/bpe_mixed.txt"}) {
    auto text = util::ReadFile((fs::path(QUILLORY_SOURCE_DIR) / file).string());
    ASSERT_TRUE(text) << file;
    Agree(*text, file);
  }
  // Long runs of one kind, where the scanner's backtracking over a run shows.
  std::string upper_then_han;
  // Gives six Han characters, each followed by 499 capitals.
  for (int i = 0; i < 3000; ++i) upper_then_han += i % 500 == 0 ? "中" : "A";
  for (const std::string& text : {std::string(100000, ' ') + "x", std::string(5000, '\n') + " \t",
                                  upper_then_han, upper_then_han + "b's"}) {
    Agree(text, "a long run");
  }
}

TEST(PreSplit, OtherPatternsGoThroughTheRegex) {
  auto split = PreSplit::Compile(R"(\S+|\s+)");
  ASSERT_TRUE(split);
  EXPECT_FALSE((*split)->Scanned());
  // The letters fill bytes 0 to 2, the two spaces 2 to 4 and the last letter 4 to 5.
  EXPECT_EQ(SplitAll(**split, "ab  c"), (Pieces{{0, 2}, {2, 4}, {4, 5}}));
  auto bad = PreSplit::Compile("(");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves PCRE2's
  // own wording open.
  EXPECT_EQ(bad.error().message.rfind("bad pattern: ", 0), 0u) << bad.error().message;
}

}  // namespace
}  // namespace ai::tokenizer
