/*
 * Builds the chat messages that ask a model for chapter outlines, cuts the streamed reply into
 * lines and files the usable ones as chapters. planOutline settles the numbers:
 * buildOutlineMessages writes its start and remaining count into the request, and OutlineWriter
 * takes a cap on what is saved. The lines that OutlineLineSplitter completes, and at the end its
 * Rest, have the form SaveLine takes. The writer moves its anchor with each saved chapter, so
 * lines must be saved in the order they arrive. The fill messages share the system and facts parts
 * but ask for the details of a single chapter.
 */
#include "ai/background/outline_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "ai/prompts/manager.h"
#include "filestore/store.h"
#include "filestore/totals.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ai {

namespace {

// Bounds what one prompt asks for, not what may be saved: planOutline leaves the cap itself
// untouched by it.
constexpr int64_t kMaxChaptersPerRequest = 10;
constexpr size_t kReplayGroup = 5;
constexpr size_t kSnippetRunes = 500;
// Counted in bytes, unlike the snippet limit: a common Chinese character takes three bytes in
// UTF-8, so 200 bytes hold 66 of them.
constexpr size_t kAssetContentBytes = 200;
constexpr size_t kLoggedLineRunes = 100;

// SystemMessage appends this to the role prompt only when the template cannot be rendered.
constexpr const char* kOutlineSentence =
    "你擅长创作结构完整、节奏紧凑的故事大纲。请严格按照JSONL格式输出，每行一个有效的JSON对象。";
constexpr const char* kFillSentence =
    "你擅长设计故事大纲的细节。请根据给定的章节标题和概要，补充完善核心事件、场景拆解、本章钩子和节奏设计。"
    "请严格按照JSON格式输出一个对象，不要有其他说明文字。";
// The keys have to match the names DecodeOutlineJSONL reads, because a reply that follows this
// example is decoded there.
constexpr const char* kOutlineExample =
    R"({"volume_name": "", "title": "章节标题", "summary": "本章梗概100字", "core_event": "核心事件", )"
    R"("scene_breakdown": "场景拆解", "hook": "本章钩子", "pacing": "节奏设计"})";
constexpr const char* kFillExample =
    R"({"core_event": "核心事件：一句话概括本章最重要的事件", "scene_breakdown": "场景拆解：列出本章的主要场景和转换", )"
    R"("hook": "本章钩子：吸引读者继续阅读的悬念或冲突点", "pacing": "节奏设计：快/中/慢，及节奏变化说明"})";
constexpr const char* kSnippetLead =
    "以下是我已经写好的部分章节内容，请根据这些已有内容来调整大纲，确保故事连贯、人物行为一致、伏笔合理衔接"
    "：";

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ",";
    out += tags[i];
  }
  return out;
}

std::string TypeLabel(const std::string& type) {
  static const std::map<std::string, std::string> labels = {
      {"character", "角色"}, {"setting", "世界观设定"},    {"location", "地点场景"},    {"item", "物品道具"},
      {"plot", "剧情线索"},  {"relationship", "人物关系"}, {"terminology", "术语概念"}, {"event", "历史事件"},
      {"faction", "势力"},   {"quest", "任务线"},          {"background", "背景设定"},
  };
  // A type without a label is shown under its own name, so an unlisted type still gets a heading
  // in the digest.
  auto it = labels.find(type);
  return it == labels.end() ? type : it->second;
}

// The novel's facts: title, description, tags, word targets (and the planned chapter count for
// the generation), then the asset digest when there are assets.
std::string FactsMessage(const filestore::Novel& novel, const std::vector<filestore::Asset>& assets,
                         bool with_planned_count) {
  std::string s = "小说基本信息：\n";
  s += "标题：" + novel.title + "\n";
  if (!novel.description.empty()) s += "故事梗概：" + novel.description + "\n";
  if (!novel.tags.empty()) s += "标签：" + JoinTags(novel.tags) + "\n";
  s += fmt::format("目标字数：{}\n", novel.target_words);
  s += fmt::format("每章字数：{}\n", novel.words_per_chapter);
  if (with_planned_count) s += fmt::format("总章节数：{}\n", novel.chapter_count);
  s += "\n";
  if (!assets.empty()) s += buildAssetsInfo(assets) + "\n";
  return s;
}

