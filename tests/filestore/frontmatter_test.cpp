/*
 * Checks the reading, typed access, encoding and storing of records made of a "---" delimited YAML
 * block and a free text body. The early tests feed hand-written texts to the parser, the middle
 * ones read and set single fields, and the later ones compare the writer's output byte by byte and
 * parse it again. A round trip over generated texts adds libyaml's own event parser as a second,
 * independent reader. The last test goes through real files in a temporary folder. Expected values
 * are mostly written as JSON, and the tests share no state, so their order does not matter.
 */
#include "filestore/frontmatter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "filestore/yaml_codec.h"
#include "util/fileio.h"

namespace filestore {
namespace {

using util::json::Value;

Value Parse(const char* json) { return Value::parse(json); }

// ---------------------------------------------------------------------------
// Splitting a file text into front matter and body.

TEST(ParseMarkdownContent, SplitsOnlyAtTheExactMarkerLines) {
  struct Case {
    std::string name;
    std::string text;
    const char* fm;  // JSON
    std::string body;
  };
  // A carriage return makes the opening line differ from the marker, so the whole text is expected
  // back as body, with an empty map and no error.
  const std::string crlf = "---\r\ntitle: a\r\n---\r\nbody\r\n";
  const std::string bom = "\xEF\xBB\xBF---\ntitle: a\n---\nbody\n";
  // Text without a usable pair of marker lines is not an error: it comes back unchanged as body.
  // Two near twins mark the border. With nothing between the markers the text counts as plain
  // body, while one empty line between them makes a block that is cut off, leaving "after". The
  // closing marker must end in a line feed, and the first one found ends the block, so a later
  // "---" stays in the body.
  const std::vector<Case> cases = {
      {"plain record", "---\ntitle: a\nword_count: 3\n---\nbody\n", R"({"title":"a","word_count":3})", "body\n"},
      {"CR LF opening line", crlf, "{}", crlf},
      {"byte-order mark", bom, "{}", bom},
      {"blank first line", "\n---\ntitle: a\n---\nbody", "{}", "\n---\ntitle: a\n---\nbody"},
      {"nothing between the lines", "---\n---\n", "{}", "---\n---\n"},
      {"an empty line between", "---\n\n---\nafter", "{}", "after"},
      {"no line feed after closing", "---\ntitle: a\n---", "{}", "---\ntitle: a\n---"},
      {"no closing line", "---\ntitle: a\n", "{}", "---\ntitle: a\n"},
      {"body holds a marker line", "---\na: 1\n---\nx\n---\ny\n", R"({"a":1})", "x\n---\ny\n"},
      {"body kept untrimmed", "---\na: 1\n---\n\n  body  \n\n", R"({"a":1})", "\n  body  \n\n"},
      {"empty body", "---\na: 1\n---\n", R"({"a":1})", ""},
      {"only three bytes", "---", "{}", "---"},
      {"empty text", "", "{}", ""},
      {"comments only", "---\n# nothing here\n---\nb", "{}", "b"},
      {"top level null", "---\n~\n---\nb", "{}", "b"},
      {"empty flow map", "---\n{}\n---\nb", "{}", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMarkdownContent(c.text);
    // Stops before the result is dereferenced, since the lines below would otherwise read a value
    // that is not there.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->front_matter, Parse(c.fm));
    EXPECT_EQ(got->body, c.body);
  }
}

// Once both marker lines are found, bad YAML between them is an error and no longer falls back to
// treating the text as body.
TEST(ParseMarkdownContent, UnreadableBlocksFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"key given twice", "a: 1\nb: 2\na: 3"},
      {"key given twice in a nested map", "l:\n  - x: 1\n    x: 2"},
      {"list at the top", "- a\n- b"},
      {"text at the top", "just words"},
      {"unclosed flow list", "a: [1, 2"},
      {"mapping value in a plain scalar", "a: b: c"},
      {"bad indentation", "a:\n  - x\n - y"},
      {"unknown alias", "a: *nowhere"},
      {"invalid UTF-8", "a: \xff\xfe"},
  };
  for (const auto& [name, yaml] : cases) {
    SCOPED_TRACE(name);
    // The markers are added here so that each sample is surely taken as a block and the failure
    // comes from its YAML alone.
    auto got = ParseMarkdownContent("---\n" + yaml + "\n---\nbody\n");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with("failed to parse frontmatter: yaml: line ")) << got.error().message;
  }
  auto dup = ParseMarkdownContent("---\na: 1\nb: 2\na: 3\n---\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message,
            "failed to parse frontmatter: yaml: line 3: mapping key \"a\" already defined at line 1");
}

