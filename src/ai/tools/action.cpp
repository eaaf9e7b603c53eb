/*
 * Implements six tools that create chapters and assets, look up a chapter id, open pages and
 * replace a chapter's text. For each tool, Describe gives the name and parameters, and Invoke
 * decodes the JSON arguments into local fields, does its checks, goes to Store where it needs
 * data, and dumps a JSON object. Arguments that cannot be decoded end the call with util::Fail,
 * while rejected values and store errors are answered through ErrorResult or toolErrorf. The
 * navigation tools change no data: they return a path under the navigate key.
 */
#include "ai/tools/action.h"

#include "ai/tools/common.h"
#include "util/json.h"

namespace ai::tools {

using util::json::Ordered;
using util::json::Reader;

namespace {
// Shared by the six descriptions below. Each Invoke reads the value from the arguments under this
// same name, so a rename has to be made in both places.
const ParamSpec kInjectedNovelID{"novel_id", "string", "小说ID（自动注入）", true};
}  // namespace

// Escapes a query value byte by byte in the form style, where a space becomes a plus sign. A
// literal plus is escaped too, so the two stay distinct: "a b+中" gives "a+b%2B%E4%B8%AD".
std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Three output characters per byte is the worst case, so the string does not reallocate while it
  // grows.
  out.reserve(s.size() * 3);
  // The bytes must be unsigned: a negative char would make the shift below index outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: '&' is 0x26 and becomes %26.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- create_chapter ----

util::Result<ToolDescription> CreateChapterTool::Describe(const CallContext&) const {
  return MakeDescription("create_chapter",
                         "为当前小说创建一个新章节。必须提供章节标题，标题中不要包含“第X章”前缀；其他字段均为可选。",
                         {kInjectedNovelID,
                          {"title", "string", "章节标题（不含第X章前缀）", true},
                          {"content", "string", "章节内容（可选）", false},
                          {"summary", "string", "章节摘要（可选）", false},
                          {"volume_id", "string", "所属卷ID（可选）", false},
                          {"outline_summary", "string", "大纲摘要（可选）", false},
                          {"outline_core_event", "string", "大纲核心事件（可选）", false}});
}

// Stores the chapter first, then refreshes the novel's statistics, then reads the chapter back for
// its index.
util::Result<std::string> CreateChapterTool::Invoke(const CallContext&, const std::string& arguments) const {
  Chapter c;
  // The lambda writes straight into the chapter that will be stored. Its keys have to match the
  // parameter names given in Describe.
  if (auto st = DecodeInput(ParseArguments(arguments), "CreateChapterInput",
                            [&](Reader& rd) {
                              rd.Str("novel_id", c.novel_id)
                                  .Str("title", c.title)
                                  .Str("content", c.content)
                                  .Str("summary", c.summary)
                                  .Str("volume_id", c.volume_id)
                                  .Str("outline_summary", c.outline_summary)
                                  .Str("outline_core_event", c.outline_core_event);
                            });
      !st) {
    return util::Fail(st.error());
  }
  if (c.title.empty()) return ErrorResult("章节标题不能为空");
  // Status and word count are not accepted as arguments. Both are set before CreateChapter so that
  // they are part of the chapter handed to the store.
  c.status = "draft";
  c.word_count = c.content.empty() ? 0 : Store->CountWords(c.content);
  // The id used below is not set in this method, so it has to come from this call. The statistics
  // refresh after it is best effort: its result is dropped, because the chapter already exists by
  // then.
  if (auto st = Store->CreateChapter(c, ""); !st) return toolErrorf("创建章节失败: {}", st.error().message);
  (void)Stats->RefreshNovelStats(c.novel_id);
  // The index is taken from the stored chapter. If reading it back fails, the answer still reports
  // success, with index 0.
  int64_t index = 0;
  if (auto back = Store->GetChapter(c.novel_id, c.id)) index = back->index;
  Ordered o = Ordered::object();
  o["id"] = c.id;
  o["index"] = index;
  // Tools that write data name the kind they changed under refresh; lookup and navigation results
  // have no such entry.
  o["refresh"] = "chapters";
  o["status"] = "draft";
  o["title"] = c.title;
  o["word_count"] = c.word_count;
  return DumpSorted(std::move(o));
}

// ---- create_asset ----

util::Result<ToolDescription> CreateAssetTool::Describe(const CallContext&) const {
  // The list of types appears in both texts here and in the error message of Invoke, but
  // AssetTypeLabel decides what is accepted. A new type needs all of them changed together.
  return MakeDescription(
      "create_asset",
      "创建一个新资产（角色、势力、地点、道具、任务线、背景设定等）。资产类型必须是以下之一：character(角色)、"
      "faction(势力)、location(地点)、item(道具)、quest(任务线)、background(背景设定)。",
      {kInjectedNovelID,
       {"type", "string", "资产类型：character/faction/location/item/quest/background", true},
       {"name", "string", "资产名称", true},
       {"sub_type", "string", "子类型（如主角/配角/反派等，仅角色有效）", false},
       {"age", "string", "年龄（仅角色有效）", false},
       {"gender", "string", "性别（仅角色有效）", false},
       {"background", "string", "背景/身世（势力/道具/角色均可使用）", false},
       {"ability", "string", "能力（势力/角色均可使用）", false},
       {"description", "string", "描述（角色/势力/地点/道具/任务线均可使用）", false},
       {"location", "string", "位置（势力/地点使用）", false},
       {"purpose", "string", "目的（任务线使用）", false},
       {"foreshadowing", "string", "伏笔（任务线使用）", false},
       {"resolution", "string", "解决方式（任务线使用）", false},
       {"related_chapters", "string", "相关章节（任务线使用）", false},
       {"content", "string", "详细内容（背景设定使用）", false},
       {"appear_chapter", "integer", "出场章节（角色/势力等使用）", false}});
}

// Decodes the fields of all types into one Asset. The notes in Describe on which type uses which
// field are guidance for the caller; a field given for another type is stored as well.
util::Result<std::string> CreateAssetTool::Invoke(const CallContext&, const std::string& arguments) const {
  Asset a;
  if (auto st = DecodeInput(ParseArguments(arguments), "CreateAssetInput",
                            [&](Reader& rd) {
                              rd.Str("novel_id", a.novel_id)
                                  .Str("type", a.type)
                                  .Str("name", a.name)
                                  .Str("sub_type", a.sub_type)
                                  .Str("age", a.age)
                                  .Str("gender", a.gender)
                                  .Str("background", a.background)
                                  .Str("ability", a.ability)
                                  .Str("description", a.description)
                                  .Str("location", a.location)
                                  .Str("purpose", a.purpose)
                                  .Str("foreshadowing", a.foreshadowing)
                                  .Str("resolution", a.resolution)
                                  .Str("related_chapters", a.related_chapters)
                                  .Str("content", a.content)
                                  .Int("appear_chapter", a.appear_chapter);
                            });
      !st) {
    return util::Fail(st.error());
  }
  if (a.type.empty()) return ErrorResult("资产类型不能为空");
  if (a.name.empty()) return ErrorResult("资产名称不能为空");
  // The label lookup is also the validity check, since an unknown type has an empty label. A valid
  // label is reused as type_name in the answer.
  const std::string label = AssetTypeLabel(a.type);
  if (label.empty()) return ErrorResult("无效的资产类型，必须是：character/faction/location/item/quest/background");
  // Set here and not read from the arguments, so a new asset starts active, and the answer can
  // state true as a constant.
  a.is_active = true;
  // As with chapters, the id reported below is known only after this call.
  if (auto st = Store->CreateAsset(a); !st) return toolErrorf("创建资产失败: {}", st.error().message);
  Ordered o = Ordered::object();
  o["id"] = a.id;
  o["is_active"] = true;
  o["name"] = a.name;
  o["refresh"] = "assets";
  o["type"] = a.type;
  o["type_name"] = label;
  return DumpSorted(std::move(o));
}

// ---- get_chapter_id_by_index ----

util::Result<ToolDescription> GetChapterIDByIndexTool::Describe(const CallContext&) const {
  // The description tells the caller to use this tool first when a user names a chapter by number,
  // because the chapter tools below take an id.
  return MakeDescription("get_chapter_id_by_index",
                         "根据章节序号（从1开始，第7章即 chapter_index=7）获取章节ID。当用户提到“第N章”时，"
                         "应先使用此工具获取章节ID，再把它传给其他需要 chapter_id 的工具。",
                         {kInjectedNovelID, {"chapter_index", "integer", "章节序号（从1开始）", true}});
}

util::Result<std::string> GetChapterIDByIndexTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id;
  int64_t index = 0;
  if (auto st = DecodeInput(ParseArguments(arguments), "GetChapterIDByIndexInput",
                            [&](Reader& rd) { rd.Str("novel_id", novel_id).Int("chapter_index", index); });
      !st) {
    return util::Fail(st.error());
  }
  // The index goes to the store unchanged, counted from 1, so chapter 7 is asked for as 7. There
  // is no range check before the lookup.
  auto c = Store->GetChapterByIndex(novel_id, index);
  // Whatever makes the lookup fail, the answer is that the chapter was not found; the store's own
  // message is not passed on.
  if (!c) return toolErrorf("未找到第{}章", index);
  Ordered o = Ordered::object();
  o["chapter_id"] = c->id;
  // This echoes the requested number, while the id and title come from the chapter found.
  o["chapter_index"] = index;
  o["chapter_title"] = c->title;
  o["message"] = fmt::format("第{}章《{}》的ID是: {}", index, c->title, c->id);
  return DumpSorted(std::move(o));
}

