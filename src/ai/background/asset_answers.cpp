/*
 * Turns raw model answers into checked values, and those values into the texts and record fields
 * the asset pipeline stores. An answer first passes through CleanFencedAnswer; the result then
 * goes to the JSON readers (ParseChapterAssetAnalysis, ParseFlexObject) or to the marker readers
 * for character and quest records. JSON problems come back as failed results, while a missing
 * record section comes back as an empty string that the caller has to test. The functions share no
 * state, and the merging helpers change just the chapter or list handed to them.
 */
#include "ai/background/asset_answers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <utility>

#include "util/json.h"
#include "util/utf8.h"

namespace ai {
namespace {

using util::json::Value;

constexpr std::string_view kFence = "```";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Removes every "=" and line feed at both ends.
std::string_view TrimEqualsAndLineFeeds(std::string_view s) {
  auto is_cut = [](char c) { return c == '=' || c == '\n'; };
  while (!s.empty() && is_cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_cut(s.back())) s.remove_suffix(1);
  return s;
}

// Three passes are needed because white space can sit outside and inside the "=" rules: "\n== 受伤
// ==\n" becomes "== 受伤 ==", then " 受伤 ", then "受伤".
std::string CleanSection(std::string_view s) {
  return std::string(util::utf8::TrimSpace(TrimEqualsAndLineFeeds(util::utf8::TrimSpace(s))));
}

// The text between the first `end_marker` and the first `next_marker` of the answer, read as a
// summary; `whole_without_marker` decides what counts when "【本章摘要】" is missing.
std::string SummaryBetween(std::string_view text, std::string_view end_marker, std::string_view next_marker,
                           bool whole_without_marker) {
  size_t a = text.find(end_marker), b = text.find(next_marker);
  // With the blocks missing or in reverse order there is no text between them, and the subtraction
  // below would wrap around; b > a rules that out, as the markers passed in cannot overlap.
  if (a == std::string_view::npos || b == std::string_view::npos || b <= a) return "";
  std::string_view between =
      util::utf8::TrimSpace(text.substr(a + end_marker.size(), b - a - end_marker.size()));
  constexpr std::string_view kMarker = "【本章摘要】";
  // Text before the marker is dropped, so a model's lead-in sentence does not end up in the
  // summary.
  if (size_t m = between.find(kMarker); m != std::string_view::npos) {
    between = util::utf8::TrimSpace(between.substr(m + kMarker.size()));
  } else if (!whole_without_marker) {
    return "";
  }
  return std::string(util::utf8::TrimSpace(TrimEqualsAndLineFeeds(between)));
}

// Keeps the order and any duplicates. The trimmed views point into `names`, so the results are
// copied to a second vector before it is replaced.
void TrimNames(std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& n : names) {
    std::string_view t = util::utf8::TrimSpace(n);
    if (!t.empty()) out.emplace_back(t);
  }
  names = std::move(out);
}

// ---- spans of JSON values in a text already known to be valid JSON ----
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}
// Gives the index just past the closing quote. The character after a backslash is stepped over, so
// an escaped quote does not end the string: for "a\"b" starting at 0 the result is 6.
size_t SkipString(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}
// Gives the index just past the value starting at i. Both bracket kinds share one depth count,
// which is enough because the text has already parsed as valid JSON.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are jumped as a whole so that brackets inside them are not counted: [1,{"k":"]"}]
      // ends at 13, not at the quoted bracket.
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// Rules for list elements, looser than those for a top-level value: null reads "<nil>" instead of
// "", and booleans and objects are accepted. Numbers go through double, so 1000000 in a list reads
// "1e+06", while a top-level number keeps its spelling.
std::string ElementText(const Value& e) {
  if (e.is_null()) return "<nil>";
  if (e.is_string()) return e.get<std::string>();
  if (e.is_boolean()) return e.get<bool>() ? "true" : "false";
  if (e.is_number()) return FormatGeneral(e.get<double>());
  return util::json::Dump(e);
}

}  // namespace