// Typing follows the spelling of an unquoted value. Quotes, block scalars and an explicit !!str
// tag all keep it text.
TEST(ParseMarkdownContent, PlainScalarsAreTypedQuotedOnesStayText) {
  struct Case {
    std::string yaml_value;
    const char* want;  // JSON of the value
  };
  // A leading zero does not mean octal: 012 is 12, while 0o17 is 1 * 8 + 7 = 15. Twenty nines
  // exceed the 64-bit integer range and become the float 1e20. Booleans are accepted as true, True
  // or FALSE but not as tRUE, and yes, off, dates, 1_000 and 12:30 remain text.
  const std::vector<Case> cases = {
      {"2024", "2024"},
      {"-12", "-12"},
      {"+7", "7"},
      {"012", "12"},
      {"0x1F", "31"},
      {"0o17", "15"},
      {"3.9", "3.9"},
      {"1e3", "1000.0"},
      {".5", "0.5"},
      {"99999999999999999999", "1e20"},
      {"true", "true"},
      {"True", "true"},
      {"FALSE", "false"},
      {"tRUE", R"("tRUE")"},
      {"yes", R"("yes")"},
      {"off", R"("off")"},
      {"~", "null"},
      {"null", "null"},
      {"", "null"},
      {R"("2024")", R"("2024")"},
      {"'true'", R"("true")"},
      {R"("")", R"("")"},
      {"2024-03-05T21:07:09+08:00", R"("2024-03-05T21:07:09+08:00")"},
      {"2024-03-05", R"("2024-03-05")"},
      {"1_000", R"("1_000")"},
      {"12:30", R"("12:30")"},
      {"!!str 12", R"("12")"},
      {"|\n  2024\n", R"("2024\n")"},
      {"|-\n  true", R"("true")"},
      {">-\n  a\n  b", R"("a b")"},
      {"[a, 1, \"b\"]", R"(["a",1,"b"])"},
      {"{x: 1}", R"({"x":1})"},
      {"中文 标题", R"("中文 标题")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml_value);
    // The value follows "v: " on the key's line, so the empty sample leaves a key without a value,
    // which reads as null. Block samples bring their own indented lines.
    auto got = ParseMarkdownContent("---\nv: " + c.yaml_value + "\n---\n");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->front_matter["v"], Parse(c.want));
  }
  // Infinity and NaN have no JSON spelling, so they cannot go into the table above. NaN also
  // differs from itself and needs isnan instead of a comparison.
  auto inf = ParseMarkdownContent("---\nv: -.inf\nn: .NaN\n---\n");
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(inf->front_matter["v"].is_number_float());
  EXPECT_LT(inf->front_matter["v"].get<double>(), -1e308);
  EXPECT_TRUE(std::isnan(inf->front_matter["n"].get<double>()));
}

// The alias is replaced by the anchored list itself, so "b" holds a full value and nothing in the
// result refers back to "a".
TEST(ParseMarkdownContent, AnchorsAndAliasesReadAsCopies) {
  auto got = ParseMarkdownContent("---\na: &x [1, 2]\nb: *x\n---\n");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->front_matter, Parse(R"({"a":[1,2],"b":[1,2]})"));
}

// A hand-typed block scalar at the end of the block keeps its line break.
TEST(ParseMarkdownContent, BlockScalarAtTheEndKeepsItsLineBreaks) {
  // The line feed just before the closing marker belongs to the scalar. If the splitter dropped it
  // from the YAML, "a" would come back without its break.
  auto clip = ParseMarkdownContent("---\ns: |\n  a\n---\n");
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(GetString(clip->front_matter, "s"), "a\n");
  // With "|+" all trailing breaks count: the one ending the "a" line and the two empty lines give
  // three line feeds.
  auto keep = ParseMarkdownContent("---\ns: |+\n  a\n\n\n---\n");
  ASSERT_TRUE(keep.has_value());
  EXPECT_EQ(GetString(keep->front_matter, "s"), "a\n\n\n");
}

