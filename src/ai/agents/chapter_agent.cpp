/*
 * Builds the two messages of a chapter run and drives the model with them. Each mode wrapper fills
 * a ChapterInput for Run; BuildMessages turns the mode into a task template, an asset choice and
 * an outline switch, loads the novel and its nearby chapters once, and shares that result between
 * the steps; runWithTools then sends the messages through the tool loop. Data that cannot be read
 * shrinks the prompt instead of stopping the run, so the errors a caller sees come from the model,
 * the tools or the loop. The public step methods without a Sources argument read the store
 * themselves and then use the same private helpers.
 */
#include "ai/agents/chapter_agent.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>

#include "ai/model/chat_model.h"
#include "ai/prompts/manager.h"
#include "ai/agents/tool_loop.h"
#include "ai/tools/common.h"
#include "ai/tools/store.h"
#include "ai/tools/toolsets.h"
#include "filestore/chapter_index.h"
#include "filestore/store.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ai {

namespace {

using filestore::Asset;
using filestore::Chapter;

// Stands in for the novel's own role prompt when the novel cannot be read.
constexpr const char* kFallbackRole = "你是一位专业的小说作家，正在创作一部小说。";
// Added straight after the role, with no separator, when the chapter system template fails to
// render.
constexpr const char* kFallbackStyleSentence = "你的写作风格偏向注重细节与留白，反对空洞的抒情和模板化表达。";

// The overview goes through the types in this order.
constexpr const char* kOverviewTypes[] = {"character", "faction", "location", "item", "quest", "background"};

// Turns a stored type into the heading word of the prompt. An unknown type comes back unchanged,
// so its heading still names something.
std::string TypeLabel(const std::string& type) {
  if (type == "character") return "角色";
  if (type == "faction") return "势力";
  if (type == "location") return "地点";
  if (type == "item") return "道具";
  if (type == "quest") return "任务线";
  if (type == "background") return "背景设定";
  return type;
}

// The first `max_bytes` bytes (never splitting a character) and "..." when the text is longer.
std::string Cut(const std::string& s, size_t max_bytes) {
  // The limit counts bytes, and the "..." comes on top of it, so a shortened text can be up to
  // max_bytes + 3 bytes long.
  if (s.size() <= max_bytes) return s;
  return std::string(util::utf8::CutBytes(s, max_bytes)) + "...";
}

// Writes one "label：value" line, or nothing for an empty value, so that the model never sees a
// label without content.
void Line(std::string& out, const char* label, const std::string& value) {
  if (value.empty()) return;
  out += label;
  out += "：";
  out += value;
  out += "\n";
}

// The quest's state at this position, at most one line.
void QuestStateLine(std::string& out, const Asset& a, int64_t position) {
  // An end_chapter of 0 or less means no known end. With end_chapter 12, position 13 gets the
  // finished notice, position 12 the finale notice below, and position 11 goes on to the related
  // chapters.
  if (a.end_chapter > 0 && a.end_chapter < position) {
    out += "⚠️ 状态：已完结，请勿推进新进展，仅可回顾已有结局\n";
    return;
  }
  // Checked before the related chapters, so a quest that ends here gets the finale notice even
  // when this chapter is also listed as a key one.
  if (a.end_chapter > 0 && a.end_chapter == position) {
    out += "⚠️ 状态：本章为完结章节，请给出该任务线的最终结局\n";
    return;
  }
  if (a.related_chapters.empty()) return;
  // The list is compared as text, piece by piece: in "3、12" position 12 matches and position 1
  // does not, which a plain substring search would get wrong. A piece must equal the number
  // exactly; surrounding spaces or leading zeros prevent a match.
  const std::string want = std::to_string(position);
  const std::string sep = "、";
  size_t start = 0;
  for (;;) {
    size_t end = a.related_chapters.find(sep, start);
    std::string_view piece = std::string_view(a.related_chapters).substr(start, end == std::string::npos
                                                                                    ? std::string::npos
                                                                                    : end - start);
    if (piece == want) {
      out += "⚠️ 状态：本章为关键节点，请重点展开该任务线的剧情\n";
      return;
    }
    if (end == std::string::npos) return;
    // The separator takes several bytes in UTF-8, so the step uses its size. After a trailing
    // separator, start equals the string's length, which substr accepts, and the last piece is
    // simply empty.
    start = end + sep.size();
  }
}

// The same field carries another label depending on the type: purpose is "目的" for a faction, "用途"
// for an item and "目标" for a quest. A type outside the chain gets only the status line at the end.
void AssetFieldLines(std::string& out, const Asset& a) {
  if (a.type == "character") {
    // One filled field is enough to print both, so the other side of the slash may stay blank.
    if (!a.gender.empty() || !a.age.empty()) out += "性别/年龄：" + a.gender + " / " + a.age + "\n";
    Line(out, "描述", a.description);
    Line(out, "对话参考", a.dialogue_reference);
  } else if (a.type == "faction") {
    Line(out, "描述", a.description);
    Line(out, "背景", a.background);
    Line(out, "目的", a.purpose);
  } else if (a.type == "location") {
    Line(out, "描述", a.description);
    Line(out, "位置", a.location);
  } else if (a.type == "item") {
    Line(out, "描述", a.description);
    Line(out, "背景", a.background);
    Line(out, "用途", a.purpose);
  } else if (a.type == "quest") {
    Line(out, "描述", a.description);
    Line(out, "目标", a.purpose);
    Line(out, "伏笔", a.foreshadowing);
    Line(out, "结局走向", a.resolution);
  } else if (a.type == "background") {
    Line(out, "描述", a.description);
    Line(out, "详细设定", a.content);
  }
  // Outside the chain on purpose of scope: it applies whatever the type is.
  Line(out, "当前状态", a.current_status);
}

// The outline lines of a chapter: with the volume name and title for this chapter, without them
// for the following ones.
std::string OutlineLines(const Chapter& c, bool with_heading_fields) {
  // Returns an empty string when no field is filled. outlineData relies on that to leave out the
  // section for this chapter and to write a placeholder for a following one.
  std::string s;
  auto add = [&](const char* label, const std::string& v) {
    if (v.empty()) return;
    s += "- ";
    s += label;
    s += "：";
    s += v;
    s += "\n";
  };
  // A title alone makes the result non-empty, so a titled chapter gets its section even without an
  // outline. The following chapters skip these two fields because outlineData already puts their
  // title in a heading.
  if (with_heading_fields) {
    add("卷名", c.outline_volume_name);
    add("标题", c.title);
  }
  add("摘要", c.outline_summary);
  add("核心事件", c.outline_core_event);
  add("场景拆解", c.outline_scene_breakdown);
  add("章节钩子", c.outline_hook);
  add("节奏", c.outline_pacing);
  return s;
}

// Generate and Continue use this as their extra instructions: 2000 gives "字数要求：约2000字", and a
// request, if there is one, follows on its own line.
std::string WordCountLine(int64_t word_count, const std::string& extra_request) {
  std::string s = fmt::format("字数要求：约{}字", word_count);
  if (!extra_request.empty()) s += "\n" + extra_request;
  return s;
}

}  // namespace