// ---- navigate_to_editor ----

util::Result<ToolDescription> NavigateToEditorTool::Describe(const CallContext&) const {
  return MakeDescription(
      "navigate_to_editor",
      "打开当前小说中某个章节的编辑器页面，需要提供章节ID。可通过 ai_action 指定打开后自动执行的AI操作"
      "（polish润色、continue续写或generate生成），并通过 ai_prompt 传入该操作的提示词。",
      {kInjectedNovelID,
       {"chapter_id", "string", "章节ID", true},
       {"ai_action", "string",
        "跳转后自动触发的AI操作类型：polish(润色)/continue(续写)/generate(生成)。不传则仅跳转不触发AI操作", false},
       {"ai_prompt", "string", "AI操作的自定义提示词，会自动填入提示词输入框。仅在ai_action有值时有效", false}});
}

// Builds the editor path for a chapter, with a query part only when an action is given.
util::Result<std::string> NavigateToEditorTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id, chapter_id, action, prompt;
  // The two tools that take a chapter_id parse their arguments with flexibleUnmarshal, the other
  // four with ParseArguments.
  if (auto st = DecodeInput(flexibleUnmarshal(arguments), "NavigateToEditorInput",
                            [&](Reader& rd) {
                              rd.Str("novel_id", novel_id)
                                  .Str("chapter_id", chapter_id)
                                  .Str("ai_action", action)
                                  .Str("ai_prompt", prompt);
                            });
      !st) {
    return util::Fail(st.error());
  }
  // The lookup keeps a path to a missing chapter from being handed out, and supplies the title for
  // the messages.
  auto c = Store->GetChapter(novel_id, chapter_id);
  if (!c) return ErrorResult("章节不存在");
  std::string path = fmt::format("/editor/{}/{}", novel_id, chapter_id);
  Ordered nav = Ordered::object();
  Ordered o = Ordered::object();
  // Without an action the prompt is ignored, as the parameter description says.
  if (action.empty()) {
    nav["description"] = fmt::format("打开章节《{}》编辑器", c->title);
    nav["path"] = path;
    o["message"] = fmt::format("已为您打开章节《{}》的编辑器", c->title);
  } else {
    // The label serves the readable texts only; the query carries the action itself. An action
    // outside the three known ones is shown under its own name.
    std::string label = action == "polish" ? "润色" : action == "continue" ? "续写" : action == "generate" ? "生成" : action;
    std::string query = "action=" + action;
    // The prompt is free text, so it is escaped to keep an ampersand from starting a new
    // parameter: polish with "a&b" gives action=polish&prompt=a%26b.
    if (!prompt.empty()) query += "&prompt=" + QueryEscape(prompt);
    nav["description"] = fmt::format("打开章节《{}》编辑器并自动AI{}", c->title, label);
    nav["path"] = path + "?" + query;
    o["message"] = fmt::format("已为您打开章节《{}》的编辑器，正在自动启动AI{}", c->title, label);
  }
  o["navigate"] = std::move(nav);
  return DumpSorted(std::move(o));
}

