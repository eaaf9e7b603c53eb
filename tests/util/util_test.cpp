#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include "support/temp_dir.h"
#include "util/fileio.h"
#include "util/id.h"
#include "util/json.h"
#include "util/json_depth.h"
#include "util/rfc3339.h"
#include "util/utf8.h"

namespace util {
namespace {

TEST(JsonWrite, EscapesAndNumbers) {
  struct Case {
    json::Ordered v;
    std::string want;
  };
  std::vector<Case> cases = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {std::string("x\xff" "y"), R"("x\ufffdy")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"tab\tnl\nq\"\\\x01", R"("tab\tnl\nq\"\\\u0001")"},
      {"中文 😀", "\"中文 😀\""},
      {1.0, "1"},
      {0.7, "0.7"},
      {8192.9, "8192.9"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-2.5, "-2.5"},
      {int64_t{-3}, "-3"},
      {json::Ordered::array(), "[]"},
      {json::Ordered::object(), "{}"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Dump(c.v), c.want) << c.want;
}

// The quoting of one code point at a time, as the writer's form defines it: the reference the
// run-copying writer must match byte for byte.
std::string QuotedByCodePoint(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    if (r.cp == utf8::kReplacement && r.size == 1) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028) {
      out += "\\u2028";
    } else if (r.cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out + "\"";
}

TEST(JsonWrite, QuotingCopiesRunsExactlyAsOneCodePointAtATime) {
  std::vector<std::string> cases = {
      "", "plain ascii", "天地玄黄宇宙洪荒", "a<b>&c\"\\/\x7f",
      std::string("\0\x01\x1f ", 4),
      // Separators, their neighbours, and the lead bytes with narrowed second bytes.
      "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa7\xe2\x80\xaa", "\xe0\xa0\x80\xe0\x9f\xbf\xed\x9f\xbf\xed\xa0\x80",
      // Cut and broken sequences, at the end too, and an encoded U+FFFD kept as it is.
      "\xe4\xb8", "x\xe4", "\xe4\xb8\xadz\xe4\xb8", "\xc0\xaf\xc2\x80\xf4\x90\x80\x80\xf0\x9f\x98\x80\xff\xfe",
      "\xef\xbf\xbd", "\xed\xbf\xbf\xee\x80\x80\xec\xbf\xbf", "😀<中>" + std::string(100, 'a') + "\xe4\xb8\xad\n",
  };
  // And random bytes, weighted toward the ones that matter.
  std::mt19937 rng(7);
  const unsigned char pool[] = {'a', '<', '"', '\\', '\n', 0x01, 0x7f, 0x80, 0xa8, 0xa9, 0xbf, 0xc2, 0xe0, 0xe2,
                                0xe4, 0xed, 0xee, 0xef, 0xf0, 0xf4, 0xff, 0xb8, 0xad, 0x9f, 0x90, 0xc1, 0xdf};
  for (int k = 0; k < 2000; ++k) {
    std::string t;
    for (size_t n = rng() % 24; n > 0; --n) t.push_back(static_cast<char>(pool[rng() % sizeof pool]));
    cases.push_back(t);
  }
  for (const auto& c : cases) {
    std::string got = "prefix";
    json::AppendQuoted(got, c);
    ASSERT_EQ(got, "prefix" + QuotedByCodePoint(c)) << testing::PrintToString(c);
  }
}

TEST(JsonWrite, RecordOrderAndSortedMaps) {
  json::Ordered rec;
  rec["z"] = 1;
  rec["a"] = 2;
  EXPECT_EQ(json::Dump(rec), R"({"z":1,"a":2})");
  json::Value map;
  map["z"] = 1;
  map["a"] = 2;
  EXPECT_EQ(json::Dump(map), R"({"a":2,"z":1})");
  json::Ordered nested;
  nested["list"] = json::Ordered::array({1, 2});
  nested["empty"] = json::Ordered::array();
  nested["obj"] = json::Ordered::object();
  EXPECT_EQ(json::DumpIndent(nested), "{\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": [],\n  \"obj\": {}\n}");
}

TEST(JsonRead, CaseInsensitiveExactWinsWrongTypeFails) {
  auto v = json::Parse(R"({"Name":"case","name":"exact","COUNT":3,"unknown":true})");
  ASSERT_TRUE(v);
  std::string name;
  int64_t count = 0;
  json::Reader r(*v, "Rec");
  r.Str("name", name).Int("count", count);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(name, "exact");
  EXPECT_EQ(count, 3);

  auto bad = json::Parse(R"({"maxTokens":"4096"})");
  int64_t mt = 0;
  json::Reader r2(*bad, "GenerationConfig");
  r2.Int("maxTokens", mt);
  EXPECT_FALSE(r2.ok());

  auto big = json::Parse(R"({"n":9223372036854775808,"m":9223372036854775807,"k":-9223372036854775808})");
  int64_t n = 0, m = 0, k = 0;
  json::Reader rb(*big);
  rb.Int("m", m).Int("k", k);
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(m, INT64_MAX);
  EXPECT_EQ(k, INT64_MIN);
  rb.Int("n", n);
  EXPECT_FALSE(rb.ok()) << "a number beyond the 64-bit range is refused, not wrapped";
  EXPECT_EQ(n, 0);

  auto frac = json::Parse(R"({"n":8192.9})");
  json::Reader r3(*frac);
  r3.Int("n", mt);
  EXPECT_FALSE(r3.ok());
  EXPECT_NE(r3.error()->message.find("8192.9"), std::string::npos);
}

TEST(JsonRead, InvalidUtf8AndSyntax) {
  auto v = json::Parse(std::string("{\"a\":\"x\xff\"}"));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"].get<std::string>(), "x\xef\xbf\xbd");
  EXPECT_FALSE(json::Parse(""));
  EXPECT_FALSE(json::Parse("{"));
}

// A \u escape of a lone surrogate: refused by the strict reading, U+FFFD or the half's own three
// bytes for the readings that take it; a whole pair and a backslash of the text stay what they are.
TEST(JsonRead, LoneSurrogateEscapes) {
  using util::json::LoneSurrogates;
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* json;
    std::string replaced;  // the string's value read with kReplace
    std::string kept;      // read with kKeep
    bool strict = false;   // the strict reading takes it
  } cases[] = {
      {R"(["a\ud83d"])", "a" + fffd, "a\xED\xA0\xBD"},
      {R"(["\ude00b"])", fffd + "b", "\xED\xB8\x80" "b"},
      {R"(["\ud83d\ude00"])", "😀", "😀", true},
      {R"(["\uD83D\uDE00\uD83D"])", "😀" + fffd, "😀\xED\xA0\xBD"},
      {R"(["\\ud83d"])", "\\ud83d", "\\ud83d", true},       // a backslash, then text
      {R"(["\\\ud83d"])", "\\" + fffd, "\\\xED\xA0\xBD"},    // a backslash, then the escape
      {R"(["\ufdd0\ud83d"])", "\xEF\xB7\x90" + fffd, "\xEF\xB7\x90\xED\xA0\xBD"},
      {"[\"\xEF\xB7\x90\\ud83d\"]", "\xEF\xB7\x90" + fffd, "\xEF\xB7\x90\xED\xA0\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(util::json::Parse(c.json).has_value(), c.strict);
    auto r = util::json::Parse(c.json, LoneSurrogates::kReplace);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)[0].get<std::string>(), c.replaced);
    auto k = util::json::Parse(c.json, LoneSurrogates::kKeep);
    ASSERT_TRUE(k) << k.error().message;
    EXPECT_EQ((*k)[0].get<std::string>(), c.kept);
    std::string joined = (*k)[0].get<std::string>();
    util::json::ReplaceSurrogateBytes(joined);
    EXPECT_EQ(joined, c.replaced);
  }
  // in a key too, and halves that a kKeep reading left side by side join
  auto obj = util::json::Parse(R"({"k\udfb7":"v"})", LoneSurrogates::kReplace);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->begin().key(), "k" + fffd);
  std::string pair = "\xED\xA1\x82\xED\xBE\xB7";  // D842 DFB7
  util::json::ReplaceSurrogateBytes(pair);
  EXPECT_EQ(pair, "𠮷");
}