// Run passes this string on as the SourceType of the log context, so changing one changes how the
// mode's calls are labelled there.
const char* ChapterSourceType(ChapterMode mode) {
  switch (mode) {
    case ChapterMode::Generate: return "chapter_generation";
    case ChapterMode::Continue: return "chapter_continuation";
    case ChapterMode::Polish: return "chapter_polishing";
    case ChapterMode::Skeleton: return "skeleton_generation";
    case ChapterMode::FleshOut: return "flesh_out_chapter";
  }
  // Reached only with a value outside the enum. Having no default case lets compilers warn when a
  // new mode is not handled above.
  return "";
}

// Ten Chinese characters take 30 bytes. With max_bytes 10 the cut starts at byte 20, the last byte
// of the seventh character; the loop moves to 21, and 9 bytes, three whole characters, are
// returned. The result can therefore be shorter than the limit but never longer.
std::string TailBytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t start = text.size() - max_bytes;
  // Step over the continuation bytes of a character whose lead byte was cut off.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// ---------------------------------------------------------------- the system message

ChapterAgent::Sources ChapterAgent::Load(const std::string& novel_id, int64_t position) const {
  // Only the chapters the assembly looks at, by position: the window around the chapter with the
  // outlines that follow it, and the latest summaries before it.
  if (position == INT64_MIN) position = 0;  // no chapter lies there either way
  // The novel's record comes with the window, which checks its file.
  filestore::Novel novel;
  // For position 10 the window is 9 to 13: the chapter list needs 9 to 11 and the future outlines
  // 11 to 13. The upper bound is clamped because position + 3 would overflow near INT64_MAX, just
  // as position - 1 would at INT64_MIN without the line above.
  auto chapters = filestore::IndexedChapterWindow(*fs_, novel_id, position - 1,
                                                  position > INT64_MAX - 3 ? INT64_MAX : position + 3, position, &novel);
  // A failed window leaves no usable novel record, so the novel is read on its own. The role and
  // style can then still reach the prompt, while the chapter error travels along and makes the
  // chapter steps add nothing.
  if (!chapters) return Sources{filestore::GetNovel(*fs_, novel_id), std::move(chapters)};
  return Sources{std::move(novel), std::move(chapters)};
}