// ---- navigate_to_novel_page ----

util::Result<ToolDescription> NavigateToNovelPageTool::Describe(const CallContext&) const {
  // The text says that no parameter is needed although novel_id is listed, because that one is
  // described as injected automatically.
  return MakeDescription("navigate_to_novel_page", "返回当前小说的详情页。无需任何参数。", {kInjectedNovelID});
}

// Makes no store lookup: the path is built from the id alone, so "n1" gives "/novel/n1".
util::Result<std::string> NavigateToNovelPageTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id;
  if (auto st = DecodeInput(ParseArguments(arguments), "NavigateToNovelPageInput",
                            [&](Reader& rd) { rd.Str("novel_id", novel_id); });
      !st) {
    return util::Fail(st.error());
  }
  Ordered nav = Ordered::object();
  nav["description"] = "返回小说详情页";
  nav["path"] = "/novel/" + novel_id;
  Ordered o = Ordered::object();
  o["message"] = "已为您返回小说详情页";
  o["navigate"] = std::move(nav);
  return DumpSorted(std::move(o));
}

// ---- update_chapter_content ----

util::Result<ToolDescription> UpdateChapterContentTool::Describe(const CallContext&) const {
  return MakeDescription("update_chapter_content", "更新指定章节的正文内容。相当于在编辑器中修改正文后点击保存按钮。",
                         {kInjectedNovelID,
                          {"chapter_id", "string", "章节ID", true},
                          {"content", "string", "新的章节正文内容", true}});
}