TEST(JsonRead, NumbersBeyondTheDoubleRangeAreAFailureValue) {
  for (const char* text : {R"({"temperature":1e400})", R"({"temperature":-1e400})", R"({"unknown":[1e400]})",
                           "1e400"}) {
    auto v = json::Parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().message.find("1e400"), std::string::npos) << v.error().message;
    EXPECT_FALSE(json::ParseOrdered(text)) << text;
  }
  auto big = json::Parse(R"({"n":1e308,"m":-4.9e-324})");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["n"].get<double>(), 1e308);
}

// Nested `depth` levels: objects {"a": ...} and arrays in turn, around `inner`.
std::string Nested(int depth, const std::string& inner = "1") {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 ? "[" : "{\"a\":";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + inner + close;
}

TEST(JsonRead, NestingIsBoundedAtTheMaximumDepth) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"at the bound", Nested(json::kMaxDepth), true},
      {"one past it", Nested(json::kMaxDepth + 1), false},
      {"far past it", Nested(100000), false},
      {"brackets inside strings do not count", Nested(json::kMaxDepth, "\"[[[[{{{{\\\"" + std::string(600, '[') + "\""),
       true},
      {"an unclosed deep text", std::string(json::kMaxDepth + 1, '['), false},
      {"many shallow values", "[" + std::string(2000, ' ') + [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += i ? ",[[]]" : "[[]]";
         return s;
       }() + "]",
       true},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.text);
    EXPECT_EQ(v.has_value(), c.parses) << c.name << (v ? "" : ": " + v.error().message);
    EXPECT_EQ(json::ParseOrdered(c.text).has_value(), c.parses) << c.name;
    EXPECT_EQ(json::TooDeep(c.text), !c.parses) << c.name;
    if (!v) {
      EXPECT_EQ(v.error().kind, ErrorKind::kJsonSyntax) << c.name;
      EXPECT_EQ(v.error().message, "syntax error: nesting deeper than 512 levels") << c.name;
    } else {
      // A value at the bound copies, compares and writes back.
      json::Value copy = *v;
      EXPECT_EQ(copy, *v);
      EXPECT_EQ(json::Dump(*json::Parse(json::DumpIndent(copy))), json::Dump(*v)) << c.name;
    }
  }
}

