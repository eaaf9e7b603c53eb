/*
 * Lets the model list the writer's novels, switch to one, create one and change its basic fields.
 * Each Invoke decodes its arguments where it takes any, calls Store and writes a JSON text. Two
 * kinds of failure are kept apart: arguments that cannot be decoded give a failed Result, while
 * store errors and missing values give a successful Result whose text is an error object the model
 * can read. Keys such as "switch", "refresh" and "navigate" travel in the result beside the data;
 * nothing here acts on them.
 */
#include "ai/tools/novel.h"

#include "ai/tools/common.h"
#include "util/json.h"

namespace ai::tools {

using util::json::Ordered;
using util::json::Reader;

// ---- list_novels ----

util::Result<ToolDescription> ListNovelsTool::Describe(const CallContext&) const {
  return MakeDescription("list_novels", "查询所有小说列表，返回每本小说的ID、标题、类型、状态、章节数、字数等信息。", {});
}

util::Result<std::string> ListNovelsTool::Invoke(const CallContext&, const std::string&) const {
  auto list = Store->ListNovels();
  if (!list) return toolErrorf("获取小说列表失败: {}", list.error().message);
  // With no novels the result is an object with a hint, not an empty array, so a reader of this
  // text must expect both shapes.
  if (list->empty()) return std::string(R"({"info": "暂无小说，可以使用 create_novel 工具创建"})");
  Ordered out = Ordered::array();
  for (const auto& n : *list) {
    // The array is written with Dump, so the keys appear in the order they are set here.
    Ordered b = Ordered::object();
    b["id"] = n.id;
    b["title"] = n.title;
    b["genre"] = n.genre;
    b["status"] = n.status;
    b["actual_chapter_count"] = n.actual_chapter_count;
    b["actual_word_count"] = n.actual_word_count;
    b["updated_at"] = n.updated_at.FormatLayout("YYYY-MM-DD hh:mm");
    out.push_back(std::move(b));
  }
  return util::json::Dump(out);
}

// ---- switch_novel ----

util::Result<ToolDescription> SwitchNovelTool::Describe(const CallContext&) const {
  return MakeDescription("switch_novel",
                         "切换到指定小说的上下文。切换后对话将围绕该小说展开，并可以使用该小说的查询和操作工具。"
                         "需要提供小说ID。",
                         {{"novel_id", "string", "要切换到的小说ID", true}});
}

util::Result<std::string> SwitchNovelTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id;
  if (auto st = DecodeInput(ParseArguments(arguments), "SwitchNovelInput",
                            [&](Reader& rd) { rd.Str("novel_id", novel_id); });
      !st) {
    return util::Fail(st.error());
  }
  auto n = Store->GetNovel(novel_id);
  // Every failure of GetNovel gives this one text; the store's own message is not passed on.
  if (!n) return ErrorResult("小说不存在，请使用 list_novels 查看可用小说");
  Ordered o = Ordered::object();
  o["message"] = fmt::format("已切换到小说《{}》", n->title);
  o["novel_id"] = n->id;
  // The method itself changes nothing; this key is how the result tells that the conversation
  // should move to novel_id.
  o["switch"] = "novel";
  o["title"] = n->title;
  return DumpSorted(std::move(o));
}

// ---- create_novel ----

util::Result<ToolDescription> CreateNovelTool::Describe(const CallContext&) const {
  return MakeDescription("create_novel", "创建一本新小说。需要提供小说标题，其他参数可选。创建成功后返回小说ID和基本信息。",
                         {{"title", "string", "小说标题", true},
                          {"genre", "string", "小说类型（如玄幻、都市、科幻等）", false},
                          {"description", "string", "小说简介", false},
                          {"novel_type", "string", "小说形式（长篇/短篇/中篇）", false},
                          {"target_words", "integer", "目标字数", false},
                          {"words_per_chapter", "integer", "每章目标字数", false}});
}