// ---------------------------------------------------------------------------
// Typed reading and writing.

TEST(TypedAccess, ReadersGiveTheirEmptyValueForOtherKinds) {
  // One record holds a value of each kind, so every reader can be pointed both at its own kind and
  // at a wrong one.
  auto fm = ParseMarkdownContent(
      "---\n"
      "f: 3.9\nneg: -3.9\nqi: \"12\"\nn: 42\nbig: 1e30\n"
      "t: true\ns: text\nnum: 2024\n"
      "list: [a, 1, b, [c], {d: e}]\nsingle: a\n"
      "qp:\n  - quest_id: \"\"\n    progress: half\n  - quest_id: q2\n  - quest_id: \"\"\n    progress: \"\"\n"
      "  - quest_id: 1\n    progress: true\n  - plain\n  - quest_id: q3\n    progress: done\n"
      "---\n");
  ASSERT_TRUE(fm.has_value()) << fm.error().message;
  const FrontMatter& f = fm->front_matter;
  // Floats are cut toward zero, not rounded: 3.9 gives 3 and -3.9 gives -3.
  EXPECT_EQ(GetInt(f, "f"), 3);
  EXPECT_EQ(GetInt(f, "neg"), -3);
  // A quoted number is text and is not converted, so the integer reader gives 0.
  EXPECT_EQ(GetInt(f, "qi"), 0);
  EXPECT_EQ(GetInt(f, "n"), 42);
  // 1e30 is beyond the 64-bit range and is clamped to the largest value, which avoids an undefined
  // float to integer conversion.
  EXPECT_EQ(GetInt(f, "big"), INT64_MAX);
  EXPECT_EQ(GetInt(f, "missing"), 0);
  EXPECT_EQ(GetString(f, "num"), "");
  EXPECT_EQ(GetString(f, "s"), "text");
  EXPECT_TRUE(GetBool(f, "t"));
  EXPECT_FALSE(GetBool(f, "s"));
  EXPECT_TRUE(GetBoolWithDefault(f, "missing", true));
  // The default also stands in for a value of the wrong kind, not just for a missing key. A real
  // boolean wins over it, as the next line shows.
  EXPECT_TRUE(GetBoolWithDefault(f, "s", true));
  EXPECT_TRUE(GetBoolWithDefault(f, "t", false));
  // Items that are not text are skipped one by one: the number, the nested list and the map go,
  // "a" and "b" stay in order.
  EXPECT_EQ(GetStringSlice(f, "list"), (std::vector<std::string>{"a", "b"}));
  // A lone text is not wrapped into a list of one.
  EXPECT_TRUE(GetStringSlice(f, "single").empty());
  // Of the six entries three survive. An entry is dropped when both fields come out empty, which
  // also covers the one holding 1 and true, since neither is text. The plain word is no map and is
  // dropped too. One filled field is enough to keep an entry.
  EXPECT_EQ(GetQuestProgressSlice(f, "qp"),
            (std::vector<QuestProgress>{{"", "half"}, {"q2", ""}, {"q3", "done"}}));
  EXPECT_TRUE(GetQuestProgressSlice(f, "s").empty());
}

TEST(TypedAccess, TimesKeepOffsetAndFractionOnReadAndWriteWholeSeconds) {
  FrontMatter fm = Parse(R"({"t":"2024-03-05T21:07:09.5+08:00","d":"2024-03-05","z":"2024-03-05T13:07:09Z","n":5})");
  util::Time t = GetTime(fm, "t");
  // The fraction .5 is half a second, 500000000 nanoseconds. The offset +08:00 is kept as 8 * 3600
  // = 28800 seconds.
  EXPECT_EQ(t.Nanos(), 500000000);
  EXPECT_EQ(t.Offset(), 8 * 3600);
  // A date without a time of day does not parse as a time, and gives the zero time just like a
  // number or a missing key.
  EXPECT_TRUE(GetTime(fm, "d").IsZero());
  EXPECT_TRUE(GetTime(fm, "n").IsZero());
  EXPECT_TRUE(GetTime(fm, "missing").IsZero());
  EXPECT_EQ(GetTime(fm, "z").Offset(), 0);

  FrontMatter out = FrontMatter::object();
  SetTime(out, "t", t);
  // A zero time writes no key at all, so "zero" is absent from the expected map below.
  SetTime(out, "zero", util::Time{});
  SetTime(out, "z", GetTime(fm, "z"));
  // The half second is cut off on writing, while each time keeps its own offset: +08:00 stays as
  // it was and UTC is written as Z.
  EXPECT_EQ(out, Parse(R"({"t":"2024-03-05T21:07:09+08:00","z":"2024-03-05T13:07:09Z"})"));
  auto text = BuildMarkdown(out, "");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "---\nt: \"2024-03-05T21:07:09+08:00\"\nz: \"2024-03-05T13:07:09Z\"\n---\n");
}