TEST(Time, ParseFormatKeepsOffset) {
  auto t = Time::Parse("2024-03-05T21:07:09.5+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Offset(), 8 * 3600);
  EXPECT_EQ(t->Format(), "2024-03-05T21:07:09+08:00");
  EXPECT_EQ(t->FormatNano(), "2024-03-05T21:07:09.5+08:00");
  EXPECT_EQ(t->UTC().Format(), "2024-03-05T13:07:09Z");
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  auto z = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->IsZero());
  for (const char* bad : {"2024-03-05", "2024-13-05T00:00:00Z", "2024-02-30T00:00:00Z", "2024-03-05T21:07:09",
                          "2024-03-05T21:07:09+0800", "x"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
  auto neg = Time::Parse("1969-12-31T23:59:59.123456789-05:30");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->FormatNano(), "1969-12-31T23:59:59.123456789-05:30");
  EXPECT_EQ(Time::FromUnix(0).FormatLayout("YYYY-MM-DDThh-mm-ss"), "1970-01-01T00-00-00");
}

TEST(Time, AddingSaturatesInsteadOfOverflowing) {
  Time now = Time::Now();
  Time far = now.AddSeconds(INT64_MAX);
  EXPECT_LT(now.AddSeconds(int64_t{1} << 40), far);
  EXPECT_EQ(far.AddSeconds(INT64_MAX), far);
  EXPECT_LT(far.AddSeconds(-1), far.AddNanos(INT64_MAX));
  Time past = now.AddSeconds(INT64_MIN);
  EXPECT_LT(past, Time());
  EXPECT_EQ(past.AddSeconds(INT64_MIN), past);
  EXPECT_FALSE(far.Format().empty());
  EXPECT_FALSE(past.FormatNano().empty());
  EXPECT_EQ(now.AddSeconds(90).AddSeconds(-90), now);
}

TEST(Utf8, TrimAndCount) {
  EXPECT_EQ(utf8::TrimSpace("\xe3\x80\x80 a b\xc2\xa0\n"), "a b");
  EXPECT_EQ(utf8::TrimSpace("\xc2\x85x\t"), "x");
  EXPECT_EQ(utf8::Count("中文ab"), 4u);
  EXPECT_EQ(utf8::Count("\xff\xfe" "a"), 3u);
  EXPECT_EQ(utf8::Count("\xe4\xb8"), 2u);
  EXPECT_EQ(utf8::CutBytes("中文", 4), "中");
  EXPECT_EQ(utf8::CutRunes("中文ab", 3), "中文a");
  EXPECT_TRUE(utf8::EqualFold("Name", "nAME"));
  EXPECT_FALSE(utf8::EqualFold("Name", "Names"));
}

// Three-byte sequences at the edges of their lead bytes' ranges, whole and cut short.
TEST(Utf8, ValidAndCountOfThreeByteSequences) {
  struct Case {
    const char* text;
    bool valid;
    size_t count;
  };
  const Case cases[] = {
      {"\xe1\x80\x80\xef\xbf\xbd", true, 2},  // U+1000, U+FFFD
      {"\xe0\xa0\x80", true, 1},              // U+0800
      {"\xe0\x80\x80", false, 3},             // overlong
      {"\xed\x9f\xbf", true, 1},              // U+D7FF
      {"\xed\xa0\x80", false, 3},             // a surrogate
      {"\xe4\xb8\x41", false, 3},             // the third byte is no continuation
      {"a\xe4\xb8", false, 3},                 // cut off at the end
      {"\xe4\xb8\xad", true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::Valid(c.text), c.valid) << c.text;
    EXPECT_EQ(utf8::Count(c.text), c.count) << c.text;
  }
}

TEST(Id, Version4Form) {
  std::string a = GenerateID(), b = GenerateID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
  EXPECT_TRUE(LooksLikeUUID(a));
}

TEST(FileIO, AtomicWriteReplacesAndSetsMode) {
  testing_support::TempDir tmp("util-test");
  const std::filesystem::path dir = tmp.path();
  ASSERT_TRUE(MakeDirs((dir / "a" / "b").string()));
  std::string path = (dir / "a" / "b" / "f.txt").string();
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0644));
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the target is left in the folder.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "a" / "b")) (void)e, ++n;
  EXPECT_EQ(n, 1);
  auto missing = ReadFile((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_FALSE(WriteFileAtomic((dir / "no" / "dir" / "f").string(), "x"));
}

// A file is read whole whatever its size against the buffer it is read into; a file whose
// size the system gives as 0 (as in /proc) is read to its end as well.
TEST(FileIO, ReadFileGivesEveryByte) {
  testing_support::TempDir tmp("util-test");
  std::mt19937 rng(7);
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{65536}, size_t{300001}}) {
    std::string text(size, '\0');
    for (auto& c : text) c = static_cast<char>(rng());
    std::string path = tmp.path() + "/f" + std::to_string(size);
    ASSERT_TRUE(WriteFileAtomic(path, text));
    auto got = ReadFile(path);
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, text) << size;
  }
  auto proc = ReadFile("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("\nPid:"), std::string::npos);
  EXPECT_EQ(proc->back(), '\n');
  auto dir = ReadFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().sys_errno, EISDIR);
}

