/*
 * Fixes, with literal input and output, how the bytes of an imported book become text, where that
 * text is cut into chapters and what title a piece gets. The stages are tested apart: decodeBytes
 * makes UTF-8, splitByChapter cuts, importPieces and importPieceViews apply the split mode, and
 * pieceTitle names a piece by its first line or by its number. Several cases record surprising
 * results on purpose, such as prose taken for a title, so a change in them is a change in
 * behaviour. The tests share no state.
 */
#include <gtest/gtest.h>

#include "api/import_decode.h"
#include "util/utf8.h"

namespace api {
namespace {

using Pieces = std::vector<std::string>;

// Every line comes back with a line feed, even a last one that had none, and CR LF becomes a
// single line feed. Empty text gives no piece at all, but a blank line before the first title is a
// piece of its own, which matters to whoever numbers the pieces.
TEST(ImportSplit, CutsBeforeEveryTitleLine) {
  struct Case {
    std::string name;
    std::string text;
    Pieces want;
  };
  // In the English case "Chapter 1" and "chapter 2" start pieces but "CHAPTER 3" does not, so
  // three headings and the intro make three pieces, and the capital heading stays inside the
  // second chapter.
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"no title line", "甲\n乙", {"甲\n乙\n"}},
      {"starts with a title", "第一章 开始\n正文\n第二章\n更多\n", {"第一章 开始\n正文\n", "第二章\n更多\n"}},
      {"preface before the first title", "序言\n第1章\n正文", {"序言\n", "第1章\n正文\n"}},
      {"blank first line", "\n第一章\n正文", {"\n", "第一章\n正文\n"}},
      {"CR LF endings", "第一章\r\n正文\r\n第二章\r\n尾", {"第一章\n正文\n", "第二章\n尾\n"}},
      {"last line without line feed", "第一章\n最后", {"第一章\n最后\n"}},
      {"prose line that mentions a chapter", "开头\n第二次见面，他翻到那一章\n后文",
       {"开头\n", "第二次见面，他翻到那一章\n后文\n"}},
      {"English titles", "Intro\nChapter 1\nx\nchapter 2\ny\nCHAPTER 3\nz",
       {"Intro\n", "Chapter 1\nx\n", "chapter 2\ny\nCHAPTER 3\nz\n"}},
      {"indented title", "a\n　 第三章 \nb", {"a\n", "　 第三章 \nb\n"}},
      {"only line feeds", "\n\n", {"\n\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitByChapter(c.text), c.want);
  }
}

// The middle line has 204,800 bytes, more than a line buffer of common size would hold; it must
// neither be cut nor end the reading.
TEST(ImportSplit, ReadsVeryLongLinesWhole) {
  std::string long_line(200 * 1024, 'x');
  Pieces got = splitByChapter("第一章\n" + long_line + "\n第二章\nend");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "第一章\n" + long_line + "\n");
  EXPECT_EQ(got[1], "第二章\nend\n");
}

// The mode must be exactly "chapter", in lower case. Any other value tried here gives one piece
// with the text untouched, without the final line feed that cutting adds, and empty text then
// gives one empty piece instead of none.
TEST(ImportSplit, SplitModeChapterOnly) {
  const std::string text = "第一章\na\n第二章\nb";
  EXPECT_EQ(importPieces(text, "chapter").size(), 2u);
  for (const char* mode : {"", "whole", "Chapter", "chapters"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(importPieces(text, mode), Pieces{text});
  }
  EXPECT_EQ(importPieces("", "none"), Pieces{""});
}

// The import reads the pieces in place; trimmed, as the import takes them, they are those of
// importPieces, with CR LF endings or without.
TEST(ImportSplit, PiecesInPlaceAreTheCutPieces) {
  // Some of the texts have a lone CR, which is no CR LF ending: for them, too, nothing may be
  // copied.
  const std::vector<std::string> texts = {
      "", "\n\n", "甲\n乙", "第一章 开始\n正文\n第二章\n更多\n", "序言\n第1章\n正文", "\n第一章\n正文",
      "第一章\r\n正文\r\n第二章\r\n尾", "第一章\r正文\n第二章\r", "第一章\n  \n第二章\n", "Intro\nChapter 1\nx\nchapter 2",
      "　 第三章 \nb\n第四章\n\n",
  };
  for (const auto& text : texts) {
    for (const char* mode : {"chapter", "whole"}) {
      SCOPED_TRACE(testing::Message() << mode << ": " << text);
      std::vector<std::string> made;
      // The views may point into `made` when line endings had to be rewritten, so it is declared
      // first and has to outlive them.
      std::vector<std::string_view> views = importPieceViews(text, mode, made);
      Pieces want = importPieces(text, mode);
      ASSERT_EQ(views.size(), want.size());
      for (size_t i = 0; i < views.size(); ++i) {
        // The untrimmed texts can differ: a view of "甲\n乙" cannot show the line feed that
        // importPieces puts behind the last line.
        EXPECT_EQ(util::utf8::TrimSpace(views[i]), util::utf8::TrimSpace(want[i]));
      }
      // Without CR LF endings nothing is copied: the views are of the text itself.
      if (text.find("\r\n") == std::string::npos) {
        EXPECT_TRUE(made.empty());
        // An empty view may point anywhere; any other must lie wholly within the text.
        for (auto v : views) EXPECT_TRUE(v.empty() || (v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size()));
      }
    }
  }
}

// A line counts, after leading white space, when it starts with 第 and has 章 later on, with nothing
// needed between them, or when it starts with "Chapter" or "chapter". That is a plain prefix, so
// "Chapters" passes as well.
TEST(ImportSplit, TitleLines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"第一章", true},         {"  第十章 风起  ", true}, {"第一卷", false},    {"第章", true},
      {"序章", false},          {"Chapter", true},        {"chapter 9", true}, {"CHAPTER 9", false},
      {" Chapter One", true},   {"Chapters", true},       {"", false},         {"第二次，那一章", true},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(isChapterTitle(line), want);
  }
}