// For "```json\n{}\n```" with lead "```json", the lead goes first, then the closing fence, and the
// last trim leaves "{}". A bare "```" opening does not match that lead and is taken off by the
// opening-fence step instead.
std::string CleanFencedAnswer(std::string_view text, std::string_view lead, bool second_trailing) {
  std::string_view s = util::utf8::TrimSpace(text);
  if (!lead.empty() && StartsWith(s, lead)) s.remove_prefix(lead.size());
  if (EndsWith(s, kFence)) s.remove_suffix(kFence.size());
  if (StartsWith(s, kFence)) s.remove_prefix(kFence.size());
  // Nothing is trimmed between the removals, so this catches a second fence directly against the
  // first ("``````"), not one on a line of its own.
  if (second_trailing && EndsWith(s, kFence)) s.remove_suffix(kFence.size());
  return std::string(util::utf8::TrimSpace(s));
}

util::Result<ChapterAssetAnalysis> ParseChapterAssetAnalysis(std::string_view cleaned) {
  auto v = util::json::Parse(cleaned);
  if (!v) return util::Fail(v.error());
  if (!v->is_object()) {
    return util::Fail("json: cannot unmarshal " + util::json::KindName(*v) +
                      " into value of type ChapterAssetAnalysis");
  }
  ChapterAssetAnalysis a;
  util::json::Reader r(*v, "ChapterAssetAnalysis");
  r.StrList("changed_characters", a.ChangedCharacters)
      .StrList("factions", a.Factions)
      .StrList("locations", a.Locations)
      .StrList("items", a.Items)
      .List<AssetAnalysisQuest>("related_quests", a.RelatedQuests, [](const Value& e, AssetAnalysisQuest& q) {
        util::json::Reader qr(e, "AssetAnalysisQuest");
        qr.Str("name", q.Name).Str("progress", q.Progress);
        return qr.status();
      });
  // The reader's error is looked at once, after the whole chain, so one field of the wrong kind
  // rejects the complete analysis.
  if (!r.ok()) return util::Fail(*r.error());
  TrimNames(a.ChangedCharacters);
  TrimNames(a.Factions);
  TrimNames(a.Locations);
  TrimNames(a.Items);
  std::vector<AssetAnalysisQuest> quests;
  for (auto& q : a.RelatedQuests) {
    std::string_view name = util::utf8::TrimSpace(q.Name);
    if (name.empty()) continue;
    // The name is a view into q.Name and must be copied; the progress text is moved over
    // untrimmed. A quest with empty progress stays in the list.
    quests.push_back({std::string(name), std::move(q.Progress)});
  }
  a.RelatedQuests = std::move(quests);
  return a;
}

// The end marker is searched for after the start marker, so an earlier stray one is ignored. An
// answer cut off before its end marker gives "", not a partial section.
std::string extractSection(std::string_view text, std::string_view start, std::string_view end) {
  size_t a = text.find(start);
  if (a == std::string_view::npos) return "";
  std::string_view rest = text.substr(a + start.size());
  size_t b = rest.find(end);
  if (b == std::string_view::npos) return "";
  return CleanSection(rest.substr(0, b));
}

// Sections are read independently, so one can be empty while the others are filled;
// AssetRun::Character refuses the record if any is.
RecordSections ParseCharacterRecord(std::string_view cleaned) {
  RecordSections r;
  r.status = extractSection(cleaned, "CURRENT_STATUS_START", "CURRENT_STATUS_END");
  r.detail = extractSection(cleaned, "HISTORY_DETAIL_START", "HISTORY_DETAIL_END");
  r.summary = SummaryBetween(cleaned, "CURRENT_STATUS_END", "HISTORY_DETAIL_START", true);
  return r;
}

// The markers read HISTORICAL_DETAIL here, against HISTORY_DETAIL for characters, so the two
// parsers are not interchangeable. An empty summary is an accepted outcome: AssetRun::Quest puts
// the chapter title in its place.
RecordSections ParseQuestRecord(std::string_view cleaned) {
  RecordSections r;
  r.status = extractSection(cleaned, "CURRENT_STATUS_START", "CURRENT_STATUS_END");
  r.detail = extractSection(cleaned, "HISTORICAL_DETAIL_START", "HISTORICAL_DETAIL_END");
  r.summary = SummaryBetween(cleaned, "CURRENT_STATUS_END", "HISTORICAL_DETAIL_START", false);
  return r;
}

// The scientific form is made first to learn the exponent, which then picks the notation: 250000
// has exponent 5 and prints "250000", 1234567 has exponent 6 and stays "1.234567e+06".
std::string FormatGeneral(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  if (size_t e = s.find('e'); e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    // from_chars does not accept a leading "+", so "+06" has to become "06" before it is read.
    if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  }
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fix.ptr - buf);
}