// Empty text, 0 and empty lists are left out, but false is stored. The readers give the same empty
// values for a missing key, so nothing is lost by leaving these out.
TEST(TypedAccess, SettersLeaveOutEmptyValuesAndReadBackTheSame) {
  FrontMatter fm = FrontMatter::object();
  SetString(fm, "s", "");
  SetInt(fm, "zero", 0);
  SetInt(fm, "neg", -5);
  SetBool(fm, "f", false);
  SetStringSlice(fm, "empty", {});
  SetStringSlice(fm, "tags", {"a", "2024"});
  SetQuestProgressSlice(fm, "none", {});
  // An entry with an empty progress is still written with both keys, because its id is filled.
  SetQuestProgressSlice(fm, "qp", {{"q1", ""}});
  EXPECT_EQ(fm, Parse(R"({"f":false,"neg":-5,"qp":[{"progress":"","quest_id":"q1"}],"tags":["a","2024"]})"));

  auto text = BuildMarkdown(fm, "");
  ASSERT_TRUE(text.has_value());
  auto back = ParseMarkdownContent(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->front_matter, fm);
  EXPECT_EQ(GetString(back->front_matter, "s"), "");
  EXPECT_EQ(GetInt(back->front_matter, "zero"), 0);
  // The default is true here, so a false result can only come from the stored value.
  EXPECT_FALSE(GetBoolWithDefault(back->front_matter, "f", true));
  // "2024" is still text after the round trip because the writer quotes it. Unquoted it would read
  // as a number and the string list would skip it.
  EXPECT_EQ(GetStringSlice(back->front_matter, "tags"), (std::vector<std::string>{"a", "2024"}));
}

// ---------------------------------------------------------------------------
// Writing.

TEST(BuildMarkdown, GoldenChapterRecord) {
  // Keys are set in a mixed order on purpose: the output must be sorted by key, whatever the order
  // of the calls.
  FrontMatter fm = FrontMatter::object();
  SetString(fm, "id", "3f2a9c1e-7b4d-4e8f-9a6b-1c2d3e4f5a6b");
  SetString(fm, "title", "2024");
  SetString(fm, "volume_id", "v1");
  SetInt(fm, "word_count", 1234);
  // Zero is left out, so the expected text has no "order" line.
  SetInt(fm, "order", 0);
  SetBool(fm, "is_draft", false);
  SetStringSlice(fm, "tags", {"战斗", "yes", "-开篇"});
  SetTime(fm, "created_at", *util::Time::Parse("2024-03-05T21:07:09+08:00"));
  SetQuestProgressSlice(fm, "quest_progress", {{"q1", "过半"}, {"q2", ""}});
  SetString(fm, "summary", "第一行\n  第二行\n");
  SetString(fm, "note", " 前导空格");
  // Leading spaces in the first line force an explicit indentation of 2 into the header. Without
  // it a reader would take all four spaces of the first line as indentation. The "-" says that the
  // text has no final line feed.
  SetString(fm, "outline", "  缩进开头\n第二行");
  SetString(fm, "hook", "问：为什么？ 答: 因为");
  auto text = BuildMarkdown(fm, "正文第一段。\n\n正文第二段。");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The body gains one line feed at its end because it had none. The hook is quoted for the ASCII
  // colon followed by a space; the full-width colon needs no quoting.
  EXPECT_EQ(*text,
            "---\n"
            "created_at: \"2024-03-05T21:07:09+08:00\"\n"
            "hook: \"问：为什么？ 答: 因为\"\n"
            "id: 3f2a9c1e-7b4d-4e8f-9a6b-1c2d3e4f5a6b\n"
            "is_draft: false\n"
            "note: \" 前导空格\"\n"
            "outline: |2-\n"
            "    缩进开头\n"
            "  第二行\n"
            "quest_progress:\n"
            "  - progress: 过半\n"
            "    quest_id: q1\n"
            "  - progress: \"\"\n"
            "    quest_id: q2\n"
            "summary: |\n"
            "  第一行\n"
            "    第二行\n"
            "tags:\n"
            "  - 战斗\n"
            "  - \"yes\"\n"
            "  - \"-开篇\"\n"
            "title: \"2024\"\n"
            "volume_id: v1\n"
            "word_count: 1234\n"
            "---\n"
            "正文第一段。\n\n正文第二段。\n");
  auto back = ParseMarkdownContent(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->front_matter, fm);
  EXPECT_EQ(back->body, "正文第一段。\n\n正文第二段。\n");
}