std::string SystemMessage(const char* key, const filestore::Novel& novel, const char* sentence) {
  ai::prompts::Data data = ai::prompts::Data::object();
  data["ROLE"] = novel.RolePrompt();
  // A failed render is not logged here: the role prompt and the fixed sentence take the template's
  // place, so there is a system text either way.
  if (auto text = ai::prompts::RenderDefault(key, data)) return std::move(*text);
  return novel.RolePrompt() + sentence;
}

ai::ModelMessage Message(std::string role, std::string content) {
  ai::ModelMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// An empty volume id stands for the whole novel. The plan, the replayed turns and the anchor all
// use this test, so they agree on which chapters count.
bool InScope(const filestore::Chapter& c, const std::string& volume_id) {
  return volume_id.empty() || c.volume_id == volume_id;
}

std::string Cut(std::string_view line) {
  // The cut result is a prefix, so being shorter than the line is enough to tell that the dots are
  // due.
  std::string_view cut = util::utf8::CutRunes(line, kLoggedLineRunes);
  return std::string(cut) + (cut.size() < line.size() ? "..." : "");
}

}  // namespace

util::Result<OutlineJSONL> DecodeOutlineJSONL(std::string_view text) {
  auto v = util::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  OutlineJSONL o;
  util::json::Reader r(*v, "OutlineJSONL");
  r.Str("volume_name", o.volume_name)
      .Str("title", o.title)
      .Str("summary", o.summary)
      .Str("core_event", o.core_event)
      .Str("scene_breakdown", o.scene_breakdown)
      .Str("hook", o.hook)
      .Str("pacing", o.pacing);
  if (!r.ok()) return std::unexpected(*r.error());
  return o;
}

// ---- the prompt ----

OutlinePlan planOutline(const filestore::Novel& novel, const std::vector<filestore::Chapter>& chapters,
                        const std::string& volume_id, int64_t chapter_count) {
  OutlinePlan plan;
  for (const auto& c : chapters) {
    if (InScope(c, volume_id)) ++plan.existing;
  }
  // Counted within the scope: a volume with 3 chapters starts at 4, however many chapters the
  // other volumes hold.
  plan.start = plan.existing + 1;
  // An explicit count wins over the planned one. With neither, the cap stays empty and does not
  // limit the saving.
  if (chapter_count >= 1) {
    plan.cap = chapter_count;
  } else if (novel.chapter_count > 0) {
    plan.cap = std::max<int64_t>(0, novel.chapter_count - plan.existing);
  }
  if (novel.chapter_count > 0) {
    // However the request counts, the novel as a whole stays within its planned count.
    const int64_t allowed = std::max<int64_t>(0, novel.chapter_count - static_cast<int64_t>(chapters.size()));
    // Needed because `existing` may cover one volume only. With 20 planned, 18 in the novel, 5 of
    // them in this volume and no count requested, the cap is first 15; 2 are allowed, so it
    // becomes 2.
    plan.cap = std::min(plan.cap.value_or(allowed), allowed);
  }
  // Only the prompt's count is clamped: a cap of 25 asks for 10 chapters while the cap stays 25.
  plan.remaining = std::clamp<int64_t>(plan.cap.value_or(0), 0, kMaxChaptersPerRequest);
  return plan;
}

std::string serializeChapterOutline(const filestore::Chapter& chapter) {
  // The empty result tells buildOutlineMessages to leave the chapter out of the replayed turns.
  if (chapter.title.empty()) return "";
  if (chapter.outline_summary.empty()) return chapter.title;
  return chapter.title + "：" + chapter.outline_summary;
}