TEST(FileIO, PathsAreJoinedAndCleanedLexically) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string want;
  };
  const Case cases[] = {
      {{"/data", "novels", "abc"}, "/data/novels/abc"},
      {{"data", "novels"}, "data/novels"},
      {{"/"}, "/"},
      {{"/", "a"}, "/a"},
      {{"/data/", "novels/"}, "/data/novels"},
      {{"/data//x", "./y"}, "/data/x/y"},
      {{"/data", "..", "x"}, "/x"},
      {{"/..", "x"}, "/x"},
      {{"..", "x"}, "../x"},
      {{"a", "..", ".."}, ".."},
      {{"a", ".."}, "."},
      {{"."}, "."},
      {{"a", "", "b"}, "a/b"},
      {{"", ""}, ""},
      {{"/a.b", ".c", "d.."}, "/a.b/.c/d.."},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto p : c.parts) shown += "[" + std::string(p) + "]";
    EXPECT_EQ(JoinPath(c.parts), c.want) << shown;
    if (c.parts.size() == 1) {
      EXPECT_EQ(CleanPath(*c.parts.begin()), c.want) << shown;
    }
  }
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/b/"), "a/b");
  EXPECT_EQ(CleanPath("//"), "/");
}

// The writes handed a collector leave their folders to it: a folder gone before the collector
// syncs shows as its failure; writes without one sync their folders themselves.
TEST(FileIO, FolderSyncsTakeTheFoldersOfTheWritesHandedThem) {
  testing_support::TempDir tmp("util-test");
  const std::string kept = tmp.path() + "/kept", gone = tmp.path() + "/gone", other = tmp.path() + "/other";
  for (const auto& d : {kept, gone, other}) ASSERT_TRUE(MakeDirs(d));
  FolderSyncs syncs;
  const WriteContext collected{.folders = &syncs};
  ASSERT_TRUE(WriteFileAtomic(kept + "/a.md", "a", 0644, nullptr, collected));
  ASSERT_TRUE(WriteFileAtomic(kept + "/b.md", "b", 0644, nullptr, collected));
  {
    FolderSyncs inner;
    ASSERT_TRUE(WriteFileAtomic(other + "/c.md", "c", 0644, nullptr, {.folders = &inner}));
    EXPECT_TRUE(inner.Sync());
  }
  ASSERT_TRUE(WriteFileAtomic(gone + "/d.md", "d", 0644, nullptr, collected));
  ASSERT_TRUE(WriteFileAtomic(other + "/e.md", "e"));  // without one: synced at once
  std::filesystem::remove_all(other);
  EXPECT_EQ(*ReadFile(kept + "/a.md"), "a");
  std::filesystem::remove_all(gone);
  auto st = syncs.Sync();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find(gone), std::string::npos) << st.error().message;
  EXPECT_TRUE(syncs.Sync());  // nothing is left to sync
}