TEST(BuildMarkdown, WritesEachTextInTheFormThatReadsBack) {
  struct Case {
    std::string value;
    std::string want;  // what follows "v:" up to the end of the block
  };
  // Three forms are in play. Plain is used when the text cannot be taken for anything else.
  // Several lines become a block, with "-", nothing or "+" for zero, one or more final line feeds.
  // Everything else is quoted: text that looks like a number, date or boolean, control characters,
  // spaces at either end, and multi-line text with a space before a break, a tab at a line start
  // or nothing but breaks. Words like yes and off are quoted although this parser reads them as
  // text, since YAML 1.1 readers see booleans.
  const std::vector<Case> cases = {
      {"plain words", " plain words\n"},
      {"中文标题 😀", " 中文标题 😀\n"},
      {"a#b c:d", " a#b c:d\n"},
      {"2024", " \"2024\"\n"},
      {"-3.5", " \"-3.5\"\n"},
      {"1e3", " \"1e3\"\n"},
      {"0x1F", " \"0x1F\"\n"},
      {"1_000", " \"1_000\"\n"},
      {"12:30:00", " \"12:30:00\"\n"},
      {".inf", " \".inf\"\n"},
      {"true", " \"true\"\n"},
      {"False", " \"False\"\n"},
      {"yes", " \"yes\"\n"},
      {"No", " \"No\"\n"},
      {"ON", " \"ON\"\n"},
      {"off", " \"off\"\n"},
      {"y", " \"y\"\n"},
      {"n", " \"n\"\n"},
      {"null", " \"null\"\n"},
      {"~", " \"~\"\n"},
      {"2024-03-05", " \"2024-03-05\"\n"},
      {"2024-03-05 21:07:09", " \"2024-03-05 21:07:09\"\n"},
      {"2024-03-05T21:07:09Z", " \"2024-03-05T21:07:09Z\"\n"},
      {" lead", " \" lead\"\n"},
      {"trail ", " \"trail \"\n"},
      {"-dash", " \"-dash\"\n"},
      {"#hash", " \"#hash\"\n"},
      {"a: b", " \"a: b\"\n"},
      {"a #b", " \"a #b\"\n"},
      {"ends:", " \"ends:\"\n"},
      {"...more", " \"...more\"\n"},
      {"say \"hi\" \\o/", " say \"hi\" \\o/\n"},
      {"\"hi\" she said", " \"\\\"hi\\\" she said\"\n"},
      {"tab\there", " \"tab\\there\"\n"},
      {"a\rb", " \"a\\rb\"\n"},
      {"x\u0085y", " \"x\\Ny\"\n"},
      {"x\u2028y\u2029", " \"x\\Ly\\P\"\n"},
      {"bell\a\x01", " \"bell\\a\\x01\"\n"},
      {"bom\uFEFF", " \"bom\\uFEFF\"\n"},
      {"a\nb", " |-\n  a\n  b\n"},
      {"a\nb\n", " |\n  a\n  b\n"},
      {"a\nb\n\n\n", " |+\n  a\n  b\n\n\n"},
      {"a\n\nb", " |-\n  a\n\n  b\n"},
      {"  indented\nnext", " |2-\n    indented\n  next\n"},
      {"\nafter break", " |2-\n\n  after break\n"},
      {"line\n---\nline", " |-\n  line\n  ---\n  line\n"},
      {"# not a comment\nx: y", " |-\n  # not a comment\n  x: y\n"},
      {"trailing \nspace", " \"trailing \\nspace\"\n"},
      {"a\n\tb", " \"a\\n\\tb\"\n"},
      {"a\r\nb", " \"a\\r\\nb\"\n"},
      {"\n\n", " \"\\n\\n\"\n"},
      {"x\n\u2028", " \"x\\n\\L\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FrontMatter fm = FrontMatter::object();
    fm["v"] = c.value;
    auto text = BuildMarkdown(fm, "");
    ASSERT_TRUE(text.has_value());
    // Comparing the whole output also proves that a "---" line inside a value is indented and
    // cannot pass for the closing marker.
    EXPECT_EQ(*text, "---\nv:" + c.want + "---\n");
    auto back = ParseMarkdownContent(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(GetString(back->front_matter, "v"), c.value);
  }
}

TEST(BuildMarkdown, LayoutOfKindsAndNesting) {
  FrontMatter fm = Parse(R"({
    "b": true, "i": -42, "r": 2.5, "w": 3.0, "nul": null,
    "el": [], "em": {},
    "m": {"z": 1, "a": ["x"]},
    "l": [["a", "b"], [], {"k": "v"}, "s\nt"],
    "qm": [{"y": "2", "b": {"c": 1}}],
    "2024": "quoted key"
  })");
  auto text = BuildMarkdown(fm, "");
  ASSERT_TRUE(text.has_value());
  // Children are indented by two, and the first key or item of a nested container shares its
  // parent's dash. Empty containers use the short forms [] and {}, because a bare key would read
  // as null. Keys follow the same quoting rules as values, hence "2024" and "y".
  EXPECT_EQ(*text,
            "---\n"
            "\"2024\": quoted key\n"
            "b: true\n"
            "el: []\n"
            "em: {}\n"
            "i: -42\n"
            "l:\n"
            "  - - a\n"
            "    - b\n"
            "  - []\n"
            "  - k: v\n"
            "  - |-\n"
            "    s\n"
            "    t\n"
            "m:\n"
            "  a:\n"
            "    - x\n"
            "  z: 1\n"
            "nul: null\n"
            "qm:\n"
            "  - b:\n"
            "      c: 1\n"
            "    \"y\": \"2\"\n"
            "r: 2.5\n"
            "w: 3.0\n"
            "---\n");
  auto back = ParseMarkdownContent(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->front_matter, fm);
  // Checks the kind separately: written as 3 instead of 3.0, the value would come back as an
  // integer.
  EXPECT_TRUE(back->front_matter["w"].is_number_float());
}

TEST(BuildMarkdown, BodyAndEmptyFrontMatter) {
  // An empty map is written as {} between the markers. With nothing there, the parser would not
  // see a block and would return the markers as part of the body.
  auto t1 = BuildMarkdown(FrontMatter::object(), "abc");
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(*t1, "---\n{}\n---\nabc\n");
  auto back = ParseMarkdownContent(*t1);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->front_matter, FrontMatter::object());
  EXPECT_EQ(back->body, "abc\n");

  // An empty body stays empty; the closing line feed is added only to a body that has text and
  // lacks one.
  auto t2 = BuildMarkdown(Parse(R"({"a":"b"})"), "");
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(*t2, "---\na: b\n---\n");
  EXPECT_EQ(ParseMarkdownContent(*t2)->body, "");

  // A body that already ends in a line feed is written as it is, with both breaks kept.
  auto t3 = BuildMarkdown(Parse(R"({"a":"b"})"), "ends\n\n");
  EXPECT_EQ(*t3, "---\na: b\n---\nends\n\n");
}