std::string buildAssetsInfo(const std::vector<filestore::Asset>& assets) {
  // Groups in the order their type first appears; each group keeps the given order.
  std::vector<std::string> order;
  // The map sorts by type, so `order` carries the order of first appearance. The pointers refer
  // into `assets`, which must stay unchanged while the digest is built.
  std::map<std::string, std::vector<const filestore::Asset*>> groups;
  for (const auto& a : assets) {
    auto& g = groups[a.type];
    // An empty group has just been created by the lookup above, which makes this the first asset
    // of its type; each type is thus listed once.
    if (g.empty()) order.push_back(a.type);
    g.push_back(&a);
  }
  std::string s = "已有资产设定（请在大纲中合理使用）：\n";
  for (const auto& type : order) {
    s += "\n【" + TypeLabel(type) + "】\n";
    for (const filestore::Asset* a : groups[type]) {
      s += "- " + a->name;
      if (!a->sub_type.empty()) s += " [" + a->sub_type + "]";
      // Quests and characters are described by fields of their own, and their `content` is not
      // used. Any other type shows its content, or its description when the content is empty.
      if (type == "quest") {
        s += "\n  目的：" + a->purpose;
        if (!a->foreshadowing.empty()) s += "\n  伏笔：" + a->foreshadowing;
        if (!a->resolution.empty()) s += "\n  解决方式：" + a->resolution;
        if (!a->related_chapters.empty()) {
          s += "\n  关键节点章节：" + a->related_chapters + "（请确保这些章节与该任务线相关）";
        }
        if (a->end_chapter > 0) {
          s += fmt::format("\n  完结章节：第{}章（请确保该任务线在此章节前完成收尾）", a->end_chapter);
        }
      } else if (type == "character") {
        if (!a->age.empty()) s += "\n  年龄：" + a->age;
        if (!a->gender.empty()) s += "\n  性别：" + a->gender;
        if (!a->description.empty()) s += "\n  描述：" + a->description;
        if (!a->dialogue_reference.empty()) s += "\n  对话参考：" + a->dialogue_reference;
      } else if (!a->content.empty()) {
        // For 67 three-byte characters, 201 bytes, the cut falls inside the last one, so 66
        // characters or 198 bytes remain before the dots.
        if (a->content.size() > kAssetContentBytes) {
          // A character split by the cut is left out, so the prompt stays valid text.
          s += ": " + std::string(util::utf8::CutBytes(a->content, kAssetContentBytes)) + "...";
        } else {
          s += ": " + a->content;
        }
      } else if (!a->description.empty()) {
        s += ": " + a->description;
      }
      s += "\n";
    }
  }
  return s;
}