// Decides by the first character, so the raw text must come without surrounding white space;
// ParseFlexObject cuts it that way.
util::Result<std::string> UnmarshalFlexValue(std::string_view raw) {
  if (raw == "null") return std::string();
  auto fail = [&] { return util::Fail("cannot unmarshal " + std::string(raw) + " into FlexValue"); };
  if (raw.empty()) return fail();
  char c = raw.front();
  // Returned as written, so 1.50 stays "1.50" and large numbers are not turned into exponent form.
  if (c == '-' || (c >= '0' && c <= '9')) return std::string(raw);
  if (c != '"' && c != '[') return fail();
  auto v = util::json::Parse(raw);
  if (!v) return util::Fail(v.error());
  if (v->is_string()) return v->get<std::string>();
  std::string out;
  bool first = true;
  // Strings returned above, so this is a list: ["剑", 3] gives "剑、3" and [] gives "".
  for (const auto& e : *v) {
    if (!first) out += "、";
    first = false;
    out += ElementText(e);
  }
  return out;
}

// Parses once to prove the text is a JSON object, then walks the same text by index. The walk is
// what gives UnmarshalFlexValue the literal spelling of numbers, which a parsed value would not
// keep.
util::Result<std::map<std::string, std::string>> ParseFlexObject(std::string_view cleaned) {
  auto v = util::json::Parse(cleaned);
  if (!v) return util::Fail(v.error());
  if (!v->is_object()) {
    return util::Fail("json: cannot unmarshal " + util::json::KindName(*v) +
                      " into value of type map[string]FlexValue");
  }
  // The text is a valid JSON object: walk it for each value's own text.
  std::map<std::string, std::string> out;
  size_t i = SkipSpace(cleaned, 0) + 1;  // past "{"
  while (true) {
    i = SkipSpace(cleaned, i);
    // An empty object stops here at its "}" and gives an empty map.
    if (i >= cleaned.size() || cleaned[i] != '"') break;
    size_t key_end = SkipString(cleaned, i);
    // The quoted key is parsed on its own so that its escapes are decoded.
    auto key = util::json::Parse(cleaned.substr(i, key_end - i));
    if (!key) return util::Fail(key.error());
    i = SkipSpace(cleaned, key_end) + 1;  // past ":"
    i = SkipSpace(cleaned, i);
    size_t value_end = SkipValue(cleaned, i);
    auto text = UnmarshalFlexValue(cleaned.substr(i, value_end - i));
    if (!text) return util::Fail(text.error());
    // Assignment, not insertion, lets a repeated key end up with its last value.
    out[key->get<std::string>()] = std::move(*text);
    i = SkipSpace(cleaned, value_end);
    if (i >= cleaned.size() || cleaned[i] != ',') break;
    ++i;
  }
  return out;
}

// A type without assets adds no line, so a novel with none gives "". Two characters give
// "已有角色：林风、苏雪" and a line feed; quests get a line each, with the optional parts left out when
// unset.
std::string BuildExistingAssetsText(const std::vector<filestore::Asset>& characters,
                                    const std::vector<filestore::Asset>& factions,
                                    const std::vector<filestore::Asset>& locations,
                                    const std::vector<filestore::Asset>& items,
                                    const std::vector<filestore::Asset>& quests) {
  std::string out;
  auto names = [&](std::string_view label, const std::vector<filestore::Asset>& list) {
    if (list.empty()) return;
    out += label;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += "、";
      out += list[i].name;
    }
    out += "\n";
  };
  names("已有角色：", characters);
  names("已有势力：", factions);
  names("已有地点：", locations);
  names("已有道具：", items);
  if (!quests.empty()) {
    out += "已有任务线：\n";
    for (const auto& q : quests) {
      out += fmt::format("  - {}（目的：{}）", q.name, q.purpose);
      if (!q.related_chapters.empty()) out += fmt::format("，关键节点章节：{}", q.related_chapters);
      if (q.end_chapter > 0) out += fmt::format("，完结章节：第{}章", q.end_chapter);
      if (!q.current_status.empty()) {
        out += fmt::format("，当前进展：{}", util::utf8::CutRunes(q.current_status, 100));
      }
      out += "\n";
    }
  }
  return out;
}