// The names in a folder, temporary files included.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A pending write shows nothing until it is finished, and a write never finished leaves the old
// file and no temporary one; finishing twice gives the first outcome.
TEST(FileIO, APendingWriteReplacesTheFileOnlyWhenFinished) {
  testing_support::TempDir tmp("util-test");
  const std::string path = tmp.path() + "/h.md";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));
  {
    auto w = PendingWrite::Start(path, "dropped");
    ASSERT_TRUE(w);
    EXPECT_EQ(*ReadFile(path), "old");
    EXPECT_EQ(NamesIn(tmp.path()).size(), 2u);  // the file and the pending write's temporary file
  }
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_EQ(NamesIn(tmp.path()), std::vector<std::string>{"h.md"});

  auto w = PendingWrite::Start(path, "new");
  ASSERT_TRUE(w);
  PendingWrite moved = std::move(*w);
  EXPECT_FALSE(w->Finish());  // what was moved away is no write
  ASSERT_TRUE(moved.Finish());
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_TRUE(moved.Finish());
  EXPECT_EQ(NamesIn(tmp.path()), std::vector<std::string>{"h.md"});
  EXPECT_FALSE(PendingWrite::Start(tmp.path() + "/no/such/dir/f", "x"));
}

// The writes that come after a pending write (WriteContext::first) finish it first; when it
// failed, each leaves its own file as it was and gives the pending write's error.
TEST(FileIO, TheWriteAfterAPendingOneRenamesOnlyOnceThePendingOneIsInPlace) {
  testing_support::TempDir tmp("util-test");
  const std::string hist = tmp.path() + "/history", assets = tmp.path() + "/assets";
  ASSERT_TRUE(MakeDirs(hist));
  ASSERT_TRUE(MakeDirs(assets));
  ASSERT_TRUE(WriteFileAtomic(assets + "/a.md", "old asset"));
  struct Case {
    const char* name;
    bool history_lost;  // the history folder is removed before the asset's write
  };
  for (const Case& c : {Case{"in place", false}, Case{"history lost", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(MakeDirs(hist));
    auto history = PendingWrite::Start(hist + "/h.md", "entry");
    ASSERT_TRUE(history);
    if (c.history_lost) std::filesystem::remove_all(hist);
    {
      const WriteContext after{.first = &*history};
      auto st = WriteFileAtomic(assets + "/a.md", "names the entry", 0644, nullptr, after);
      if (c.history_lost) {
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message.find(hist + "/h.md"), std::string::npos) << st.error().message;
        EXPECT_EQ(*ReadFile(assets + "/a.md"), "old asset");
      } else {
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(*ReadFile(hist + "/h.md"), "entry");
        EXPECT_EQ(*ReadFile(assets + "/a.md"), "names the entry");
      }
      EXPECT_EQ(NamesIn(assets), std::vector<std::string>{"a.md"});
      EXPECT_EQ(static_cast<bool>(WriteFileAtomic(assets + "/b.md", "later", 0644, nullptr, after)),
                !c.history_lost);
    }
    EXPECT_EQ(static_cast<bool>(history->Finish()), !c.history_lost);
    ASSERT_TRUE(WriteFileAtomic(assets + "/a.md", "old asset"));
    std::filesystem::remove(assets + "/b.md");
  }
}

// What the folders' watches saw, in order: a file "written" is its temporary file closed (after
// its sync), "in place" its rename, and a folder "synced" is the folder itself closed after its sync.
class FolderWatch {
 public:
  FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~FolderWatch() { ::close(fd_); }
  void Add(const std::string& dir, const std::string& label) {
    labels_[::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO)] = label;
  }
  // The events since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> seen;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        std::string name = e->len ? e->name : "";
        std::string what;
        if (name.empty() && (e->mask & IN_CLOSE_NOWRITE)) {
          what = "folder synced";
        } else if (e->mask & IN_CLOSE_WRITE) {
          what = name.substr(1, name.find(".tmp-") - 1) + " written";
        } else if (e->mask & IN_MOVED_TO) {
          // The old file kept under the new one's temporary name until the rename lasts is no
          // file put in place.
          if (name.find(".tmp-") != std::string::npos) continue;
          what = name + " in place";
        } else {
          continue;
        }
        seen.push_back(labels_[e->wd] + ": " + what);
      }
    }
    return seen;
  }

 private:
  int fd_;
  std::map<int, std::string> labels_;
};