std::vector<ai::ModelMessage> buildOutlineMessages(const filestore::Novel& novel,
                                                   const std::vector<filestore::Chapter>& chapters,
                                                   const std::vector<filestore::Asset>& assets,
                                                   const std::string& volume_id,
                                                   const std::string& volume_title, const OutlinePlan& plan,
                                                   const std::string& chapter_contents) {
  std::vector<ai::ModelMessage> msgs;
  msgs.push_back(Message("system", SystemMessage("system/outline_generate", novel, kOutlineSentence)));
  msgs.push_back(Message("user", FactsMessage(novel, assets, true)));

  std::vector<const filestore::Chapter*> scope;
  for (const auto& c : chapters) {
    if (InScope(c, volume_id)) scope.push_back(&c);
  }
  // Stored outlines are replayed as pairs of request and answer, as if the model had written them
  // itself. Twelve chapters give the turns 1-5, 6-10 and 11-12; `a` counts from zero, so a + 1 is
  // the first place and `b` already the last.
  for (size_t a = 0; a < scope.size(); a += kReplayGroup) {
    const size_t b = std::min(a + kReplayGroup, scope.size());
    std::string lines;
    for (size_t i = a; i < b; ++i) {
      // An untitled chapter adds no line but keeps its place in the numbering, so the range in the
      // request may name more chapters than the answer lists.
      std::string line = serializeChapterOutline(*scope[i]);
      if (!line.empty()) lines += line + "\n";
    }
    // A group of untitled chapters is dropped with its request, since an assistant turn without
    // text would otherwise follow.
    if (lines.empty()) continue;
    msgs.push_back(Message("user", fmt::format("请生成第{}-{}章的大纲：\n", a + 1, b)));
    msgs.push_back(Message("assistant", std::move(lines)));
  }

  std::string volume_info;
  // A named volume takes precedence over the general hint to group by volume; without either, the
  // request says nothing about volumes.
  if (!volume_title.empty()) {
    volume_info = "请为卷【" + volume_title + "】生成章节大纲。";
  } else if (novel.use_volumes) {
    volume_info = "需要按卷分组。";
  }
  std::string snippet;
  // Blank text counts as no text. The cut is made on the untrimmed text, so leading white space
  // uses up part of the 500 characters.
  if (!util::utf8::TrimSpace(chapter_contents).empty()) {
    snippet = std::string(util::utf8::CutRunes(chapter_contents, kSnippetRunes));
  }

  ai::prompts::Data data = ai::prompts::Data::object();
  data["StartChapter"] = plan.start;
  data["RemainingChapters"] = plan.remaining;
  // The optional keys are set only when they have text, so a template can go by their presence.
  if (!volume_info.empty()) data["VolumeInfo"] = volume_info;
  if (!snippet.empty()) data["ChapterContentsSnippet"] = snippet;
  std::string request;
  if (auto text = ai::prompts::RenderDefault("user/outline_generate", data)) {
    request = std::move(*text);
  } else {
    // A failed render does not stop the generation: the same values are put into a fixed text,
    // which must be kept in step with what the template asks for.
    util::Logf("渲染大纲生成模板失败: {}", text.error().message);
    request = fmt::format("请根据以上信息生成小说大纲（从第{}章开始，还需生成{}章）。\n\n", plan.start,
                          plan.remaining);
    if (!volume_info.empty()) request += volume_info + "\n";
    request += "请以JSONL格式输出，每行一个独立的JSON对象（不要用数组包裹）：\n";
    request += std::string(kOutlineExample) + "\n";
    request += fmt::format(
        "请严格输出{}"
        "行JSON，每行对应一章，不多不少，不要输出任何其他文字；标题不要带“第X章”前缀，系统会自动编号。",
        plan.remaining);
    if (!snippet.empty()) request += "\n\n" + std::string(kSnippetLead) + "\n\n" + snippet;
  }
  msgs.push_back(Message("user", std::move(request)));
  return msgs;
}

std::vector<ai::ModelMessage> buildFillOutlineMessages(const filestore::Novel& novel,
                                                       const std::vector<filestore::Asset>& assets,
                                                       const std::string& title, const std::string& summary,
                                                       const std::string& volume_name) {
  // No chapters are replayed here, and the facts leave out the planned chapter count: the request
  // concerns one chapter, known by its title and summary.
  std::vector<ai::ModelMessage> msgs;
  msgs.push_back(Message("system", SystemMessage("system/outline_fill", novel, kFillSentence)));
  msgs.push_back(Message("user", FactsMessage(novel, assets, false)));
  ai::prompts::Data data = ai::prompts::Data::object();
  data["ChapterTitle"] = title;
  data["ChapterSummary"] = summary;
  if (!volume_name.empty()) data["VolumeName"] = volume_name;
  std::string request;
  if (auto text = ai::prompts::RenderDefault("user/outline_fill", data)) {
    request = std::move(*text);
  } else {
    util::Logf("渲染大纲填充模板失败: {}", text.error().message);
    request = "请为以下章节补充大纲细节：\n";
    request += "章节标题：" + title + "\n";
    request += "章节概要：" + summary + "\n";
    if (!volume_name.empty()) request += "所属卷：" + volume_name + "\n";
    request += "\n请以JSON格式输出（不要用数组包裹，不要有其他文字）：\n";
    request += kFillExample;
  }
  msgs.push_back(Message("user", std::move(request)));
  return msgs;
}