TEST(BuildMarkdown, InvalidUTF8IsWrittenAsReplacementCharacter) {
  FrontMatter fm = FrontMatter::object();
  // The literal is split because a hex escape takes all hex digits that follow it, and "cd" would
  // be read as part of \xff.
  fm["t"] = std::string("ab\xff" "cd");
  // The byte C3 announces a two-byte character, but a line feed follows. Only the broken byte is
  // replaced, and the line feed survives.
  fm["m"] = std::string("x\xc3\ny\n");
  fm[std::string("k\xfe")] = "v";
  auto text = BuildMarkdown(fm, "");
  ASSERT_TRUE(text.has_value());
  auto back = ParseMarkdownContent(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(GetString(back->front_matter, "t"), "ab\uFFFDcd");
  EXPECT_EQ(GetString(back->front_matter, "m"), "x\uFFFD\ny\n");
  EXPECT_EQ(GetString(back->front_matter, "k\uFFFD"), "v");
}

TEST(BuildMarkdown, UnwritableFrontMatterFails) {
  // Front matter must be a map at its top level, so a list is refused.
  auto notmap = BuildMarkdown(Value::array({1, 2}), "");
  ASSERT_FALSE(notmap.has_value());
  EXPECT_TRUE(notmap.error().message.starts_with("failed to encode frontmatter: ")) << notmap.error().message;

  FrontMatter fm = FrontMatter::object();
  // YAML limits a key written in the short "key: value" form to 1024 characters, and this one has
  // 2000.
  fm[std::string(2000, 'k')] = "v";
  auto longkey = BuildMarkdown(fm, "");
  ASSERT_FALSE(longkey.has_value());
  EXPECT_TRUE(longkey.error().message.starts_with("failed to encode frontmatter: ")) << longkey.error().message;
}

// ---------------------------------------------------------------------------
// Round trip of generated texts.

// The scalars of a YAML text in document order, as libyaml's bare event parser reports them.
std::vector<std::string> LibyamlScalars(const std::string& yaml, std::string* error) {
  // The error text is written only on failure, so the caller passes in an empty string and tests
  // it afterwards.
  std::vector<std::string> out;
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  // The parser reads straight from this buffer without copying it, so the text must stay unchanged
  // until the parser is deleted.
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&p, &ev)) {
      *error = p.problem ? p.problem : "parse error";
      break;
    }
    // Remembered before the event is deleted, because deleting clears its type along with its
    // data.
    bool end = ev.type == YAML_STREAM_END_EVENT;
    if (ev.type == YAML_SCALAR_EVENT) {
      // The stored length is used because a scalar may contain zero bytes.
      out.emplace_back(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
    }
    yaml_event_delete(&ev);
    if (end) break;
  }
  yaml_parser_delete(&p);
  return out;
}