// Replaces the chapter's whole text, then refreshes the novel's statistics. Title and word count
// in the answer come from the chapter that the write returns.
util::Result<std::string> UpdateChapterContentTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id, chapter_id, content;
  if (auto st = DecodeInput(flexibleUnmarshal(arguments), "UpdateChapterContentInput",
                            [&](Reader& rd) {
                              rd.Str("novel_id", novel_id).Str("chapter_id", chapter_id).Str("content", content);
                            });
      !st) {
    return util::Fail(st.error());
  }
  if (chapter_id.empty()) return ErrorResult("章节ID不能为空");
  // An empty text is refused, so this tool cannot be used to blank a chapter.
  if (content.empty()) return ErrorResult("章节内容不能为空");
  // Reading the chapter first lets a failed lookup be reported with its own message before
  // anything is written.
  auto c = Store->GetChapter(novel_id, chapter_id);
  if (!c) return toolErrorf("获取章节失败: {}", c.error().message);
  // The text it replaces is kept as a snapshot, so a rewrite by the model can be undone.
  auto written = Store->ReplaceChapterContent(novel_id, chapter_id, content);
  // Returning here skips the refresh below, so the statistics are recomputed only after a
  // successful write. As in create_chapter, a failed refresh does not turn the answer into an
  // error.
  if (!written) return toolErrorf("更新章节失败: {}", written.error().message);
  (void)Stats->RefreshNovelStats(novel_id);
  Ordered o = Ordered::object();
  o["chapter_id"] = chapter_id;
  o["chapter_title"] = written->title;
  o["message"] = fmt::format("已成功更新章节《{}》的正文内容", written->title);
  o["refresh"] = "chapters";
  o["word_count"] = written->word_count;
  return DumpSorted(std::move(o));
}

}  // namespace ai::tools