// ---- the line splitter ----

bool IsOutlineLine(std::string_view line) {
  // The same condition as in SaveLine, so a line accepted here is not skipped there. The title
  // test also turns away a bare null, which decodes to an empty record.
  auto o = DecodeOutlineJSONL(line);
  return o && !o->title.empty();
}

std::vector<std::string> OutlineLineSplitter::Feed(std::string_view piece) {
  buf_ += piece;
  std::vector<std::string> lines;
  // Everything up to the last line feed is complete. After the pieces "ab\ncd" and "ef\n", the
  // first call returns "ab" and keeps "cd", and the second returns "cdef".
  const size_t last = buf_.rfind('\n');
  if (last == std::string::npos) return lines;
  size_t pos = 0;
  while (pos <= last) {
    // Always found, because `pos` is not past the last line feed.
    const size_t nl = buf_.find('\n', pos);
    std::string_view line = util::utf8::TrimSpace(std::string_view(buf_).substr(pos, nl - pos));
    // The view points into buf_, so the line is copied before the erase below moves the bytes.
    if (!line.empty()) lines.emplace_back(line);
    pos = nl + 1;
  }
  // The unfinished line is kept as it came: trimming it here would join words that a piece
  // boundary separates.
  buf_.erase(0, last + 1);
  return lines;
}

// The buffer is not emptied, so a second call gives the same text, and a later Feed would still
// continue it.
std::string OutlineLineSplitter::Rest() const { return std::string(util::utf8::TrimSpace(buf_)); }

// ---- saving ----

OutlineWriter::OutlineWriter(filestore::FileStore& store, std::string novel_id, std::string volume_id,
                             std::string anchor, std::optional<int64_t> cap)
    : fs_(store),
      novel_id_(std::move(novel_id)),
      volume_id_(std::move(volume_id)),
      anchor_(std::move(anchor)),
      cap_(cap) {}

util::Status OutlineWriter::SaveLine(const std::string& line) {
  auto o = DecodeOutlineJSONL(line);
  // Skipping counts as success, so stray text between outlines does not end the generation. The
  // cap is not tested in this method: Full() has to be asked before each call.
  if (!o || o->title.empty()) {
    util::Logf("[大纲生成] 跳过非大纲行: {}", Cut(line));
    return {};
  }
  filestore::Chapter ch;
  ch.novel_id = novel_id_;
  ch.volume_id = volume_id_;
  ch.title = o->title;
  ch.outline_summary = o->summary;
  ch.outline_core_event = o->core_event;
  ch.outline_scene_breakdown = o->scene_breakdown;
  ch.outline_hook = o->hook;
  ch.outline_pacing = o->pacing;
  ch.outline_volume_name = o->volume_name;
  ch.status = "outline";
  // Fills in the id of `ch`, which becomes the next anchor. On failure the anchor and the count
  // stay as they were.
  if (auto st = filestore::CreateChapter(fs_, ch, anchor_); !st) {
    util::Logf("[大纲生成] 创建章节失败: {}", st.error().message);
    return util::Fail("创建章节失败: " + st.error().message);
  }
  // Keeps the reply's order: after anchor A, the lines X and Y become A, X, Y. With a fixed anchor
  // Y would be placed between A and X.
  anchor_ = ch.id;
  ++saved_;
  return {};
}

// The result is dropped on purpose of the signature: a failed refresh is not passed on, and the
// chapters already saved stay.
void OutlineWriter::RefreshTotals() { (void)filestore::RefreshNovelStats(fs_, novel_id_); }

std::string OutlineAnchor(const std::vector<filestore::Chapter>& chapters, const std::string& volume_id) {
  std::string anchor;
  for (const auto& ch : chapters) {
    // Later matches overwrite earlier ones, so the result is the last in reading order only if
    // `chapters` is given in that order.
    if (InScope(ch, volume_id)) anchor = ch.id;
  }
  return anchor;
}

}  // namespace ai