// Reads the novel just for this call; BuildMessages uses the one from Load instead.
std::string ChapterAgent::BuildSystemPrompt(const std::string& novel_id) const {
  return systemPrompt(filestore::GetNovel(*fs_, novel_id));
}

// Joins the writer's role text and the tool rules. Each half has its own fallback, so a failure in
// one template leaves the other half as rendered. Nothing is put between the halves; any line
// break has to come from the texts themselves.
std::string ChapterAgent::systemPrompt(const util::Result<filestore::Novel>& novel) const {
  const std::string role = novel ? novel->RolePrompt() : std::string(kFallbackRole);
  std::string chapter;
  if (auto r = prompts::RenderChapterSystemPrompt(role)) {
    chapter = std::move(*r);
  } else {
    util::Logf("[ChapterAgent] RenderChapterSystemPrompt failed: {}, using fallback", r.error().message);
    chapter = role + kFallbackStyleSentence;
  }
  std::string tools;
  if (auto r = prompts::RenderToolInstruction()) {
    tools = std::move(*r);
  } else {
    util::Logf("[ChapterAgent] RenderToolInstruction failed: {}, using fallback", r.error().message);
    tools = prompts::DefaultToolInstruction();
  }
  return chapter + tools;
}

// ---------------------------------------------------------------- the base data

prompts::Data ChapterAgent::buildBaseData(const std::string& novel_id, int64_t position, const std::string& title,
                                          const std::string& extra_instructions,
                                          const std::vector<std::string>& asset_ids) const {
  // Loads its own sources, so calling this and then appendOutlineData reads the chapters twice,
  // where BuildMessages reads them once.
  return baseData(Load(novel_id, position), novel_id, position, title, extra_instructions, asset_ids);
}

// The first three keys are set unconditionally. The others are set only when there is text for
// them, so a missing key means there is nothing to show.
prompts::Data ChapterAgent::baseData(const Sources& src, const std::string& novel_id, int64_t position,
                                     const std::string& title, const std::string& extra_instructions,
                                     const std::vector<std::string>& asset_ids) const {
  prompts::Data data = prompts::Data::object();
  data["ChapterIndex"] = position;
  data["ChapterTitle"] = title;
  data["ExtraInstructions"] = extra_instructions;

  // With auto_learn_style off, neither style key is set. With it on, the stored style notes win,
  // and the writing reference is used when the notes are empty or cannot be read; the two never
  // appear together.
  if (src.novel && src.novel->auto_learn_style) {
    auto notes = fs_->GetStyleFeatures(novel_id);
    if (notes && !notes->empty()) {
      data["StyleGuide"] = *notes;
    } else if (!src.novel->writing_style_reference.empty()) {
      data["StyleRef"] = src.novel->writing_style_reference;
    }
  }

  std::string assets;
  // Chosen ids replace the overview. If none of them can be found, the section is left out rather
  // than falling back to the overview. Continue and Polish pass no ids and so take the overview
  // branch.
  if (!asset_ids.empty()) {
    injectAssetDetails(assets, novel_id, position, asset_ids);
  } else {
    injectActiveAssetsOverview(assets, novel_id, position);
  }
  if (!assets.empty()) data["AssetSection"] = assets;

  std::string summaries;
  prevSummaries(summaries, src.chapters, position);
  if (!summaries.empty()) data["PrevSummaries"] = summaries;

  std::string window;
  if (src.chapters) {
    for (const auto& c : *src.chapters) {
      // The range check is needed because the loaded chapters also include later ones for the
      // outlines and can include earlier ones for the summaries. At position 1 only chapters 1 and
      // 2 can match.
      if (c.index >= position - 1 && c.index <= position + 1) window += fmt::format("- 第{}章: {}\n", c.index, c.title);
    }
  }
  if (!window.empty()) data["ChapterList"] = window;
  return data;
}

