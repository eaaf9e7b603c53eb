/*
 * Checks the field tables that describe stored records. Sample records pin the front matter, the
 * body and the JSON forms as exact text, and ExpectGolden also reads the file back through the
 * same table. A seeded generator then fills records by walking a table, to hold the direct JSON
 * text writer to the value form beyond the hand-written samples. The request tests go the other
 * way: a JSON body is read into a request in the order of a rule list, and the rules then decide
 * which values reach the stored record.
 */
#include "filestore/fields.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/scenes.h"
#include "filestore/snapshots.h"
#include "filestore/volumes.h"

namespace filestore {
namespace {

using fields::Form;
using fields::Merge;
using fields::Rule;
using fields::Table;

// 21:07:09 on 5 March 2024 at +08:00, and 01:02:03 on 6 March 2024 in UTC.
const util::Time kMarch5 = util::Time::FromUnix(1709644029, 0, 8 * 3600);
// The zero offset is expected as "Z" and the one of kMarch5 as "+08:00", so a record holding both
// shows that a time keeps its own offset in the output instead of being turned into UTC.
const util::Time kMarch6 = util::Time::FromUnix(1709686923, 0, 0);

// What one record gives through its table: the whole file text (front matter and body) and
// both JSON forms, as a value and as text.
template <class R>
void ExpectGolden(Table<R> t, const R& r, std::string_view body, std::string_view file,
                  std::string_view record_json, std::string_view answer_json) {
  // The body text is no part of the encoded front matter, so the caller passes it separately. The
  // expected files end a non-empty body with a newline the record does not have ("本体" becomes
  // "本体\n"), while an empty body adds nothing after the closing fence.
  auto text = BuildMarkdown(fields::Encode(t, r), body);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, file);
  EXPECT_EQ(util::json::Dump(fields::ToJSON(t, r, Form::kRecord)), record_json);
  EXPECT_EQ(util::json::Dump(fields::ToJSON(t, r, Form::kAnswer)), answer_json);
  // The text writer must match the same literal as the value form. Only the answer form is
  // compared here; ExpectTextFormsAgree covers both forms.
  std::string appended;
  fields::AppendJSON(appended, t, r, Form::kAnswer);
  EXPECT_EQ(appended, answer_json);