// Joins random pieces that are awkward in YAML into short texts. The fixed seed makes a failing
// round repeatable with the same standard library.
class TextGenerator {
 public:
  explicit TextGenerator(uint32_t seed) : rng_(seed) {}
  std::string Next() {
    // Each piece is valid UTF-8 and not empty, so joined texts are too. That matters because
    // broken bytes would be replaced on writing and could not read back identical.
    static const std::vector<std::string> kPieces = {
        "---", "\n---\n", ": ", " #", "-", "- ", " ", "  ", "\t", "\r", "\r\n", "😀", "\u2028", "\u0085",
        "\n", "\n\n", "\n  ", "a", "word", "中文", "标题：", "#", "'", "\"", "\\", "2024", "true", "yes", "|",
        ">", ":", "{", "[", "...", "~", "null", "&x", "*x", "!", "%", "@", "`", "\u00a0", "\u3000", "0x1F",
        "2024-03-05T21:07:09+08:00", "\uFEFF", "\x7f", "\x01",
    };
    std::uniform_int_distribution<int> len(1, 8);
    // Both ends of the distribution are included, hence the minus one.
    std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
    std::string s;
    int n = len(rng_);
    // With at most 8 pieces of up to 25 bytes, a text has at most 200 bytes and stays well below
    // the key length that the encoder refuses.
    for (int i = 0; i < n; ++i) s += kPieces[pick(rng_)];
    return s;
  }

 private:
  std::mt19937 rng_;
};