// Writes the full fields of the chosen assets. Unlike the overview, it does not look at is_active
// or invalid_chapter itself.
void ChapterAgent::injectAssetDetails(std::string& out, const std::string& novel_id, int64_t position,
                                      const std::vector<std::string>& asset_ids) const {
  const auto assets = filestore::GetAssetsByIDs(*fs_, novel_id, asset_ids);
  // Returning before the heading is written keeps out empty, which is how baseData knows to leave
  // the section out.
  if (assets.empty()) return;
  out += "\n## 写作资产设定\n";
  for (const auto& a : assets) {
    out += fmt::format("\n### {}「{}」（{}）\n", TypeLabel(a.type), a.name, a.sub_type);
    if (a.type == "quest") QuestStateLine(out, a, position);
    AssetFieldLines(out, a);
  }
}

void ChapterAgent::injectActiveAssetsOverview(std::string& out, const std::string& novel_id,
                                              int64_t position) const {
  // The six listings' lines go out together, each with the time it was logged.
  util::DeferLogScope listing_lines;
  // The section heading is written with the first type that has something to show, so a novel
  // without usable assets leaves out untouched.
  bool headed = false;
  // Built once, on the first call, from the same array that the loop indexes; names and listings
  // share the index t, so their order must stay the same.
  static const std::vector<std::string> types(std::begin(kOverviewTypes), std::end(kOverviewTypes));
  // Asset files are checked as chapter lookups check chapter files: through their folders.
  const auto listings = filestore::ListAssetRecordsByType(*fs_, novel_id, types, "", filestore::AssetCheck::kFolders);
  for (size_t t = 0; t < types.size(); ++t) {
    const char* type = kOverviewTypes[t];
    const auto& listed = listings[t];
    // A type whose listing failed is skipped like an empty one, and the other types still appear.
    if (!listed || listed->empty()) continue;
    // These pointers refer to records held by listings, which lives until the method returns.
    std::vector<const Asset*> kept;
    for (const auto& a : *listed) {
      // invalid_chapter is the first chapter in which the asset no longer counts: with 8 it is
      // shown at position 7 and dropped at 8. A value of 0 or less sets no limit.
      if (a->is_active && (a->invalid_chapter <= 0 || a->invalid_chapter > position)) kept.push_back(a.get());
    }
    if (kept.empty()) continue;
    if (!headed) {
      out += "\n## 小说资产概览\n";
      out += "以下为当前活跃资产的关键信息，已包含创作所需的核心要素，请直接根据这些信息写作，无需再通过工具查询。\n";
      headed = true;
    }
    out += fmt::format("\n### {}\n", TypeLabel(type));
    for (const Asset* a : kept) {
      // Characters get a header line with indented detail lines; the other types get a single line
      // each.
      if (std::string_view(type) == "character") {
        appendCharacterOverviewLine(out, *a);
        continue;
      }
      out += "- " + a->name;
      if (!a->sub_type.empty()) out += "（" + a->sub_type + "）";
      const std::string desc = a->GetOneLineDesc(type, position);
      if (!desc.empty()) out += "：" + desc;
      out += "\n";
    }
  }
}