util::Result<std::string> CreateNovelTool::Invoke(const CallContext&, const std::string& arguments) const {
  Novel n;
  if (auto st = DecodeInput(ParseArguments(arguments), "CreateNovelInput",
                            [&](Reader& rd) {
                              rd.Str("title", n.title)
                                  .Str("genre", n.genre)
                                  .Str("description", n.description)
                                  .Str("novel_type", n.novel_type)
                                  .Int("target_words", n.target_words)
                                  .Int("words_per_chapter", n.words_per_chapter);
                            });
      !st) {
    return util::Fail(st.error());
  }
  // The schema marks the title as required, but decoding does not enforce that. This check stops a
  // missing title as well as an empty one before the store is called.
  if (n.title.empty()) return ErrorResult("小说标题不能为空");
  // No status key is bound above, so the arguments cannot choose another starting status.
  n.status = "draft";
  if (auto st = Store->CreateNovel(n); !st) return toolErrorf("创建小说失败: {}", st.error().message);
  Ordered o = Ordered::object();
  o["genre"] = n.genre;
  // The id is not set in this method: it is whatever CreateNovel left in n, so the result must be
  // built after that call.
  o["id"] = n.id;
  o["message"] = fmt::format("小说《{}》创建成功", n.title);
  // An id of "42" gives "/novel/42".
  o["navigate"] = "/novel/" + n.id;
  o["refresh"] = "novels";
  // Repeats the status set before the store call; the two must change together.
  o["status"] = "draft";
  o["title"] = n.title;
  return DumpSorted(std::move(o));
}

// ---- update_novel ----

util::Result<ToolDescription> UpdateNovelTool::Describe(const CallContext&) const {
  return MakeDescription("update_novel", "修改小说的基本信息，包括标题、类型、简介、状态、目标字数等。只需传入要修改的字段。",
                         {{"novel_id", "string", "小说ID", true},
                          {"title", "string", "新标题", false},
                          {"genre", "string", "小说类型", false},
                          {"description", "string", "小说简介", false},
                          {"status", "string", "状态（draft/writing/completed）", false},
                          {"target_words", "integer", "目标字数", false}});
}

util::Result<std::string> UpdateNovelTool::Invoke(const CallContext&, const std::string& arguments) const {
  std::string novel_id, title, genre, description, status;
  // Empty texts and 0 double as "not given". A call with {"title": "", "target_words": 0}
  // therefore leaves both fields as they are, and this tool cannot clear a field.
  int64_t target_words = 0;
  if (auto st = DecodeInput(ParseArguments(arguments), "UpdateNovelInput",
                            [&](Reader& rd) {
                              rd.Str("novel_id", novel_id)
                                  .Str("title", title)
                                  .Str("genre", genre)
                                  .Str("description", description)
                                  .Str("status", status)
                                  .Int("target_words", target_words);
                            });
      !st) {
    return util::Fail(st.error());
  }
  if (novel_id.empty()) return ErrorResult("小说ID不能为空");
  // The stored novel is loaded first and the given fields are laid over it, so fields the call
  // does not name go back to the store with their old values.
  auto n = Store->GetNovel(novel_id);
  if (!n) return ErrorResult("小说不存在");
  if (!title.empty()) n->title = title;
  if (!genre.empty()) n->genre = genre;
  if (!description.empty()) n->description = description;
  if (!status.empty()) n->status = status;
  // Negative targets are ignored like 0, without an error.
  if (target_words > 0) n->target_words = target_words;
  if (auto st = Store->UpdateNovel(*n); !st) return toolErrorf("更新小说失败: {}", st.error().message);
  Ordered o = Ordered::object();
  // The result is read from the merged novel, so a call that changes only the genre still reports
  // the current title and status.
  o["genre"] = n->genre;
  o["id"] = n->id;
  o["message"] = fmt::format("小说《{}》更新成功", n->title);
  o["refresh"] = "novels";
  o["status"] = n->status;
  o["title"] = n->title;
  return DumpSorted(std::move(o));
}

}  // namespace ai::tools