// The write after a pending one names the pending file: the pending file is synced before its
// rename, and its rename lasts (its folder synced) before the later file is renamed, with or without
// a collector; a collector then syncs only the later file's folder.
TEST(FileIO, APendingWriteIsSyncedRenamedAndItsFolderSyncedBeforeTheWriteAfterIt) {
  testing_support::TempDir tmp("util-test");
  const std::string hist = tmp.path() + "/history", assets = tmp.path() + "/assets";
  ASSERT_TRUE(MakeDirs(hist));
  ASSERT_TRUE(MakeDirs(assets));
  const std::vector<std::string> want = {"history: h.md written",  "history: h.md in place",
                                         "history: folder synced", "assets: a.md written",
                                         "assets: a.md in place",  "assets: folder synced"};
  for (bool collected : {true, false}) {
    SCOPED_TRACE(collected ? "collected" : "each write syncs its folder");
    FolderWatch watch;
    watch.Add(hist, "history");
    watch.Add(assets, "assets");
    FolderSyncs syncs;
    auto history = PendingWrite::Start(hist + "/h.md", "entry");
    ASSERT_TRUE(history);
    ASSERT_TRUE(WriteFileAtomic(assets + "/a.md", "names the entry", 0644, nullptr,
                                {.folders = collected ? &syncs : nullptr, .first = &*history}));
    std::vector<std::string> seen = watch.Take();
    if (collected) {
      EXPECT_EQ(seen, std::vector<std::string>(want.begin(), want.end() - 1));
      ASSERT_TRUE(syncs.Sync());
      for (auto& s : watch.Take()) seen.push_back(std::move(s));
    }
    EXPECT_EQ(seen, want);
  }
}

// A folder synced at once leaves the collector's list, so that the collector does not sync it again;
// one whose sync failed stays on it, for the collector's Sync to report.
TEST(FileIO, AFolderSyncedAtOnceIsLeftOutOfTheCollectorsSyncUnlessItFailed) {
  testing_support::TempDir tmp("util-test");
  const std::string synced = tmp.path() + "/synced", missing = tmp.path() + "/missing";
  ASSERT_TRUE(MakeDirs(synced));
  FolderSyncs syncs;
  syncs.Add(synced);
  EXPECT_TRUE(syncs.SyncNow(synced));
  std::filesystem::remove_all(synced);
  EXPECT_TRUE(syncs.Sync());
  EXPECT_FALSE(syncs.SyncNow(missing));
  auto st = syncs.Sync();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find(missing), std::string::npos) << st.error().message;
}

}  // namespace
}  // namespace util