void ChapterAgent::appendCharacterOverviewLine(std::string& out, const Asset& c) {
  out += "- " + c.name;
  if (!c.sub_type.empty()) out += "（" + c.sub_type + "）";
  if (!c.gender.empty() || !c.age.empty()) out += "[" + c.gender + "/" + c.age + "]";
  out += "\n";
  // The limits are in bytes: at three bytes per Chinese character, 60 hold 20 characters and 50
  // hold 16, because the cut falls on a character boundary.
  if (!c.description.empty()) out += "  描述：" + Cut(c.description, 60) + "\n";
  if (!c.current_status.empty()) out += "  当前状态：" + Cut(c.current_status, 50) + "\n";
}

// Lists the chapters itself for callers outside BuildMessages, then applies the same selection.
void ChapterAgent::injectPrevSummaries(std::string& out, const std::string& novel_id, int64_t position) const {
  prevSummaries(out, filestore::ListChapters(*fs_, novel_id), position);
}

// Adds the last three non-empty summaries before the position. It takes them from the end of the
// list, so the chapters must arrive in ascending order. A failed or empty listing adds nothing.
void ChapterAgent::prevSummaries(std::string& out, const util::Result<std::vector<Chapter>>& chapters,
                                 int64_t position) {
  if (!chapters || chapters->empty()) return;
  std::vector<const Chapter*> with_summary;
  for (const auto& c : *chapters) {
    if (c.index < position && !c.summary.empty()) with_summary.push_back(&c);
  }
  if (with_summary.empty()) return;
  // Chapters without a summary do not use up a place. With summaries at 2, 3, 5, 6 and 8 and
  // position 9, first is 2 and chapters 5, 6 and 8 are written.
  const size_t first = with_summary.size() > 3 ? with_summary.size() - 3 : 0;
  out += "\n## 前情提要\n";
  for (size_t i = first; i < with_summary.size(); ++i) {
    const Chapter& c = *with_summary[i];
    out += fmt::format("- 第{}章《{}》：{}\n", c.index, c.title, c.summary);
  }
}

// ---------------------------------------------------------------- the outline data

void ChapterAgent::appendOutlineData(prompts::Data& data, const std::string& novel_id, int64_t position) const {
  outlineData(data, filestore::ListChapters(*fs_, novel_id), position);
}

void ChapterAgent::outlineData(prompts::Data& data, const util::Result<std::vector<Chapter>>& chapters,
                               int64_t position) {
  // The outline fields are front matter, so the listing holds all of them: no chapter text is read.
  if (!chapters) return;
  const Chapter* self = nullptr;
  for (const auto& c : *chapters) {
    if (c.index == position) {
      self = &c;
      break;
    }
  }
  // Without a chapter at this position nothing is set, not even the outlines that follow. Position
  // 0, the value for a chapter that was not found, therefore does not pull in chapters 1 to 3.
  if (!self) return;
  std::string outline = OutlineLines(*self, true);
  if (!outline.empty()) data["Outline"] = outline;
  std::string future;
  for (const auto& c : *chapters) {
    // Position 10 takes 11, 12 and 13. Near the end of the novel there are fewer, and after the
    // last chapter none, so FutureOutline stays unset.
    if (c.index < position + 1 || c.index > position + 3) continue;
    future += fmt::format("\n第{}章《{}》：\n", c.index, c.title);
    std::string lines = OutlineLines(c, false);
    // A following chapter without an outline keeps its heading and gets a placeholder, so the
    // model still learns that the chapter exists.
    future += lines.empty() ? std::string("（暂无大纲）\n") : lines;
  }
  if (!future.empty()) data["FutureOutline"] = future;
}

// ---------------------------------------------------------------- the user message

std::string ChapterAgent::renderUserMessage(const prompts::Data& base, std::string_view task_key,
                                            const prompts::Data* extra) const {
  // The context is rendered from the base alone. The extra data, which may be a whole chapter
  // text, goes only into the task template.
  std::string context;
  if (auto r = prompts::RenderDefault("user/chapter_base", base)) {
    context = std::move(*r);
  } else {
    util::Logf("渲染 chapter base 模板失败: {}", r.error().message);
  }
  // Works on a copy, since the base belongs to the caller; an extra key replaces a base key of the
  // same name.
  prompts::Data merged = base;
  if (extra && extra->is_object()) {
    for (auto it = extra->begin(); it != extra->end(); ++it) merged[it.key()] = it.value();
  }
  std::string task;
  // A failed template leaves its half empty and is only logged, so the message still goes out with
  // the other half. The task comes first and the context after it.
  if (auto r = prompts::RenderDefault(task_key, merged)) {
    task = std::move(*r);
  } else {
    util::Logf("渲染任务模板 {} 失败: {}", task_key, r.error().message);
  }
  return task + "\n" + context;
}