TEST(RoundTrip, GeneratedTextsReadBackIdentical) {
  TextGenerator gen(20240305);
  for (int round = 0; round < 5000; ++round) {
    std::string a = gen.Next(), b = gen.Next(), c = gen.Next();
    FrontMatter fm = FrontMatter::object();
    fm["title"] = a;
    // The same text appears as title and as list item, so it is written at different indentation
    // depths.
    fm["tags"] = Value::array({b, c, a});
    fm["quest_progress"] = Value::array({Value{{"progress", c}, {"quest_id", b}}});
    // No mix of pieces spells one of the three fixed keys, so this always adds a fourth entry and
    // overwrites none.
    fm[b] = c;  // generated keys too
    SCOPED_TRACE(util::json::Dump(fm));

    auto yaml = EncodeFrontMatter(fm);
    ASSERT_TRUE(yaml.has_value()) << yaml.error().message;
    auto text = BuildMarkdown(fm, a);
    ASSERT_TRUE(text.has_value());
    // Goes through the encoded block line by line. A line that is exactly "---" would make the
    // parser end the block there and push the rest into the body.
    for (size_t pos = 0; pos < yaml->size();) {
      size_t nl = yaml->find('\n', pos);
      ASSERT_NE(yaml->substr(pos, nl - pos), "---") << *yaml;
      pos = nl + 1;
    }

    auto back = ParseMarkdownContent(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << *text;
    ASSERT_EQ(back->front_matter, fm) << *text;
    // Same rule as the writer: a missing final line feed is added, an existing one is kept.
    std::string body = a.empty() || a.back() == '\n' ? a : a + "\n";
    ASSERT_EQ(back->body, body);

    // libyaml alone reads the same scalars from the block, in sorted-key order.
    std::string error;
    // A second reader catches mistakes that the encoder and this project's parser might share and
    // so hide from the comparison above.
    std::vector<std::string> scalars = LibyamlScalars(*yaml, &error);
    ASSERT_EQ(error, "") << *yaml;
    std::vector<std::string> want;
    // Builds the expected list as the key first, then its value, because the event parser reports
    // keys and values alike as scalars.
    for (auto it = fm.begin(); it != fm.end(); ++it) {
      want.push_back(it.key());
      if (it->is_string()) {
        want.push_back(it->get<std::string>());
      } else if (it.key() == "tags") {
        for (const auto& t : *it) want.push_back(t.get<std::string>());
      } else {
        // What remains is quest_progress. Its inner keys are sorted too, so progress comes before
        // quest_id.
        want.insert(want.end(), {"progress", c, "quest_id", b});
      }
    }
    ASSERT_EQ(scalars, want) << *yaml;
  }
}

// ---------------------------------------------------------------------------
// Files and folders.

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "fmtest-XXXXXX").string();
    // The returned pointer leads into the local string, and the assignment copies the path before
    // that string is gone.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The form with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Files, WriteReadAndHelpers) {
  TempDir dir;
  std::string folder = dir.path() + "/novels/n1";
  EXPECT_FALSE(FileExists(folder));
  ASSERT_TRUE(EnsureDir(folder).has_value());
  // A folder that already exists counts as success, so callers need not check first.
  ASSERT_TRUE(EnsureDir(folder).has_value());
  EXPECT_TRUE(FileExists(folder));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string file = folder + "/chapter.md";
  FrontMatter fm = Parse(R"({"title":"第一章","word_count":3})");
  ASSERT_TRUE(WriteMarkdownFile(file, fm, "abc").has_value());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Reads the raw bytes, so the check does not lean on the parser that is tested next.
  EXPECT_EQ(*util::ReadFile(file), "---\ntitle: 第一章\nword_count: 3\n---\nabc\n");
  auto back = ParseMarkdownFile(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->front_matter, fm);
  EXPECT_EQ(back->body, "abc\n");

  auto missing = ParseMarkdownFile(folder + "/none.md");
  ASSERT_FALSE(missing.has_value());
  // A missing file can be told apart from a file that does not parse.
  EXPECT_TRUE(missing.error().IsNotExist());

  // Writing does not create parent folders; EnsureDir has to be called first.
  auto nofolder = WriteMarkdownFile(dir.path() + "/absent/x.md", fm, "");
  ASSERT_FALSE(nofolder.has_value());
  EXPECT_TRUE(nofolder.error().IsNotExist());

  // A front matter that cannot be written leaves the old file as it was.
  FrontMatter bad = FrontMatter::object();
  bad[std::string(2000, 'k')] = "v";
  ASSERT_FALSE(WriteMarkdownFile(file, bad, "new").has_value());
  EXPECT_EQ(*util::ReadFile(file), "---\ntitle: 第一章\nword_count: 3\n---\nabc\n");

  std::string id = GenerateID();
  // The usual UUID text form has 32 hex digits and 4 hyphens, like the id in the golden record.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, GenerateID());
}

}  // namespace
}  // namespace filestore
