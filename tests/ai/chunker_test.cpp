// The chunker's sizes, its paragraph and sentence rules, and the worked examples.
#include "ai/vectorstore/chunker.h"

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace {

using ai::vectorstore::Chunker;

// n characters without a sentence mark.
std::string Chars(size_t n, const std::string& ch = "字") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += ch;
  return s;
}
// One sentence of n characters, the last being a full stop.
std::string Sentence(size_t n) { return Chars(n - 1) + "。"; }

std::vector<size_t> Lengths(const std::vector<std::string>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(util::utf8::Count(c));
  return out;
}

TEST(ChunkerTest, SizesOfTheChunks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> want;
  };
  const std::string four_sentences = Sentence(100) + Sentence(100) + Sentence(100) + Sentence(100);
  const Case cases[] = {
      {"empty", "", {}},
      {"white space only", " \n\t\n　", {}},
      {"99 characters", Chars(99), {}},
      {"99 characters padded with spaces", "  \n" + Chars(99) + "\n \n", {}},
      {"exactly 100", Chars(100), {100}},
      {"latin letters count like Chinese ones", Chars(100, "a"), {100}},
      // 200 and 120 join (321); 50 does not fit and is merged into the chunk at the end.
      {"200, 120, 50", Chars(200) + "\n\n" + Chars(120) + "\n\n" + Chars(50), {372}},
      // 80 cannot take 400 and is short: sentences are packed, 282 is closed, 201 closes at the end.
      {"80 then four sentences of 100", Chars(80) + "\n\n" + four_sentences, {282, 201}},
      {"one paragraph of 5000", Chars(5000), {5000}},
      // A long paragraph opens a passage whole; the next one does not fit and 400 >= 100 is closed.
      {"400 then 120", Chars(400) + "\n\n" + Chars(120), {400, 120}},
      // The short passage is closed, 700 is cut into 250, 250 and an open 200 closed at the end.
      {"short passage before a sentence of 700", Chars(30) + "\n\n" + Chars(700), {30, 250, 250, 200}},
      // The same with a tail under 100: merged into the last piece after a line feed.
      {"short passage before a sentence of 560", Chars(30) + "\n\n" + Chars(560), {30, 250, 250 + 1 + 60}},
  };
  Chunker chunker;
  for (const auto& c : cases) {
    EXPECT_EQ(Lengths(chunker.Split(c.text)), c.want) << c.name;
  }
}

TEST(ChunkerTest, ParagraphsAndSentencesKeepTheirSeparators) {
  Chunker chunker;
  // Lines of one paragraph are trimmed and stay separated by single line feeds (with the
  // carriage return gone); blank lines separate paragraphs.
  EXPECT_EQ(chunker.splitByParagraph("  一行 \r\n\t二行\n\n \n三行\n"),
            (std::vector<std::string>{"一行\n二行", "三行"}));
  const std::string a = Chars(60), b = Chars(60);
  auto chunks = chunker.Split(" " + a + "\r\n" + b + " \n\n" + Chars(10));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], a + "\n" + b + "\n" + Chars(10));

  // Sentences packed into a passage are joined by a space.
  const std::string s1 = Sentence(50), s2 = Sentence(50);
  chunks = chunker.Split(Chars(20) + "\n\n" + s1 + s2 + Chars(300));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], Chars(20) + " " + s1 + " " + s2);
  EXPECT_EQ(chunks[1], Chars(300));
}

TEST(ChunkerTest, SentenceMarks) {
  Chunker chunker;
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Wow!!!", {"Wow!!", "!"}},
      {"真的吗？！好。", {"真的吗？！", "好。"}},
      {"他说：“走。”然后", {"他说：“走。", "”然后"}},
      {"pi is 3.14 ok", {"pi is 3.", "14 ok"}},
      {"a. b", {"a.", " b"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunker.splitBySentence(c.text), c.want) << c.text;

  // A third mark in a row is a sentence of its own, joined to the open passage by a space.
  const std::string first = Chars(40) + "？！";
  auto chunks = chunker.Split(Chars(30) + "\n\n" + first + "！" + Chars(400));
  ASSERT_GE(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].substr(0, Chars(30).size() + 1 + first.size() + 4), Chars(30) + " " + first + " ！");
}

TEST(ChunkerTest, LongSentencePieces) {
  Chunker chunker;
  EXPECT_EQ(Lengths(chunker.splitLongSentence(Chars(700))), (std::vector<size_t>{250, 250, 200}));
  EXPECT_EQ(Lengths(chunker.splitLongSentence(Chars(500))), (std::vector<size_t>{250, 250}));
  EXPECT_EQ(Lengths(chunker.splitLongSentence(Chars(1))), (std::vector<size_t>{1}));
}

}  // namespace