void MergeChapterLinks(filestore::Chapter& chapter, const std::vector<std::string>& ids,
                       const std::vector<filestore::QuestProgress>& progress) {
  std::set<std::string> seen;
  std::vector<std::string> merged;
  // as_const gives both pointers the same type, without which the braced list would not compile.
  // With asset_ids [a, b] and ids [b, c, b] the result is [a, b, c].
  for (const std::vector<std::string>* list : {&std::as_const(chapter.asset_ids), &ids}) {
    for (const auto& id : *list) {
      if (seen.insert(id).second) merged.push_back(id);
    }
  }
  chapter.asset_ids = std::move(merged);

  std::set<std::string> touched;
  for (const auto& p : progress) touched.insert(p.quest_id);
  std::vector<filestore::QuestProgress> kept;
  for (auto& p : chapter.quest_progress) {
    // Old progress is dropped for every quest the run names, so a repeated run for the chapter
    // replaces its entries instead of piling them up.
    if (!touched.count(p.quest_id)) kept.push_back(std::move(p));
  }
  kept.insert(kept.end(), progress.begin(), progress.end());
  chapter.quest_progress = std::move(kept);
}

std::string AddRelatedChapter(std::string_view related, int64_t chapter_index) {
  std::string n = std::to_string(chapter_index);
  if (related.empty()) return n;
  constexpr std::string_view kSep = "、";
  size_t pos = 0;
  while (true) {
    size_t next = related.find(kSep, pos);
    // Whole pieces are compared, not substrings: adding 1 to "12、3" gives "12、3、1", although "12"
    // contains a 1.
    if (related.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos) == n) {
      return std::string(related);
    }
    if (next == std::string_view::npos) break;
    pos = next + kSep.size();
  }
  return std::string(related) + std::string(kSep) + n;
}

ChapterPositions PositionsOf(const std::vector<filestore::Chapter>& chapters) {
  ChapterPositions position;
  position.reserve(chapters.size());
  // emplace keeps the first position if an id is listed twice.
  for (const auto& c : chapters) position.emplace(c.id, c.index);
  return position;
}

// One entry per chapter is kept by replacing a match, so processing a chapter again updates its
// history.
void PutHistoryEntry(std::vector<filestore::HistoricalIndex>& list, filestore::HistoricalIndex entry,
                     const ChapterPositions& position) {
  auto same = std::find_if(list.begin(), list.end(), [&](const filestore::HistoricalIndex& h) {
    return h.chapter_id == entry.chapter_id;
  });
  if (same != list.end()) {
    *same = std::move(entry);
  } else {
    list.push_back(std::move(entry));
  }
  auto key = [&](const filestore::HistoricalIndex& h) {
    auto it = position.find(h.chapter_id);
    // Chapters without a position get the lowest key and sort last; the stable sort keeps their
    // order. With c1 at 1, c3 at 3 and x unknown, putting c3 into [c1, x] gives [c3, c1, x].
    return it == position.end() ? INT64_MIN : it->second;
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const filestore::HistoricalIndex& a, const filestore::HistoricalIndex& b) {
                     return key(a) > key(b);
                   });
}

std::string CharacterProfileText(const filestore::Asset& a) {
  std::string out = fmt::format("角色名称：{}\n", a.name);
  auto line = [&](std::string_view label, const std::string& v) {
    if (!v.empty()) out += fmt::format("{}{}\n", label, v);
  };
  line("角色类型：", a.sub_type);
  line("年龄：", a.age);
  line("性别：", a.gender);
  line("角色描述：", a.description);
  line("当前位置：", a.location);
  return out;
}

std::string LogList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += items[i];
  }
  return out + "]";
}

std::string LogList(const std::vector<AssetAnalysisQuest>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += " ";
    out += "{" + items[i].Name + " " + items[i].Progress + "}";
  }
  return out + "]";
}

// The duration is cut to whole microseconds, then the unit is chosen by size: 850 gives "850µs",
// 1500 gives "1.500ms" and 12345000 gives "12.345s".
std::string FormatElapsed(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) return fmt::format("{}µs", us);
  if (us < 1'000'000) return fmt::format("{:.3f}ms", us / 1000.0);
  return fmt::format("{:.3f}s", us / 1e6);
}

}  // namespace ai