  // Reading the file back gives every front-matter field again.
  auto parsed = ParseMarkdownContent(*text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  R back{};
  fields::Decode(t, parsed->front_matter, back);
  // An empty key marks a field the front matter does not hold, such as the text stored as the
  // body. Decode is given the front matter alone and cannot restore such a field, so it is
  // skipped. The rest are compared as JSON dumps, which lets one loop serve members of different
  // types.
  for (const auto& f : t) {
    if (f.key.empty()) continue;
    EXPECT_EQ(util::json::Dump(fields::ValueOf(f, back, fields::Show::kNano)),
              util::json::Dump(fields::ValueOf(f, r, fields::Show::kNano)))
        << f.name;
  }
}

// Pins what is left out where. The unset chapter_count and updated_at are missing from the file
// but stand in the JSON as 0 and year 1, while use_volumes is written even when false. The answer
// form joins the tags into one text, "热血,2024", and drops actual_chapter_count, actual_word_count
// and volume_orders. In the file the tag "2024" needs its quotes, or YAML would read it back as a
// number.
TEST(FieldTables, NovelGolden) {
  Novel n;
  n.id = "n1";
  n.title = "长夜";
  n.description = "第一行\n第二行";
  n.genre = "玄幻";
  n.tags = {"热血", "2024"};
  n.novel_type = "long";
  n.target_words = 1000000;
  n.words_per_chapter = 3500;
  n.actual_chapter_count = 2;
  n.actual_word_count = 6400;
  n.volume_orders = {"v1", "v2"};
  n.status = "draft";
  n.auto_learn_style = true;
  n.created_at = kMarch5;
  ExpectGolden(
      fields::NovelFields(), n, n.description,
      "---\n"
      "actual_chapter_count: 2\n"
      "actual_word_count: 6400\n"
      "auto_learn_style: true\n"
      "created_at: \"2024-03-05T21:07:09+08:00\"\n"
      "genre: 玄幻\n"
      "id: n1\n"
      "novel_type: long\n"
      "status: draft\n"
      "tags:\n"
      "  - 热血\n"
      "  - \"2024\"\n"
      "target_words: 1000000\n"
      "title: 长夜\n"
      "use_volumes: false\n"
      "volume_orders:\n"
      "  - v1\n"
      "  - v2\n"
      "words_per_chapter: 3500\n"
      "---\n"
      "第一行\n第二行\n",
      R"({"id":"n1","title":"长夜","description":"第一行\n第二行","writing_style_reference":"",)"
      R"("genre":"玄幻","tags":["热血","2024"],"novel_type":"long","target_words":1000000,)"
      R"("words_per_chapter":3500,"chapter_count":0,"actual_chapter_count":2,"actual_word_count":6400,)"
      R"("use_volumes":false,"volume_orders":["v1","v2"],"status":"draft","auto_learn_style":true,)"
      R"("created_at":"2024-03-05T21:07:09+08:00","updated_at":"0001-01-01T00:00:00Z"})",
      R"({"id":"n1","title":"长夜","description":"第一行\n第二行","writing_style_reference":"",)"
      R"("genre":"玄幻","tags":"热血,2024","novel_type":"long","target_words":1000000,)"
      R"("words_per_chapter":3500,"chapter_count":0,"use_volumes":false,"status":"draft",)"
      R"("auto_learn_style":true,"created_at":"2024-03-05T21:07:09+08:00",)"
      R"("updated_at":"0001-01-01T00:00:00Z"})");
  // The public function must stay equal to the table's record form, so a field added to the table
  // has to show up in both.
  EXPECT_EQ(util::json::Dump(NovelToJSON(n)),
            util::json::Dump(fields::ToJSON(fields::NovelFields(), n, Form::kRecord)));
}

// The description is left empty on purpose of the expected text: the file ends right at the
// closing fence, yet both JSON forms still carry "description":"". The chapter order appears in
// the file and the record form but not in the answer.
TEST(FieldTables, VolumeGolden) {
  Volume v;
  v.id = "v1";
  v.novel_id = "n1";
  v.volume_num = 2;
  v.title = "第二卷";
  v.chapter_orders = {"c1", "c2"};
  v.created_at = kMarch5;
  v.updated_at = kMarch6;
  ExpectGolden(fields::VolumeFields(), v, v.description,
               "---\n"
               "chapter_orders:\n"
               "  - c1\n"
               "  - c2\n"
               "created_at: \"2024-03-05T21:07:09+08:00\"\n"
               "id: v1\n"
               "novel_id: n1\n"
               "title: 第二卷\n"
               "updated_at: \"2024-03-06T01:02:03Z\"\n"
               "volume_num: 2\n"
               "---\n",
               R"({"id":"v1","novel_id":"n1","volume_num":2,"title":"第二卷","description":"",)"
               R"("chapter_orders":["c1","c2"],"created_at":"2024-03-05T21:07:09+08:00",)"
               R"("updated_at":"2024-03-06T01:02:03Z"})",
               R"({"id":"v1","novel_id":"n1","volume_num":2,"title":"第二卷","description":"",)"
               R"("created_at":"2024-03-05T21:07:09+08:00","updated_at":"2024-03-06T01:02:03Z"})");
  EXPECT_EQ(util::json::Dump(VolumeToJSON(v)),
            util::json::Dump(fields::ToJSON(fields::VolumeFields(), v, Form::kRecord)));
}

// Covers the texts YAML could misread: the title "true" and the summary "a: b" come out quoted,
// and the two-line outline becomes a block. It also pins where the JSON forms differ: with no
// draft time the record form writes year 1 and the answer an empty text; with no assets the record
// form writes [] and the answer null; scene_ids is missing from the answer. A quest entry with an
// empty quest_id keeps that key in the file.
TEST(FieldTables, ChapterGolden) {
  Chapter c;
  c.id = "c1";
  c.novel_id = "n1";
  c.volume_id = "v1";
  c.title = "true";
  c.content = "　　他推开门。\n\n门外是雪。";
  c.summary = "a: b";
  c.word_count = 12;
  c.index = 3;
  c.status = "draft";
  c.outline_summary = "多行\n大纲";
  c.scene_ids = {"s1"};
  c.quest_progress = {{"q1", "过半"}, {"", "开始"}};
  c.created_at = kMarch5;
  c.updated_at = kMarch6;
  ExpectGolden(
      fields::ChapterFields(), c, c.content,
      "---\n"
      "created_at: \"2024-03-05T21:07:09+08:00\"\n"
      "id: c1\n"
      "index: 3\n"
      "novel_id: n1\n"
      "outline_summary: |-\n"
      "  多行\n"
      "  大纲\n"
      "quest_progress:\n"
      "  - progress: 过半\n"
      "    quest_id: q1\n"
      "  - progress: 开始\n"
      "    quest_id: \"\"\n"
      "scene_ids:\n"
      "  - s1\n"
      "status: draft\n"
      "summary: \"a: b\"\n"
      "title: \"true\"\n"
      "updated_at: \"2024-03-06T01:02:03Z\"\n"
      "volume_id: v1\n"
      "word_count: 12\n"
      "---\n"
      "　　他推开门。\n\n门外是雪。\n",
      R"({"id":"c1","novel_id":"n1","volume_id":"v1","title":"true","content":"　　他推开门。\n\n门外是雪。",)"
      R"("summary":"a: b","draft":"","draft_updated_at":"0001-01-01T00:00:00Z","word_count":12,"index":3,)"
      R"("status":"draft","outline_summary":"多行\n大纲","outline_core_event":"","outline_scene_breakdown":"",)"
      R"("outline_hook":"","outline_pacing":"","outline_volume_name":"","asset_ids":[],"scene_ids":["s1"],)"
      R"("quest_progress":[{"quest_id":"q1","progress":"过半"},{"quest_id":"","progress":"开始"}],)"
      R"("created_at":"2024-03-05T21:07:09+08:00","updated_at":"2024-03-06T01:02:03Z"})",
      R"({"id":"c1","novel_id":"n1","volume_id":"v1","title":"true","content":"　　他推开门。\n\n门外是雪。",)"
      R"("summary":"a: b","draft":"","draft_updated_at":"","word_count":12,"index":3,)"
      R"("status":"draft","outline_summary":"多行\n大纲","outline_core_event":"","outline_scene_breakdown":"",)"
      R"("outline_hook":"","outline_pacing":"","outline_volume_name":"","asset_ids":null,)"
      R"("quest_progress":[{"quest_id":"q1","progress":"过半"},{"quest_id":"","progress":"开始"}],)"
      R"("created_at":"2024-03-05T21:07:09+08:00","updated_at":"2024-03-06T01:02:03Z"})");
  EXPECT_EQ(util::json::Dump(ChapterToJSON(c)),
            util::json::Dump(fields::ToJSON(fields::ChapterFields(), c, Form::kRecord)));
}

// A draft with its time and asset links: the answer writes both, and the scene links never.
TEST(FieldTables, ChapterWithDraftAndAssets) {
  Chapter c;
  c.id = "c2";
  c.draft = "草稿 <b>&";
  c.draft_updated_at = kMarch6;
  c.asset_ids = {"a1", "a2"};
  // The empty quest_progress is [] in both forms, unlike an empty asset_ids, which the answer
  // writes as null. The zero word_count and index are absent from the file.
  ExpectGolden(
      fields::ChapterFields(), c, c.content,
      "---\n"
      "asset_ids:\n"
      "  - a1\n"
      "  - a2\n"
      "draft: 草稿 <b>&\n"
      "draft_updated_at: \"2024-03-06T01:02:03Z\"\n"
      "id: c2\n"
      "---\n",
      R"({"id":"c2","novel_id":"","volume_id":"","title":"","content":"","summary":"",)"
      R"("draft":"草稿 \u003cb\u003e\u0026","draft_updated_at":"2024-03-06T01:02:03Z","word_count":0,"index":0,)"
      R"("status":"","outline_summary":"","outline_core_event":"","outline_scene_breakdown":"",)"
      R"("outline_hook":"","outline_pacing":"","outline_volume_name":"","asset_ids":["a1","a2"],)"
      R"("scene_ids":[],"quest_progress":[],"created_at":"0001-01-01T00:00:00Z",)"
      R"("updated_at":"0001-01-01T00:00:00Z"})",
      R"({"id":"c2","novel_id":"","volume_id":"","title":"","content":"","summary":"",)"
      R"("draft":"草稿 \u003cb\u003e\u0026","draft_updated_at":"2024-03-06T01:02:03Z","word_count":0,"index":0,)"
      R"("status":"","outline_summary":"","outline_core_event":"","outline_scene_breakdown":"",)"
      R"("outline_hook":"","outline_pacing":"","outline_volume_name":"","asset_ids":["a1","a2"],)"
      R"("quest_progress":[],"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(FieldTables, AssetGolden) {
  Asset a;
  a.id = "a1";
  a.novel_id = "n1";
  a.type = "character";
  a.name = "林夜";
  a.age = "17";
  a.gender = "男";
  // This field is a text that happens to hold JSON, so its quotes are escaped again in the JSON
  // output and in the file; it is not nested as a list.
  a.relations = R"([{"target_id":"a2"}])";
  a.description = "冷静";
  a.content = "本体";
  a.appear_chapter = 1;
  HistoricalIndex h;
  h.chapter_id = "c1";
  h.chapter_title = "第一章";
  h.summary = "初登场";
  h.detail_path = "novels/n1/assets/history/a1_c1.md";
  // Half a second, to show that a history entry keeps its fraction in the file as well as in the
  // JSON (21:07:09.5), whereas created_at of a HistoricalDetail is cut to whole seconds in its
  // file.
  h.created_at = util::Time::FromUnix(1709644029, 500000000, 8 * 3600);
  a.historical_indexes = {h};
  a.created_at = kMarch5;
  a.updated_at = kMarch6;
  const std::string json_head =
      R"({"id":"a1","novel_id":"n1","type":"character","name":"林夜","sub_type":"","age":"17","gender":"男",)"
      R"("background":"","ability":"","relations":"[{\"target_id\":\"a2\"}]","is_family_founder":false,)"
      R"("description":"冷静","dialogue_reference":"","location":"","purpose":"","foreshadowing":"",)"
      R"("resolution":"","related_chapters":"","content":"本体","current_status":"",)"
      R"("historical_indexes":[{"chapter_id":"c1","chapter_title":"第一章","summary":"初登场",)"
      R"("detail_path":"novels/n1/assets/history/a1_c1.md","created_at":"2024-03-05T21:07:09.5+08:00"}],)"
      R"("appear_chapter":1,"end_chapter":0,"is_active":false,"invalid_chapter":0,)"
      R"("created_at":"2024-03-05T21:07:09+08:00","updated_at":"2024-03-06T01:02:03Z"})";
  // In the front matter the history is one block text whose content is itself a YAML list, not a
  // nested sequence, so its entries keep their own key order instead of the sorted order of the
  // outer keys. The record and answer forms are the same for an asset, hence one literal passed
  // twice.
  ExpectGolden(fields::AssetFields(), a, a.content,
               "---\n"
               "age: \"17\"\n"
               "appear_chapter: 1\n"
               "created_at: \"2024-03-05T21:07:09+08:00\"\n"
               "description: 冷静\n"
               "gender: 男\n"
               "historical_indexes: |\n"
               "  - chapter_id: c1\n"
               "    chapter_title: 第一章\n"
               "    summary: 初登场\n"
               "    detail_path: novels/n1/assets/history/a1_c1.md\n"
               "    created_at: 2024-03-05T21:07:09.5+08:00\n"
               "id: a1\n"
               "is_active: false\n"
               "is_family_founder: false\n"
               "name: 林夜\n"
               "novel_id: n1\n"
               "relations: \"[{\\\"target_id\\\":\\\"a2\\\"}]\"\n"
               "type: character\n"
               "updated_at: \"2024-03-06T01:02:03Z\"\n"
               "---\n"
               "本体\n",
               json_head, json_head);
}

TEST(FieldTables, AssetWithoutHistoryAnswersNull) {
  Asset a;
  a.id = "a2";
  a.is_active = true;
  std::string got = util::json::Dump(fields::ToJSON(fields::AssetFields(), a, Form::kAnswer));
  EXPECT_NE(got.find(R"("current_status":"","historical_indexes":null,"appear_chapter":0)"),
            std::string::npos)
      << got;
  // Encoded without a body, the front matter comes without its fences. The empty history is left
  // out entirely, while is_family_founder is written although false: a missing flag reads as its
  // default, and for is_active that default is true, so leaving out a false would turn an inactive
  // asset active on the next read.
  auto text = EncodeFrontMatter(fields::Encode(fields::AssetFields(), a));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "id: a2\nis_active: true\nis_family_founder: false\n");
}

// Flags missing from a file read as their defaults: an asset is active unless its file says no.
TEST(FieldTables, MissingBooleansReadTheirDefaults) {
  struct Case {
    std::string yaml;
    bool active, founder;
  };
  const Case cases[] = {
      {"id: a\n", true, false},
      {"id: a\nis_active: false\nis_family_founder: true\n", false, true},
      {"id: a\nis_active: \"false\"\n", true, false},  // a text is no boolean
  };
  for (const auto& c : cases) {
    auto parsed = ParseMarkdownContent("---\n" + c.yaml + "---\n");
    ASSERT_TRUE(parsed);
    // A plain Asset starts inactive, as AssetGolden shows with a record that does not set the
    // flag. The true expected in the first and third cases must therefore come from Decode, not
    // from the initial value.
    Asset a;
    fields::Decode(fields::AssetFields(), parsed->front_matter, a);
    EXPECT_EQ(a.is_active, c.active) << c.yaml;
    EXPECT_EQ(a.is_family_founder, c.founder) << c.yaml;
  }
}

// Does not go through ExpectGolden, whose read-back compares the times: the file holds 21:07:09
// where the record has 21:07:09.25, so the two would differ. The detail text is the body of the
// file and a plain field of the JSON.
TEST(FieldTables, HistoricalDetailGolden) {
  HistoricalDetail d;
  d.chapter_id = "c1";
  d.chapter_title = "第一章";
  d.asset_id = "a1";
  d.summary = "受伤";
  d.detail = "左臂中箭。";
  d.created_at = util::Time::FromUnix(1709644029, 250000000, 8 * 3600);
  const std::string json =
      R"({"chapter_id":"c1","chapter_title":"第一章","asset_id":"a1","summary":"受伤","detail":"左臂中箭。",)"
      R"("created_at":"2024-03-05T21:07:09.25+08:00"})";
  // The file keeps whole seconds, the answer the fraction.
  auto text = BuildMarkdown(fields::Encode(fields::HistoricalDetailFields(), d), d.detail);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "---\n"
            "asset_id: a1\n"
            "chapter_id: c1\n"
            "chapter_title: 第一章\n"
            "created_at: \"2024-03-05T21:07:09+08:00\"\n"
            "summary: 受伤\n"
            "---\n"
            "左臂中箭。\n");
  EXPECT_EQ(util::json::Dump(fields::ToJSON(fields::HistoricalDetailFields(), d, Form::kAnswer)), json);
}

// Lists left unset are missing from the file and null in both JSON forms, unlike a chapter's
// record form, which writes []. The tag "yes" is quoted because YAML 1.1 readers take a bare yes
// for a boolean.
TEST(FieldTables, SceneGolden) {
  Scene s;
  s.id = "s1";
  s.novel_id = "n1";
  s.title = "夜袭";
  s.index = 2;
  s.character_ids = {"a1"};
  s.content = "场景正文";
  s.tags = {"战斗", "yes"};
  s.created_at = kMarch5;
  s.updated_at = kMarch6;
  const std::string json =
      R"({"id":"s1","novel_id":"n1","title":"夜袭","index":2,"character_ids":["a1"],"location_ids":null,)"
      R"("faction_ids":null,"quest_ids":null,"item_ids":null,"content":"场景正文","used_in_chapters":null,)"
      R"("tags":["战斗","yes"],"created_at":"2024-03-05T21:07:09+08:00","updated_at":"2024-03-06T01:02:03Z"})";
  ExpectGolden(fields::SceneFields(), s, s.content,
               "---\n"
               "character_ids:\n"
               "  - a1\n"
               "created_at: \"2024-03-05T21:07:09+08:00\"\n"
               "id: s1\n"
               "index: 2\n"
               "novel_id: n1\n"
               "tags:\n"
               "  - 战斗\n"
               "  - \"yes\"\n"
               "title: 夜袭\n"
               "updated_at: \"2024-03-06T01:02:03Z\"\n"
               "---\n"
               "场景正文\n",
               json, json);
}

// The snapshot's text goes into the body, and the two JSON forms are the same, so a change that
// drops a field from one of them fails here.
TEST(FieldTables, SnapshotGolden) {
  ChapterSnapshot p;
  p.id = "p1";
  p.chapter_id = "c1";
  p.content = "旧文";
  p.word_count = 2;
  p.created_at = kMarch5;
  const std::string json =
      R"({"id":"p1","chapter_id":"c1","content":"旧文","word_count":2,"created_at":"2024-03-05T21:07:09+08:00"})";
  ExpectGolden(fields::SnapshotFields(), p, p.content,
               "---\n"
               "chapter_id: c1\n"
               "created_at: \"2024-03-05T21:07:09+08:00\"\n"
               "id: p1\n"
               "word_count: 2\n"
               "---\n"
               "旧文\n",
               json, json);
}

// ---------------------------------------------------------------- generated records

// Fills every field of a record with a random value of its kind: texts with characters the
// JSON form escapes, non-ASCII and invalid bytes, numbers of both signs, zero and non-zero
// times with and without a fraction, empty and non-empty lists.
class Generator {
 public:
  // A fixed seed repeats the same records from run to run with one build. Another standard library
  // may give different ones, since the distribution used by Pick is not specified down to its
  // values.
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Joins zero to five pieces, so the empty text turns up as well. The pieces include a control
  // character, a byte that is invalid in UTF-8 and the line separator U+2028 (e2 80 a8).
  std::string Text() {
    static const char* const kPieces[] = {"a", "Z",    " ",    "\n", "\"", "\\", "<",    ">",
                                          "&", "\t",   "\x01", "é",  "雪", "😀",  "\xff", "\xe2\x80\xa8",
                                          "0", "true", ": "};
    std::string s;
    for (int n = Pick(6); n > 0; --n) s += kPieces[Pick(std::size(kPieces))];
    return s;
  }
  // The four kinds are equally likely. INT64_MAX is there because a writer that went through a
  // double would round 9223372036854775807 up by one.
  int64_t Int() {
    switch (Pick(4)) {
      case 0:
        return 0;
      case 1:
        return -static_cast<int64_t>(Pick(100000));
      case 2:
        return INT64_MAX;
      default:
        return static_cast<int64_t>(Pick(1000000));
    }
  }
  // One time in four is the zero time. The others have an offset from -12 to +14 hours (Pick(27)
  // gives 0 to 26, less 12) and, half of the time, no fraction. The order in which the arguments
  // are evaluated is up to the compiler, so the values drawn may depend on it too.
  util::Time Time() {
    if (Pick(4) == 0) return {};
    return util::Time::FromUnix(static_cast<int64_t>(Pick(2000000000)),
                                Pick(2) ? 0 : static_cast<int32_t>(Pick(999999999)),
                                (static_cast<int32_t>(Pick(27)) - 12) * 3600);
  }
  std::vector<std::string> List() {
    std::vector<std::string> out;
    for (int n = Pick(3); n > 0; --n) out.push_back(Text());
    return out;
  }

  // Chooses a value by the type of the member pointer in each table entry. There is no final
  // branch: a member of another type compiles and is left untouched, as with the history list of
  // an asset, which the caller fills itself. A new member type needs its own branch here, or the
  // generated records would test it with its default value only.
  template <class R>
  void Fill(Table<R> t, R& r) {
    for (const auto& f : t) {
      std::visit(
          [&](auto m) {
            using M = decltype(m);
            if constexpr (std::is_same_v<M, std::string R::*>) {
              r.*m = Text();
            } else if constexpr (std::is_same_v<M, int64_t R::*>) {
              r.*m = Int();
            } else if constexpr (std::is_same_v<M, bool R::*>) {
              r.*m = Pick(2) == 1;
            } else if constexpr (std::is_same_v<M, util::Time R::*>) {
              r.*m = Time();
            } else if constexpr (std::is_same_v<M, std::vector<std::string> R::*>) {
              r.*m = List();
            } else if constexpr (std::is_same_v<M, std::vector<QuestProgress> R::*>) {
              (r.*m).clear();
              // These entries are appended, not assigned like the other members, which is why the
              // list is cleared first.
              for (int n = Pick(3); n > 0; --n) (r.*m).push_back({Text(), Text()});
            }
          },
          f.member);
    }
  }

  // Gives a number from 0 to n - 1, both included. n must be at least 1, since for 0 the
  // subtraction wraps to the largest size_t.
  int Pick(size_t n) { return static_cast<int>(std::uniform_int_distribution<size_t>(0, n - 1)(rng_)); }

 private:
  std::mt19937 rng_;
};

// Fills 200 fresh records and compares the two writers byte for byte in both forms. The optional
// extra step runs after Fill, for members Fill does not handle. A mismatch ends this helper only,
// so the caller still goes on to its next table.
template <class R>
void ExpectTextFormsAgree(Table<R> t, Generator& gen, void (*extra)(Generator&, R&) = nullptr) {
  for (int i = 0; i < 200; ++i) {
    R r{};
    gen.Fill(t, r);
    if (extra) extra(gen, r);
    for (Form form : {Form::kRecord, Form::kAnswer}) {
      std::string appended;
      fields::AppendJSON(appended, t, r, form);
      ASSERT_EQ(appended, util::json::Dump(fields::ToJSON(t, r, form))) << "record " << i;
    }
  }
}

// The listing's text writer and the value form give the same bytes for any record.
TEST(FieldTables, TextWriterEqualsValueFormOnGeneratedRecords) {
  // One generator serves all the tables in turn, so adding a field or a table changes the random
  // values of those that follow.
  Generator gen(20240305);
  ExpectTextFormsAgree(fields::NovelFields(), gen);
  ExpectTextFormsAgree(fields::VolumeFields(), gen);
  ExpectTextFormsAgree(fields::ChapterFields(), gen);
  // The record type is named because it could not be deduced from a lambda; once it is known, the
  // captureless lambda converts to the function pointer. r is new in each round, so the history
  // starts empty and gets zero to two entries.
  ExpectTextFormsAgree<Asset>(fields::AssetFields(), gen, [](Generator& g, Asset& a) {
    for (int n = g.Pick(3); n > 0; --n) {
      HistoricalIndex h;
      g.Fill(fields::HistoricalIndexFields(), h);
      a.historical_indexes.push_back(h);
    }
  });
  ExpectTextFormsAgree(fields::HistoricalDetailFields(), gen);
  ExpectTextFormsAgree(fields::SceneFields(), gen);
  ExpectTextFormsAgree(fields::SnapshotFields(), gen);
}

// Every table names each JSON key and each front-matter key once.
TEST(FieldTables, KeysAreUnique) {
  auto check = [](auto t, const char* what) {
    std::set<std::string_view> names, keys;
    for (const auto& f : t) {
      EXPECT_TRUE(names.insert(f.name).second) << what << ": " << f.name;
      // Fields outside the front matter share the empty key, so counting it would report a
      // duplicate where there is none.
      if (!f.key.empty()) {
        EXPECT_TRUE(keys.insert(f.key).second) << what << ": " << f.key;
      }
    }
  };
  check(fields::NovelFields(), "novel");
  check(fields::VolumeFields(), "volume");
  check(fields::ChapterFields(), "chapter");
  check(fields::AssetFields(), "asset");
  check(fields::HistoricalIndexFields(), "history entry");
  check(fields::HistoricalDetailFields(), "history detail");
  check(fields::SceneFields(), "scene");
  check(fields::SnapshotFields(), "snapshot");
}

// ---------------------------------------------------------------- request bodies

Novel Stored() {
  // The stored values differ from those the requests send, so a kept field can be told from a
  // replaced one: use_volumes starts true since the requests send false, and status starts as
  // "draft" against the "done" sent.
  Novel n;
  n.title = "旧";
  n.genre = "旧类";
  n.tags = {"旧标签"};
  n.novel_type = "long";
  n.target_words = 100;
  n.status = "draft";
  n.use_volumes = true;
  return n;
}

// One field at least for each way of merging the tests cover. The order of the list matters as
// well: it is the order in which keys are read, and so decides which of several bad keys is
// reported.
constexpr Rule kRules[] = {
    {"title", Merge::kReplace},         {"genre", Merge::kIfGiven},           {"tags", Merge::kIfNotEmpty},
    {"novel_type", Merge::kIfNotEmpty}, {"target_words", Merge::kIfPositive}, {"status", Merge::kReadOnly},
    {"use_volumes", Merge::kIfGiven},
};

TEST(FieldRequests, MergeRules) {
  struct Case {
    const char* body;
    std::string title, genre, tags, novel_type;
    int64_t target_words;
    bool use_volumes;
  };
  const Case cases[] = {
      // Nothing given: only the replaced field changes, to its empty value.
      {R"({})", "", "旧类", "旧标签", "long", 100, true},
      // null counts as not given.
      {R"({"genre":null,"use_volumes":null,"title":null})", "", "旧类", "旧标签", "long", 100, true},
      // Given empty: kept where only a non-empty value or a positive number counts.
      {R"({"genre":"","tags":[],"novel_type":"","target_words":0,"use_volumes":false})", "", "", "旧标签",
       "long", 100, false},
      {R"({"target_words":-5})", "", "旧类", "旧标签", "long", 100, true},
      // Given: replaced; a key matches without regard to letter case; read-only keys stay.
      {R"({"Title":"新","genre":"新类","tags":["a","b"],"novel_type":"short","target_words":7,"status":"done"})",
       "新", "新类", "a,b", "short", 7, true},
  };
  for (const auto& c : cases) {
    auto body = util::json::Parse(c.body);
    ASSERT_TRUE(body);
    util::json::Reader rd(*body, "NovelRequest");
    fields::Request<Novel> req;
    fields::Read(rd, fields::NovelFields(), std::span<const Rule>(kRules), req);
    ASSERT_TRUE(rd.ok()) << c.body;
    // Each case merges into a fresh copy, so no change carries over. Read has only collected the
    // values and which keys were given; the stored record is first touched by Apply. For
    // target_words, for example, 0 and -5 leave the stored 100, and 7 replaces it.
    Novel n = Stored();
    fields::Apply(fields::NovelFields(), kRules, req, n);
    EXPECT_EQ(n.title, c.title) << c.body;
    EXPECT_EQ(n.genre, c.genre) << c.body;
    EXPECT_EQ(fields::JoinedText(n.tags), c.tags) << c.body;
    EXPECT_EQ(n.novel_type, c.novel_type) << c.body;
    EXPECT_EQ(n.target_words, c.target_words) << c.body;
    EXPECT_EQ(n.use_volumes, c.use_volumes) << c.body;
    EXPECT_EQ(n.status, "draft") << c.body;
  }
}

// The first wrongly typed key in reading order is the one the error names, and reading stops.
TEST(FieldRequests, FirstMistypedKeyInRuleOrderFails) {
  // The body lists use_volumes first, but the rules put target_words before it, so target_words is
  // the key named. The title comes earlier still in the rules and has already been read when the
  // error occurs, which is why it is kept.
  auto body = util::json::Parse(R"({"use_volumes":"yes","target_words":"many","title":"t"})");
  ASSERT_TRUE(body);
  util::json::Reader rd(*body, "NovelRequest");
  fields::Request<Novel> req;
  fields::Read(rd, fields::NovelFields(), std::span<const Rule>(kRules), req);
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.error()->message,
            "json: cannot unmarshal string into field NovelRequest.target_words of type int");
  EXPECT_EQ(req.values.title, "t");
}

// Keys that are no field of the record are read by the route, in their place of the order.
TEST(FieldRequests, RouteReadsItsOwnKeys) {
  constexpr Rule rules[] = {{"title"}, {"after"}, {"summary"}};
  struct Case {
    const char* body;
    const char* error;  // empty when none
  };
  const Case cases[] = {
      {R"({"title":"t","after":"c9","summary":"s"})", ""},
      {R"({"title":"t","after":3,"summary":5})",
       "json: cannot unmarshal number 3 into field ChapterRequest.after of type string"},
  };
  for (const auto& c : cases) {
    auto body = util::json::Parse(c.body);
    ASSERT_TRUE(body);
    util::json::Reader rd(*body, "ChapterRequest");
    fields::Request<Chapter> req;
    std::string after;
    // The callback returns true for the key it takes and false for others. It reads through the
    // same reader, so a wrong type in the route's own key is recorded just like one in a table
    // field and stops the reading at that place.
    fields::Read<Chapter>(rd, fields::ChapterFields(), rules, req, [&](std::string_view name, Chapter&) {
      if (name != "after") return false;
      rd.Str(name, after);
      return true;
    });
    if (*c.error) {
      ASSERT_FALSE(rd.ok());
      EXPECT_EQ(rd.error()->message, c.error);
      // Both after and summary have a wrong type in this body. The rules put after first, so its
      // error is reported and summary stays unread.
      EXPECT_TRUE(req.values.summary.empty());
      continue;
    }
    ASSERT_TRUE(rd.ok()) << rd.error()->message;
    EXPECT_EQ(after, "c9");
    EXPECT_EQ(req.values.title, "t");
    EXPECT_EQ(req.values.summary, "s");
    EXPECT_TRUE(req.Given(fields::ChapterFields(), "summary"));
    // Although the body held this key, it is no field of Chapter, so the request does not count it
    // as given; the route has to keep track of it through its own variable.
    EXPECT_FALSE(req.Given(fields::ChapterFields(), "after"));
  }
}

}  // namespace
}  // namespace filestore