TEST(ImportSplit, PieceTitles) {
  struct Case {
    std::string piece;
    std::string want;
    bool from_line;
  };
  // 章 takes 3 bytes in UTF-8, so these are 48 and 51 bytes long. The limit counts bytes and not
  // characters: 49 are still a title, while 50 give way to the default made from the number.
  std::string h16, h17;
  for (int i = 0; i < 16; ++i) h16 += "章";
  h17 = h16 + "章";
  const std::vector<Case> cases = {
      {"第一章 开始\n正文", "第一章 开始", true},
      {"  标题  \n正文", "标题", true},
      {h16 + "\n正文", h16, true},            // 48 bytes
      {h17 + "\n正文", "第7章", false},        // 51 bytes
      {std::string(49, 'a'), std::string(49, 'a'), true},
      {std::string(50, 'a'), "第7章", false},
      {"\xEF\xBB\xBF第一章\n正文", "\xEF\xBB\xBF第一章", true},  // the mark is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    // Starts as the opposite of what is expected, so that a call which never sets the flag fails.
    bool from_line = !c.from_line;
    EXPECT_EQ(pieceTitle(c.piece, 7, &from_line), c.want);
    EXPECT_EQ(from_line, c.from_line);
  }
}

// Valid UTF-8 comes back byte for byte, its byte-order mark included; GBK is tried for what is not
// valid UTF-8.
TEST(ImportDecode, UTF8AsItIsGBKDecodedAndTheRestReplaced) {
  const std::string bom_text = "\xEF\xBB\xBF第一章\n你好";
  EXPECT_EQ(decodeBytes(bom_text), bom_text);
  // "第一章 中文" in GBK.
  EXPECT_EQ(decodeBytes("\xB5\xDA\xD2\xBB\xD5\xC2 \xD6\xD0\xCE\xC4"), "第一章 中文");
  struct Case {
    std::string bytes;
    std::string want;
  };
  // One bad byte costs one U+FFFD and reading goes on behind it: after 0xFF the pair CE C4 is
  // still read as 文. In the last case the line feed survives, so a broken character does not join
  // two lines.
  const std::vector<Case> cases = {
      {"\xD6\xD0\xFF\xCE\xC4", "中\uFFFD文"},   // 0xFF starts no GBK character
      {"ab\xD6", "ab\uFFFD"},                     // a lead byte cut off at the end
      {"\xD6\xD0\xD6\x0A", "中\uFFFD\n"},       // a lead byte followed by a line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string got = decodeBytes(c.bytes);
    EXPECT_TRUE(util::utf8::Valid(got));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace api