// The switch only collects what differs between the modes; all reading of the store happens after
// it. Input fields that a mode does not copy here have no effect: Skeleton and FleshOut, for
// instance, ignore word_count and extra_request.
ChapterMessages ChapterAgent::BuildMessages(ChapterMode mode, const ChapterInput& in) const {
  std::string extra_instructions;
  std::vector<std::string> ids;
  bool outline = false;
  const char* task_key = "";
  std::optional<prompts::Data> extra;
  auto one = [](const char* key, std::string value) {
    prompts::Data d = prompts::Data::object();
    d[key] = std::move(value);
    return d;
  };
  switch (mode) {
    case ChapterMode::Generate:
      extra_instructions = WordCountLine(in.word_count, in.extra_request);
      ids = in.asset_ids;
      outline = true;
      task_key = "user/generate_chapter";
      break;
    case ChapterMode::Continue:
      extra_instructions = WordCountLine(in.word_count, in.extra_request);
      task_key = "user/continue_chapter";
      // Only the end of the text is sent, at most 3000 bytes or about 1000 Chinese characters,
      // while Polish and FleshOut send their text whole.
      extra = one("ContentSnippet", TailBytes(in.text, kContinueSnippetBytes));
      break;
    case ChapterMode::Polish:
      extra_instructions = in.extra_request;
      task_key = "user/polish_chapter";
      extra = one("FullContent", in.text);
      break;
    case ChapterMode::Skeleton:
      ids = in.asset_ids;
      outline = true;
      task_key = "user/skeleton";
      break;
    case ChapterMode::FleshOut:
      ids = in.asset_ids;
      outline = true;
      task_key = "user/flesh_out";
      extra = one("FullContent", in.text);
      break;
  }
  // One load serves the base data, the outlines and the system message, so they all work from the
  // same reading of the novel and chapters.
  const Sources src = Load(in.novel_id, in.position);
  prompts::Data base = baseData(src, in.novel_id, in.position, in.title, extra_instructions, ids);
  // Continue and Polish leave the flag off and get neither this chapter's outline nor the next
  // ones.
  if (outline) outlineData(base, src.chapters, in.position);
  ChapterMessages out;
  out.system = systemPrompt(src.novel);
  out.user = renderUserMessage(base, task_key, extra ? &*extra : nullptr);
  return out;
}

// ---------------------------------------------------------------- the modes

util::Status ChapterAgent::Run(const CallContext& ctx, ChapterMode mode, const ChapterInput& in,
                               const filestore::AIProvider& provider, const std::string& model,
                               const GenerationOptions* options, const AgentEventCallback& callback) {
  // Building the messages has no error path, so the first failure a caller can see comes from
  // runWithTools.
  const ChapterMessages msgs = BuildMessages(mode, in);
  return runWithTools(ctx, in.novel_id, msgs.system, msgs.user, provider, model, options, callback,
                      ChapterSourceType(mode), in.position);
}

util::Status ChapterAgent::Generate(const CallContext& ctx, const std::string& novel_id, int64_t position,
                                    const std::string& title, int64_t word_count, const std::string& extra_request,
                                    const std::vector<std::string>& asset_ids, const filestore::AIProvider& provider,
                                    const std::string& model, const GenerationOptions* options,
                                    const AgentEventCallback& callback) {
  // The values fill ChapterInput in the order its fields are declared. Several neighbours are
  // strings, so reordering the fields would still compile and would put texts in the wrong place
  // here and in the wrappers below.
  ChapterInput in{novel_id, position, title, word_count, extra_request, "", asset_ids};
  return Run(ctx, ChapterMode::Generate, in, provider, model, options, callback);
}

