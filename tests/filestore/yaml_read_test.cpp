// The front-matter reader's quick path for the writer's own layout against the
// general libyaml reader: on every text it takes, it must give the same value.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "filestore/frontmatter.h"
#include "filestore/yaml_codec.h"
#include "util/json.h"

namespace filestore::yaml {
namespace {

using util::json::Value;

// Equal kind by kind: an integer never equals a real, NaN equals NaN, -0.0 is not 0.0.
bool Same(const Value& a, const Value& b) {
  // The JSON library keeps signed and unsigned integers as separate types, and its own == would
  // call 1 and 1.0 equal, so the types are compared before any value.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      // NaN differs from itself under ==, so it is settled first; signbit then tells 0.0 from
      // -0.0, which == treats as equal.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Value::value_t::array:
      // The size check comes first because the loop indexes both arrays by the length of a.
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!Same(a[i], b[i])) return false;
      return true;
    case Value::value_t::object: {
      // Keys in an object are unique, so equal sizes plus every key of a found in b mean the key
      // sets match; no second pass over b is needed.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !Same(*it, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Writes a line feed as a visible \n followed by a real break, so a failing YAML text keeps its
// line shape in the test log. Backslashes are not escaped, so the result is for reading and cannot
// be turned back.
std::string Show(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// Every draw comes from one seeded engine, so a failing round can be repeated with the same
// standard library. Adding, removing or reordering a draw changes all the texts that follow it.
class Pieces {
 public:
  explicit Pieces(uint32_t seed) : rng_(seed) {}

  std::string Text() {
    static const std::vector<std::string> kPieces = {
        "a", "word", "中文", "标题：", " ", "  ", "\t", "\n", "\n\n", "\n  ", "---", "...", ": ", " #", "#", "-",
        "- ", "-5", "'", "\"", "\\", "|", ">", ":", "[", "]", "{}", "~", "null", "true", "yes", "2024", "0x1F",
        ".inf", ".nan", "1e3", "2024-03-05T21:07:09+08:00", "😀", "\u00a0", "\u3000", "\u2028", "\u0085",
        "\uFEFF", "\x7f", "\x01", "\r", "&x", "*x", "!", "%", "@", "`", ",",
    };
    // Zero pieces is a valid draw, so empty strings occur as values too.
    std::uniform_int_distribution<int> len(0, 7);
    std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
    std::string s;
    for (int i = len(rng_); i > 0; --i) s += kPieces[pick(rng_)];
    return s;
  }

  // A record under plain keys, with the kinds the store writes and a few it may.
  Value Record() {
    Value fm = Value::object();
    fm["id"] = "3f2a9c1e-7b4d-4e8f-9a6b-1c2d3e4f5a6b";
    fm["title"] = Text();
    fm["summary"] = Text() + "\n" + Text();
    fm["word_count"] = static_cast<int64_t>(Uniform(-5, 100000));
    // One draw in four is NaN. The others are sevenths, mostly without a finite decimal form, yet
    // 14 / 7.0 gives a whole-valued real, where the two readers must still agree on the kind.
    fm["ratio"] = Uniform(0, 3) == 0 ? std::nan("") : Uniform(-1000, 1000) / 7.0;
    fm["done"] = Uniform(0, 1) == 1;
    fm["nothing"] = nullptr;
    fm["tags"] = Value::array({Text(), Text(), Text() + "\n"});
    // A braced list of pairs that each start with a string becomes an object, so this is an array
    // of two maps; the second one's progress always ends in blank lines.
    fm["quest_progress"] = Value::array({Value{{"progress", Text()}, {"quest_id", Text()}},
                                         Value{{"progress", Text() + "\n\n"}, {"quest_id", "q2"}}});
    fm["nested"] = Value{{"inner", Value{{"deep", Text()}, {"list", Value::array({Text()})}}}, {"count", 1}};
    fm["empty_list"] = Value::array();
    fm["empty_map"] = Value::object();
    fm["lists"] = Value::array({Text(), Value::object(), Value::array(), Value{{"k", Text()}}});
    fm["snake-case_2"] = Text();
    return fm;
  }

  // The text with one random change: a piece put in, a stretch taken out, or a line doubled.
  std::string Mutate(std::string s) {
    // Without this return, size() - 1 would wrap round to the largest size_t and the positions
    // drawn would lie outside the text.
    if (s.empty()) return Text();
    std::uniform_int_distribution<size_t> at(0, s.size() - 1);
    switch (Uniform(0, 3)) {
      case 0:
        s.insert(at(rng_), Text());
        break;
      case 1: {
        size_t from = at(rng_);
        // Positions count bytes, so the cut may split a multi-byte character and leave invalid
        // UTF-8. erase stops at the end of the text if fewer bytes remain.
        s.erase(from, static_cast<size_t>(Uniform(1, 6)));
        break;
      }
      case 2: {
        // Finds the start of the line around the drawn position. In "a: 1\nb: 2\n" a draw of 7
        // finds the line feed at 4, so from is 5, to is 9, and the five bytes "b: 2\n" are
        // inserted again, which makes a duplicate key.
        size_t from = s.rfind('\n', at(rng_));
        from = from == std::string::npos ? 0 : from + 1;
        size_t to = s.find('\n', from);
        // A last line without a line feed is left alone, and so is the text when the draw hits its
        // final line feed, since from then equals the size.
        if (to != std::string::npos) s.insert(from, s.substr(from, to + 1 - from));
        break;
      }
      default: {
        size_t from = at(rng_);
        s.insert(from, std::string(static_cast<size_t>(Uniform(1, 3)), ' '));
        break;
      }
    }
    return s;
  }

  // Both ends are included, so Uniform(0, 3) has four outcomes.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(ReadWriterLayout, TakesEveryRecordTheWriterProduces) {
  Pieces gen(7);
  for (int round = 0; round < 3000; ++round) {
    Value fm = gen.Record();
    auto yaml = WriteMapping(fm);
    ASSERT_TRUE(yaml.has_value()) << yaml.error().message;
    auto quick = ReadWriterLayout(*yaml);
    // Declining is a failure here, unlike in the tests below: the writer's own output has to be
    // taken.
    ASSERT_TRUE(quick.has_value()) << Show(*yaml);
    auto general = ReadMappingGeneral(*yaml);
    ASSERT_TRUE(general.has_value()) << general.error().message;
    ASSERT_TRUE(Same(*quick, *general)) << Show(*yaml) << "\nquick:   " << quick->dump()
                                        << "\ngeneral: " << general->dump();
  }
}

TEST(ReadWriterLayout, ChangedTextsReadAsTheGeneralReaderReadsThem) {
  Pieces gen(20240305);
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    auto yaml = WriteMapping(gen.Record());
    ASSERT_TRUE(yaml.has_value());
    std::string text = gen.Mutate(*yaml);
    // About half the texts get a second change, which may land on top of the first.
    if (gen.Uniform(0, 1)) text = gen.Mutate(text);
    auto quick = ReadWriterLayout(text);
    // Declining a changed text is allowed; the checks below bind the quick path just for what it
    // takes.
    if (!quick) continue;
    ++taken;
    auto general = ReadMappingGeneral(text);
    ASSERT_TRUE(general.has_value()) << Show(text) << "\n" << general.error().message;
    ASSERT_TRUE(Same(*quick, *general)) << Show(text) << "\nquick:   " << quick->dump()
                                        << "\ngeneral: " << general->dump();
  }
  // Without this floor the test would pass even if the quick path declined all 20000 texts.
  EXPECT_GT(taken, 2000);  // the changes leave many texts in the writer's layout
}

// Blanks at the ends of plain values: the general reader strips trailing tabs and spaces, so the
// quick path must read the same text or leave it to the general one.
TEST(ReadWriterLayout, TrailingBlanksReadAsTheGeneralReaderReadsThem) {
  const std::vector<std::string> cases = {
      "a: b\t\n", "a: b \t\n", "a: b\t \n", "a: 1\t\n", "a: true\t\n", "l:\n  - x\t\n",
      "l:\n  - k: v\t\n    j: w\n", "a: \"q\"\t\n", "a: |\n  x\t\n", "a:\t\n  b: 1\n", "a: b\t# c\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(Show(text));
    auto general = ReadMappingGeneral(text);
    auto quick = ReadWriterLayout(text);
    if (!quick) continue;
    // Checked after the quick path has taken the text, so a case that both readers refuse does not
    // fail.
    ASSERT_TRUE(general.has_value()) << general.error().message;
    EXPECT_TRUE(Same(*quick, *general)) << quick->dump() << " vs " << general->dump();
  }
}

// Hand-made texts near the edges of the layout: ReadMapping answers exactly as the
// general reader does, value or error.
TEST(ReadMapping, AnswersAsTheGeneralReader) {
  // Duplicate keys, shifted indents, escapes, block scalar headers, anchors and comments each get
  // a few cases. The byte order mark is a literal of its own because the "a" after it would
  // otherwise be read as another digit of the \xBF escape.
  const std::vector<std::string> cases = {
      "a: 1\nb: 2\na: 3\n",
      "l:\n  - x: 1\n    x: 2\n",
      "m:\n  k: 1\n  k: 2\n",
      "- a\n- b\n",
      "just words\n",
      "a: b: c\n",
      "a:\n  - x\n - y\n",
      "a:\n  - x\n   - y\n",
      "a: 1\n b: 2\n",
      "a: word\n  more\n",
      "l:\n  - word\n    more\n",
      "l:\n  - k: word\n      more\n",
      "a:  two spaces\n",
      "a: trailing \n",
      "a: -5\nb: -x\nc: --x\nd: ---x\n",
      "a: -\n",
      "a: a:b\nb: http://x.y/z\nc: a#b\n",
      "a: a #b\n",
      "a: ends:\n",
      "a:\nb: 1\n",
      "a: []\nb: {}\nc: [ ]\n",
      "a: \"x\\ty\\u00e9\\x41\\N\\L\\P\\0\\e\"\n",
      "a: \"x\\/y\"\n",
      "a: \"\\ud800\"\n",
      "a: \"\\U00110000\"\n",
      "a: \"\\U0001F600\"\n",
      "a: \"open\n  more\"\n",
      "a: \"x\" y\n",
      "a: \"x\"  \n",
      "a: |\n  line\n\n  after\n\n\nb: 1\n",
      "a: |-\n  line\n\n\nb: 1\n",
      "a: |+\n  line\n\n\nb: 1\n",
      "a: |2\n\n    lead\n  next\n",
      "a: |\n    deeper\n  shallower\n",
      "a: |\n  x\n   \n  y\n",
      "a: |\n  x\n\ty\n",
      "a: |\n\tx\n",
      "a: |\n  x\ty\n",
      "a: |\nb: 1\n",
      "a: |1\n  x\n",
      "a: |9\n  x\n",
      "l:\n  - |\n    x\n  - |2-\n      y\n    z\n",
      "l:\n  - k: |2\n        x\n      y\n    j: 1\n",
      "l:\n  - - a\n",
      "l:\n  -  a\n",
      "l:\n  - \n",
      "l:\n- a\n",
      "m:\n    deep: 1\n",
      "a: 1\n# comment\nb: 2\n",
      "a: 1 # comment\n",
      "a: 1\n\nb: 2\n",
      "a: 1\r\nb: 2\n",
      "\xEF\xBB\xBF" "a: 1\n",
      "a: \xff\n",
      "a: \xc2\x85\n",
      "a: x\xe2\x80\xa8y\n",
      "a: \x7f\n",
      "a: &x 1\nb: *x\n",
      "a: !!str 12\n",
      "\"q\": 1\n",
      "-k: 1\n",
      "k-: 1\nk.x: 2\n",
      "a: 1\n---\nb: 2\n",
      "{}\n",
      "~\n",
      "a: 1",
      "a: 中文 标题\nb: 第1章\n",
      "0x1F: key\n12: key\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(Show(text));
    auto got = ReadMapping(text);
    auto want = ReadMappingGeneral(text);
    // Both must succeed or both fail before either side is opened. The message is built on a
    // mismatch alone, where the side without a value is the one that holds an error.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message : got.error().message);
    if (want) {
      EXPECT_TRUE(Same(*got, *want)) << got->dump() << " vs " << want->dump();
    } else {
      EXPECT_EQ(got.error().message, want.error().message);
    }
  }
}

// The quick path leaves every failure to the general reader, so its messages stay.
TEST(ReadMapping, DuplicateKeysFailWithLines) {
  auto top = ParseMarkdownContent("---\nid: a\ntitle: t\nid: b\n---\n");
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().message,
            "failed to parse frontmatter: yaml: line 3: mapping key \"id\" already defined at line 1");
  auto nested = ReadMapping("quest_progress:\n  - progress: a\n    progress: b\n");
  ASSERT_FALSE(nested.has_value());
  // ReadMapping gives the bare YAML message; the "failed to parse frontmatter" prefix seen above
  // appears when the text goes through ParseMarkdownContent.
  EXPECT_EQ(nested.error().message, "yaml: line 3: mapping key \"progress\" already defined at line 2");
}

}  // namespace
}  // namespace filestore::yaml