util::Status ChapterAgent::Continue(const CallContext& ctx, const std::string& novel_id, int64_t position,
                                    const std::string& title, int64_t word_count, const std::string& existing_text,
                                    const std::string& extra_request, const filestore::AIProvider& provider,
                                    const std::string& model, const GenerationOptions* options,
                                    const AgentEventCallback& callback) {
  // The parameters have existing_text before extra_request, but the struct has them the other way
  // round, hence the swapped order. No asset ids means the overview is used.
  ChapterInput in{novel_id, position, title, word_count, extra_request, existing_text, {}};
  return Run(ctx, ChapterMode::Continue, in, provider, model, options, callback);
}

util::Status ChapterAgent::Polish(const CallContext& ctx, const std::string& novel_id, int64_t position,
                                  const std::string& title, const filestore::AIProvider& provider,
                                  const std::string& text, const std::string& extra_request, const std::string& model,
                                  const GenerationOptions* options, const AgentEventCallback& callback) {
  // The 0 fills the word count, which Polish does not read.
  ChapterInput in{novel_id, position, title, 0, extra_request, text, {}};
  return Run(ctx, ChapterMode::Polish, in, provider, model, options, callback);
}

util::Status ChapterAgent::GenerateSkeleton(const CallContext& ctx, const std::string& novel_id, int64_t position,
                                            const std::string& title, const filestore::AIProvider& provider,
                                            const std::vector<std::string>& asset_ids, const std::string& model,
                                            const GenerationOptions* options, const AgentEventCallback& callback) {
  ChapterInput in{novel_id, position, title, 0, "", "", asset_ids};
  return Run(ctx, ChapterMode::Skeleton, in, provider, model, options, callback);
}

util::Status ChapterAgent::FleshOut(const CallContext& ctx, const std::string& novel_id, int64_t position,
                                    const std::string& title, const filestore::AIProvider& provider,
                                    const std::string& skeleton, const std::vector<std::string>& asset_ids,
                                    const std::string& model, const GenerationOptions* options,
                                    const AgentEventCallback& callback) {
  // The skeleton travels in the text field and reaches the task template as FullContent.
  ChapterInput in{novel_id, position, title, 0, "", skeleton, asset_ids};
  return Run(ctx, ChapterMode::FleshOut, in, provider, model, options, callback);
}

// Sets up model, tools, messages and log context, then runs the loop. Each setup failure returns
// early with its own prefix, before any event is sent from here. A null options pointer is handed
// on as it is.
util::Status ChapterAgent::runWithTools(const CallContext& ctx, const std::string& novel_id,
                                        const std::string& system_message, const std::string& user_message,
                                        const filestore::AIProvider& provider, const std::string& model,
                                        const GenerationOptions* options, const AgentEventCallback& callback,
                                        const std::string& source_type, int64_t position) {
  auto chat = GetChatModel(models_, ctx, provider, model, fs_, kChapterModelTimeout);
  if (!chat) return util::Fail(chat.error().Wrap("failed to create chat model"));

  // The tools are built on this adapter's address, so it has to stay in scope until the loop has
  // finished.
  tools::FileStoreAdapter adapter(*fs_);
  const tools::ToolList list = tools::BuildChapterAgentTools(&adapter);
  // The infos and the name map come from the same list, so what is offered to the model and what
  // can be looked up by name match.
  auto infos = tools::GetQueryToolInfos(ctx, list);
  if (!infos) return util::Fail(infos.error().Wrap("failed to get tool infos"));
  auto by_name = tools::ToolsByName(ctx, list);
  if (!by_name) return util::Fail(by_name.error().Wrap("failed to get tool infos"));

  std::vector<ModelMessage> messages(2);
  messages[0].Role = "system";
  messages[0].Content = system_message;
  messages[1].Role = "user";
  messages[1].Content = user_message;

  LogContext log;
  log.NovelID = novel_id;
  log.SourceType = source_type;
  log.ChapterNum = position;

  auto r = RequireAnswer(RunToolCallingLoop(ctx, **chat, std::move(messages), *infos, *by_name, novel_id, options,
                                            kChapterMaxIterations, callback, true, log));
  // On success the result is dropped: the answer has already gone out through the callback, and
  // the caller only needs the status.
  if (!r) return util::Fail(r.error());
  return {};
}

}  // namespace ai
