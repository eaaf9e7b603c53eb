/*
 * Runs one round of a scripted dialogue: the model first acts as a director that returns a JSON
 * plan, then plays each planned character in turn. A scene read once from the store supplies
 * chapter, cast and narrative to the prompt builders, which render templates and fall back to
 * short fixed texts. Stored history is trimmed to what the context window leaves beside the
 * prompts and the answer. Replies are streamed to the caller as events and fed to the characters
 * that speak later in the round. A separate entry point uses the same scene to write an opening
 * directive.
 */
#include "ai/agents/dialogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "ai/agents/conversation.h"
#include "ai/model/chat_model.h"
#include "ai/prompts/manager.h"
#include "ai/tokenizer/tokenizer.h"
#include "filestore/store.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ai {
namespace {

using filestore::Asset;
using filestore::Chapter;
using filestore::Novel;

constexpr const char* kDirectorLabel = "【导演】";
// Shared by buildDirectorUserPrompt, which prints this many lines, and DialogueHistoryWindowStart,
// which charges for them. Both must use the same number or the token budget no longer matches the
// prompt.
constexpr size_t kDirectorHistoryLines = 20;

// The first n bytes followed by "..." when the text is longer (the cut may split a character).
std::string CutBytesWithEllipsis(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  return s.substr(0, n) + "...";
}

// A missing novel yields an empty role line, so the prompt builders can use the result without
// testing the pointer.
std::string RoleLine(const Novel* novel) { return novel ? novel->RolePrompt() : std::string(); }

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += "、";
    out += tags[i];
  }
  return out;
}

// The name shown for a speaker: the cast's name, else the id itself.
std::string SpeakerName(const DialogueCast& cast, const std::string& id) {
  const Asset* a = cast.Find(id);
  return a && !a->name.empty() ? a->name : id;
}

// The director's view of one history line, as its user prompt shows it.
std::string DirectorHistoryLine(const DialogueCast& cast, const DialogueHistoryItem& item) {
  if (item.is_director) return fmt::format("{}：{}\n", kDirectorLabel, item.content);
  std::string s = fmt::format("{}：{}\n", SpeakerName(cast, item.character_id), item.content);
  // The action hint goes on a line of its own under the speech, and only when there is one.
  if (!item.action_hint.empty()) s += fmt::format("（{}）\n", item.action_hint);
  return s;
}

// A message before role mapping: role may be "system" here, and BuildMessages decides what is
// finally sent.
struct HeldMessage {
  std::string role;
  std::string content;
};

// The system prompt followed by the held messages, laid out by an unbound conversation (which
// holds no summary): "assistant" kept, every other role sent as "user".
std::vector<ModelMessage> ConversationMessages(const std::string& system_prompt,
                                               const std::vector<HeldMessage>& held) {
  // The empty session id makes the manager unbound, so AddMessage returns before it reaches the
  // store and the null pointer is not used.
  ConversationManager conv = NewConversationManager(nullptr, "", "");
  for (const auto& h : held) conv.AddMessage(h.role, h.content);
  return conv.BuildMessages(system_prompt);
}

ModelMessage UserMessage(std::string content) {
  ModelMessage m;
  m.Role = "user";
  m.Content = std::move(content);
  return m;
}

}  // namespace

// ---- records ----

util::json::Ordered ToJSON(const DialogueHistoryItem& item) {
  util::json::Ordered o = util::json::Ordered::object();
  o["character_id"] = item.character_id;
  o["content"] = item.content;
  // Optional fields are written only when they carry something, so a plain character line has just
  // its id and content.
  if (!item.action_hint.empty()) o["action_hint"] = item.action_hint;
  if (item.is_director) o["is_director"] = true;
  return o;
}

util::Status ReadDialogueHistoryItem(const util::json::Value& v, DialogueHistoryItem& out) {
  util::json::Reader r(v, "DialogueHistoryItem");
  r.Str("character_id", out.character_id)
      .Str("content", out.content)
      .Str("action_hint", out.action_hint)
      .Bool("is_director", out.is_director);
  return r.status();
}

// Fails when the text is not JSON or the reader reports an error. Whether a character_id belongs
// to the cast is not checked here; DialogueChat skips steps whose character it cannot find.
util::Result<DirectorResponse> ParseDirectorResponse(std::string_view json) {
  auto v = util::json::Parse(json);
  if (!v) return util::Fail(v.error());
  DirectorResponse resp;
  util::json::Reader r(*v, "DirectorResponse");
  r.List<DirectorStep>("steps", resp.steps, [](const util::json::Value& e, DirectorStep& s) {
    util::json::Reader sr(e, "DirectorStep");
    sr.Str("character_id", s.character_id)
        .Str("emotion", s.emotion)
        .Str("action_hint", s.action_hint)
        .Str("skeleton", s.skeleton);
    return sr.status();
  });
  if (!r.ok()) return util::Fail(*r.error());
  return resp;
}

// Keeps the order of ids, ignores repeats and drops ids that are not among the active assets. With
// a and b active, the ids b, a, b, x give the cast b, a. The result may be empty, which ReadScene
// turns into an error.
DialogueCast DialogueCast::Choose(const std::vector<filestore::Asset>& active,
                                  const std::vector<std::string>& ids) {
  DialogueCast cast;
  for (const auto& id : ids) {
    if (cast.Find(id)) continue;
    auto it = std::find_if(active.begin(), active.end(), [&](const Asset& a) { return a.id == id; });
    if (it != active.end()) cast.Add(*it);
  }
  return cast;
}

void DialogueCast::Add(filestore::Asset a) { chars_.push_back(std::move(a)); }

// The pointer refers to an asset held inside the cast, so it must not outlive the cast. Null means
// the id is unknown.
const filestore::Asset* DialogueCast::Find(std::string_view id) const {
  for (const auto& a : chars_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// ---- prompt builders ----

std::string buildDialogueNarrativeContext(const Chapter& chapter, const std::vector<Chapter>& chapters) {
  std::string s = "## 叙事上下文\n";

  std::vector<const Chapter*> earlier;
  // Walks the list from its end and stops after three earlier chapters, which are the nearest ones
  // when the list is in ascending index order. For chapter 5 of 1 to 6 it collects 4, 3, 2, and
  // the reverse below restores 2, 3, 4.
  for (auto it = chapters.rbegin(); it != chapters.rend() && earlier.size() < 3; ++it) {
    if (it->index < chapter.index) earlier.push_back(&*it);
  }
  std::reverse(earlier.begin(), earlier.end());
  if (!earlier.empty()) {
    s += "### 前情回顾\n";
    for (const Chapter* c : earlier) {
      // A chapter without a summary prints nothing but has still taken one of the three places.
      if (!c->summary.empty()) s += fmt::format("第{}章《{}》：{}\n", c->index, c->title, c->summary);
    }
  }

  s += fmt::format("\n### 本章大纲（第{}章《{}》）\n", chapter.index, chapter.title);
  // The order of this table is the order of the printed lines. It points at the chapter's own
  // strings, so nothing is copied.
  const std::pair<const char*, const std::string*> own[] = {
      {"- 摘要：{}\n", &chapter.outline_summary},
      {"- 核心事件：{}\n", &chapter.outline_core_event},
      {"- 场景拆解：{}\n", &chapter.outline_scene_breakdown},
      {"- 章节钩子：{}\n", &chapter.outline_hook},
      {"- 节奏：{}\n", &chapter.outline_pacing},
  };
  bool any = false;
  for (const auto& [format, value] : own) {
    if (value->empty()) continue;
    // The format comes from a table and is not a compile-time constant at this call, so fmt needs
    // it marked as a runtime format.
    s += fmt::format(fmt::runtime(format), *value);
    any = true;
  }
  if (!any) s += "（本章暂无大纲）\n";

  std::vector<const Chapter*> later;
  for (const auto& c : chapters) {
    // The range is by index, not by count: chapter 5 looks at 6, 7 and 8, and a gap in the
    // numbering simply gives fewer entries.
    if (c.index > chapter.index && c.index <= chapter.index + 3) later.push_back(&c);
  }
  if (!later.empty()) {
    s += "\n### 后续章节规划\n";
    s += "注意：本章的剧情推进不应超出以下章节的大纲范围，避免提前解决后续章节的核心事件。\n";
    for (const Chapter* c : later) {
      s += fmt::format("\n第{}章《{}》：\n", c->index, c->title);
      bool shown = false;
      // The comma operator makes both the append and the flag part of the one statement under the
      // if; splitting them needs braces.
      if (!c->outline_summary.empty()) s += fmt::format("- 摘要：{}\n", c->outline_summary), shown = true;
      if (!c->outline_core_event.empty())
        s += fmt::format("- 核心事件：{}\n", c->outline_core_event), shown = true;
      if (!c->outline_scene_breakdown.empty()) {
        s += fmt::format("- 场景拆解：{}\n", c->outline_scene_breakdown);
        shown = true;
      }
      if (!shown) s += "（暂无大纲）\n";
    }
  }
  return s;
}

std::string formatCharacterSummary(const Asset& c) {
  std::string s = "角色：" + c.name;
  if (!c.sub_type.empty()) s += "（" + c.sub_type + "）";
  if (!c.age.empty()) s += "，" + c.age + "岁";
  if (!c.gender.empty()) s += "，" + c.gender;
  if (!c.description.empty()) s += "，描述：" + CutBytesWithEllipsis(c.description, 100);
  // The id is printed so that the director can name the character in its plan: character_id is
  // matched against exactly this value by DialogueCast::Find.
  s += " [ID:" + c.id + "]";
  if (!c.current_status.empty()) s += "\n  当前状态：" + c.current_status;
  s += "\n";
  return s;
}

// Optional values are put into the template data only when present, so a missing novel or an empty
// genre leaves its key out altogether. If rendering fails, the problem is logged and a prompt made
// of the role line and one fixed instruction is used, so the round can go on.
std::string buildDirectorSystemPrompt(const Novel* novel, const DialogueCast& cast,
                                      const std::string& personality) {
  prompts::Data data = prompts::Data::object();
  data["RolePrompt"] = RoleLine(novel);
  // The personality is limited to 100 code points, counted as characters and not as bytes.
  if (!personality.empty()) data["DirectorPersonality"] = std::string(util::utf8::CutRunes(personality, 100));
  if (novel) {
    data["NovelTitle"] = novel->title;
    if (!novel->genre.empty()) data["NovelGenre"] = novel->genre;
    if (!novel->tags.empty()) data["NovelTagsJoined"] = JoinTags(novel->tags);
    if (!novel->description.empty())
      data["NovelDescriptionTruncated"] = CutBytesWithEllipsis(novel->description, 200);
  }
  std::string chars;
  for (const auto& c : cast.All()) chars += formatCharacterSummary(c);
  data["FormattedAIChars"] = std::move(chars);
  auto text = prompts::RenderDefault("system/dialogue_director", data);
  if (text) return std::move(*text);
  util::Logf("渲染对话导演模板失败: {}", text.error().message);
  return RoleLine(novel) +
         "作为执行导演，你负责分析用户（导演）的指令，规划这一轮对话的发言顺序和每个角色的表现方向。";
}

std::string buildDirectorUserPrompt(const Chapter& chapter, const DialogueCast& cast,
                                    const std::vector<DialogueHistoryItem>& history,
                                    const std::string& message, const std::string& narrative) {
  std::string formatted;
  // With 25 lines the printing starts at index 5. The comparison comes first because the sizes are
  // unsigned and 10 - 20 would wrap to a huge index.
  size_t from = history.size() > kDirectorHistoryLines ? history.size() - kDirectorHistoryLines : 0;
  for (size_t i = from; i < history.size(); ++i) formatted += DirectorHistoryLine(cast, history[i]);
  prompts::Data data = prompts::Data::object();
  data["ChapterTitle"] = chapter.title;
  data["NarrativeContext"] = narrative;
  data["FormattedHistory"] = std::move(formatted);
  data["DirectorMessage"] = message;
  auto text = prompts::RenderDefault("user/dialogue_director_user", data);
  if (text) return std::move(*text);
  util::Logf("渲染导演用户提示词模板失败: {}", text.error().message);
  // The fallback carries just the chapter title and the current instruction; history and narrative
  // are left out of it.
  return fmt::format("当前章节：{}\n\n## 本轮导演指令\n{}\n", chapter.title, message);
}

// Works in two stages: the chapter system prompt is completed with the role first, and the
// finished text then becomes one value of the character template. Each stage has its own fallback,
// so a failure in one does not prevent the other.
std::string buildCharacterSystemPrompt(const Novel* novel, const Asset& c) {
  const std::string role = RoleLine(novel);
  std::string chapter_prompt;
  if (auto p = prompts::RenderChapterSystemPrompt(role)) {
    chapter_prompt = std::move(*p);
  } else {
    chapter_prompt = prompts::DefaultChapterSystemPrompt();
    // The search resumes behind the inserted text. A role that itself contained {ROLE} would
    // otherwise be found again and again and the loop would not end. 6 is the length of the
    // placeholder.
    for (size_t pos = 0; (pos = chapter_prompt.find("{ROLE}", pos)) != std::string::npos;
         pos += role.size()) {
      chapter_prompt.replace(pos, 6, role);
    }
  }
  prompts::Data data = prompts::Data::object();
  data["RolePrompt"] = role;
  data["CharacterName"] = c.name;
  data["ChapterSystemPrompt"] = std::move(chapter_prompt);
  const std::pair<const char*, const std::string*> fields[] = {
      {"CharacterSubType", &c.sub_type},
      {"CharacterAge", &c.age},
      {"CharacterGender", &c.gender},
      {"CharacterDescription", &c.description},
      {"CharacterCurrentStatus", &c.current_status},
      {"CharacterDialogueReference", &c.dialogue_reference},
  };
  for (const auto& [key, value] : fields) {
    // Empty details are left out, so the template receives only what the asset really has.
    if (!value->empty()) data[key] = *value;
  }
  auto text = prompts::RenderDefault("system/dialogue_character", data);
  if (text) return std::move(*text);
  util::Logf("渲染对话角色模板失败: {}", text.error().message);
  // The same point of view as the template: the character is written in the third person.
  return fmt::format("{}你现在正在扮演角色【{}】。用第三人称描写该角色的言行举止。", role, c.name);
}

std::string buildCharacterContext(const Chapter& chapter, const std::string& narrative) {
  prompts::Data data = prompts::Data::object();
  data["ChapterTitle"] = chapter.title;
  data["NarrativeContext"] = narrative;
  auto text = prompts::RenderDefault("user/dialogue_character_context", data);
  if (text) return std::move(*text);
  util::Logf("渲染角色上下文模板失败: {}", text.error().message);
  return fmt::format("## 当前场景\n标题：{}\n", chapter.title);
}

// Carries the director's plan for this one step, namely emotion, action hint and skeleton,
// together with the user's instruction and the minimum length. The fallback text keeps the
// instruction, the name and the length but not the plan.
std::string buildCharacterFinalPrompt(const Asset& c, const DirectorStep& step, const std::string& message,
                                      int64_t min_chars) {
  prompts::Data data = prompts::Data::object();
  data["DirectorLabel"] = kDirectorLabel;
  data["DirectorMessage"] = message;
  data["StepEmotion"] = step.emotion;
  data["StepActionHint"] = step.action_hint;
  data["StepSkeleton"] = step.skeleton;
  data["CharacterName"] = c.name;
  data["MinCharCount"] = min_chars;
  auto text = prompts::RenderDefault("user/dialogue_character_final", data);
  if (text) return std::move(*text);
  util::Logf("渲染角色最终提示词模板失败: {}", text.error().message);
  return fmt::format("{}：{}\n\n请以角色【{}】的身份回复，不少于{}字。", kDirectorLabel, message, c.name,
                     min_chars);
}

// Lays the conversation out from the view of character c: system prompt, earlier history, replies
// of this round, scene context and last the instruction to answer. DialogueChat also calls it with
// an empty history to measure what the rest costs.
std::vector<ModelMessage> buildCharacterMessages(const Novel* novel, const Chapter& chapter, const Asset& c,
                                                 const std::vector<DialogueHistoryItem>& history,
                                                 const std::string& message, const DialogueCast& cast,
                                                 const DirectorStep& step, const std::string& narrative,
                                                 int64_t min_chars,
                                                 const std::vector<DialogueHistoryItem>& replies) {
  std::vector<HeldMessage> held;
  held.reserve(history.size() + replies.size());
  for (const auto& item : history) {
    // The character's own lines become "assistant" so the model sees them as its own speech.
    // Director lines are marked "system" here but leave ConversationMessages as "user", like the
    // lines of the other characters.
    std::string role = item.is_director ? "system" : (item.character_id == c.id ? "assistant" : "user");
    held.push_back({std::move(role), item.content});
  }
  for (const auto& r : replies) {
    if (r.character_id == c.id) {
      held.push_back({"assistant", r.content});
    } else {
      // Several other characters may have spoken in this round and all share the role "user", so
      // the name in front is what tells them apart.
      held.push_back({"user", fmt::format("{}：{}", SpeakerName(cast, r.character_id), r.content)});
    }
  }
  auto msgs = ConversationMessages(buildCharacterSystemPrompt(novel, c), held);
  if (auto ctx = buildCharacterContext(chapter, narrative); !ctx.empty())
    msgs.push_back(UserMessage(std::move(ctx)));
  // Kept as the last message, so the model answers this instruction and not an earlier line.
  msgs.push_back(UserMessage(buildCharacterFinalPrompt(c, step, message, min_chars)));
  return msgs;
}

// Here the roles are the other way round: the director's lines are "user" and character lines are
// "assistant". The newest lines appear a second time as text inside the final user prompt.
std::vector<ModelMessage> buildDirectorMessages(const Novel* novel, const Chapter& chapter,
                                                const DialogueCast& cast,
                                                const std::vector<DialogueHistoryItem>& history,
                                                const std::string& message, const std::string& personality,
                                                const std::string& narrative) {
  std::vector<HeldMessage> held;
  held.reserve(history.size());
  for (const auto& item : history) held.push_back({item.is_director ? "user" : "assistant", item.content});
  auto msgs = ConversationMessages(buildDirectorSystemPrompt(novel, cast, personality), held);
  msgs.push_back(UserMessage(buildDirectorUserPrompt(chapter, cast, history, message, narrative)));
  return msgs;
}

// ---- the history window ----

int64_t DialogueContextWindow(const filestore::AIProvider& provider, const std::string& model) {
  return ModelContextWindow(provider, model, kDialogueDefaultContextWindow);
}

// Returns the index of the oldest line to keep. It walks back from the newest line and adds up
// costs until the budget is passed; 0 means that everything fits and history.size() that nothing
// does. A negative budget, left when the prompts alone fill the window, keeps no line.
size_t DialogueHistoryWindowStart(const std::vector<DialogueHistoryItem>& history, int64_t budget,
                                  bool director, const DialogueCast* cast) {
  // Without a cast, speakers are shown by their ids, so the estimate can still be made.
  static const DialogueCast kNoCast;
  const DialogueCast& names = cast ? *cast : kNoCast;
  int64_t used = 0;
  size_t start = history.size();
  while (start > 0) {
    const auto& item = history[start - 1];
    int64_t cost = tokenizer::EstimateTokens(item.content) + kDialogueMessageOverhead;
    // The director gets its newest lines twice, once as messages and once inside the user prompt,
    // so those lines are charged for both. history.size() - start is the number of lines accepted
    // so far.
    if (director && history.size() - start < kDirectorHistoryLines) {
      cost += tokenizer::EstimateTokens(DirectorHistoryLine(names, item));
    }
    // Stops at the first line that does not fit, even if an older one would, so the kept history
    // has no gap. With costs 50, 300, 100 from oldest to newest and a budget of 250, only the last
    // is kept and 2 is returned.
    if (used + cost > budget) break;
    used += cost;
    --start;
  }
  return start;
}

// Uses the same cost per message as DialogueHistoryWindowStart, content plus overhead, so that the
// two figures can be set against one window.
int64_t EstimateMessagesTokens(const std::vector<ModelMessage>& msgs) {
  int64_t n = 0;
  for (const auto& m : msgs) n += tokenizer::EstimateTokens(m.Content) + kDialogueMessageOverhead;
  return n;
}

// ---- extractJSON ----

std::string extractJSON(std::string_view text) {
  size_t first = text.find('{');
  // Text without an opening brace goes back unchanged and is left for the parser to reject.
  if (first == std::string_view::npos) return std::string(text);
  size_t last = text.rfind('}');
  // Drops whatever surrounds the object: from the text plan: {"a":1} ok it returns {"a":1}.
  if (last != std::string_view::npos && last > first)
    return std::string(text.substr(first, last - first + 1));

  // Cut off: close what is open. Bytes of multi-byte characters never equal the ASCII marks
  // looked at here, so scanning bytes is scanning whole characters.
  std::string out(text.substr(first));
  bool escape = false, in_string = false;
  int depth = 0;
  for (char ch : out) {
    // The character after a backslash is passed over, so an escaped quote inside a string does not
    // count as its end.
    if (escape) {
      escape = false;
      continue;
    }
    if (ch == '\\' && in_string) {
      escape = true;
      continue;
    }
    if (ch == '"') {
      in_string = !in_string;
      continue;
    }
    // Braces inside a string are content and must not change the depth.
    if (in_string) continue;
    if (ch == '{') ++depth;
    if (ch == '}') --depth;
  }
  // The open string is the innermost item, so its quote has to come before the braces. For {"a":"b
  // the scan ends inside a string at depth 1, and the result is {"a":"b"}.
  if (in_string) out += '"';
  for (int i = 0; i < depth; ++i) out += '}';
  return out;
}

// ---- the round ----

namespace {

// What one round reads from the store, held by value so that the prompts of a round work from the
// same data. NovelPtr points into the scene, so the scene must outlive its users; it is null when
// the novel could not be read.
struct Scene {
  Chapter chapter;
  std::optional<Novel> novel;
  DialogueCast cast;
  std::string narrative;
  const Novel* NovelPtr() const { return novel ? &*novel : nullptr; }
};

// The chapter, the asset list and at least one matching character are required, and lacking any of
// them is an error. The novel and the chapter list are extras: when reading them fails, the
// prompts are built without them.
util::Result<Scene> ReadScene(filestore::FileStore& store, const std::string& novel_id,
                              const std::string& chapter_id, const std::vector<std::string>& ids) {
  Scene s;
  auto chapter = filestore::GetChapter(store, novel_id, chapter_id);
  if (!chapter) return util::Fail(chapter.error().Wrap("chapter not found"));
  s.chapter = std::move(*chapter);
  auto active = filestore::ListAssetsByActiveStatus(store, novel_id, true);
  if (!active) return util::Fail(active.error().Wrap("list assets"));
  s.cast = DialogueCast::Choose(*active, ids);
  if (s.cast.Empty()) return util::Fail("no valid AI characters found");
  if (auto n = filestore::GetNovel(store, novel_id)) s.novel = std::move(*n);
  std::vector<Chapter> chapters;
  // On failure the list stays empty, and the narrative then holds only the outline of this
  // chapter.
  if (auto l = filestore::ListChapters(store, novel_id)) chapters = std::move(*l);
  s.narrative = buildDialogueNarrativeContext(s.chapter, chapters);
  return s;
}

// Attaches a fresh log context, so that a model call carries the novel and the kind of work it was
// made for.
CallContext WithSource(const CallContext& ctx, const std::string& novel_id, const char* source) {
  auto log = std::make_shared<LogContext>();
  log->NovelID = novel_id;
  log->SourceType = source;
  return ctx.WithLogContext(std::move(log));
}

// start must not exceed history.size(); DialogueHistoryWindowStart keeps to that. A start equal to
// the size gives an empty list.
std::vector<DialogueHistoryItem> Tail(const std::vector<DialogueHistoryItem>& history, size_t start) {
  return std::vector<DialogueHistoryItem>(history.begin() + static_cast<std::ptrdiff_t>(start),
                                          history.end());
}

// An empty callback is allowed, and the callback's result is ignored, so a listener cannot stop
// the round.
void Emit(const DialogueEventCallback& on_event, DialogueEvent ev) {
  if (on_event) (void)on_event(ev);
}

}  // namespace

// Problems up to the director's answer come back as a failed status. From the parsing of the plan
// on, problems are reported as events and the status is success, so a caller has to watch the
// events too.
util::Status DialogueChat(const CallContext& ctx, filestore::FileStore& store, ModelCache& models,
                          const std::string& novel_id, const std::string& chapter_id,
                          const DialogueChatInput& in, const filestore::AIProvider& provider,
                          const std::string& model, const GenerationOptions& opts,
                          const DialogueEventCallback& on_event) {
  const int64_t min_chars = in.MinCharCount > 0 ? in.MinCharCount : kDefaultMinCharCount;
  const int64_t director_max = in.DirectorMaxTokens > 0 ? in.DirectorMaxTokens : kDefaultDirectorMaxTokens;

  auto scene = ReadScene(store, novel_id, chapter_id, in.AICharacterIDs);
  if (!scene) return util::Fail(scene.error());
  const Scene& sc = *scene;

  auto chat = GetChatModel(&models, ctx, provider, model, &store);
  if (!chat) return util::Fail(chat.error().Wrap("create director model"));
  // The window is looked up by the name the opened model reports, not by the model argument.
  const int64_t window = DialogueContextWindow(provider, (*chat)->ModelName());

  // The director sees the newest history that fits its window beside its prompts and its answer.
  std::vector<ModelMessage> director_msgs;
  {
    const std::vector<DialogueHistoryItem> none;
    // Measures the prompts with an empty history; what remains after them and the reserved answer
    // belongs to the history. For example, a window of 8000, an answer of 1000 and prompts of 2000
    // leave 5000 tokens.
    int64_t fixed = EstimateMessagesTokens(buildDirectorMessages(
        sc.NovelPtr(), sc.chapter, sc.cast, none, in.Message, in.DirectorPersonality, sc.narrative));
    size_t start = DialogueHistoryWindowStart(in.History, window - director_max - fixed, true, &sc.cast);
    if (start == 0) {
      director_msgs = buildDirectorMessages(sc.NovelPtr(), sc.chapter, sc.cast, in.History, in.Message,
                                            in.DirectorPersonality, sc.narrative);
    } else {
      util::Logf("[Dialogue] Director history cut to the newest {} of {} lines for a window of {} tokens",
                 in.History.size() - start, in.History.size(), window);
      director_msgs = buildDirectorMessages(sc.NovelPtr(), sc.chapter, sc.cast, Tail(in.History, start),
                                            in.Message, in.DirectorPersonality, sc.narrative);
    }
  }

  // Only temperature and top-p come from the caller. The answer limit must be director_max,
  // because the history budget above was worked out with it.
  GenerationOptions director_opts;
  director_opts.Temperature = opts.Temperature;
  director_opts.TopP = opts.TopP;
  director_opts.MaxTokens = director_max;
  auto reply =
      (*chat)->Generate(WithSource(ctx, novel_id, "dialogue_director"), director_msgs, &director_opts);
  if (!reply) return util::Fail(reply.error().Wrap("director analysis failed"));

  const std::string raw = reply->Content;
  const std::string trimmed(util::utf8::TrimSpace(raw));
  util::Logf("[Dialogue] Director raw response: {}", trimmed);
  // The plan is read from the trimmed answer, while the untrimmed one is kept for the error event.
  auto plan = ParseDirectorResponse(extractJSON(trimmed));
  if (!plan) {
    DialogueEvent ev;
    ev.Type = "error";
    ev.Error = "执行导演分析结果解析失败: " + raw;
    Emit(on_event, std::move(ev));
    // An unreadable plan ends the round after the "error" event; no "done" follows.
    return {};
  }

  GenerationOptions char_opts;
  char_opts.Temperature = opts.Temperature;
  char_opts.TopP = opts.TopP;
  char_opts.MaxTokens = kCharacterMaxTokens;
  const CallContext char_ctx = WithSource(ctx, novel_id, "dialogue");
  std::vector<DialogueHistoryItem> replies;

  // Characters speak in the order of the plan, one after another, since each prompt includes the
  // replies given before it. A character may have several steps.
  for (const auto& step : plan->steps) {
    const Asset* c = sc.cast.Find(step.character_id);
    // A step for an id outside the cast is passed over without an event.
    if (!c) continue;
    Emit(on_event, {.Type = "dialogue_start", .CharacterID = step.character_id, .CharacterName = c->name});

    const std::vector<DialogueHistoryItem> none;
    // The replies of this round count as fixed cost and are not trimmed. As they pile up, later
    // characters get less of the older history.
    int64_t fixed = EstimateMessagesTokens(buildCharacterMessages(
        sc.NovelPtr(), sc.chapter, *c, none, in.Message, sc.cast, step, sc.narrative, min_chars, replies));
    // No director flag here: a character prompt contains each history line once, so no second
    // charge applies.
    size_t start = DialogueHistoryWindowStart(in.History, window - kCharacterMaxTokens - fixed, false);
    auto msgs = buildCharacterMessages(sc.NovelPtr(), sc.chapter, *c,
                                       start == 0 ? in.History : Tail(in.History, start), in.Message, sc.cast,
                                       step, sc.narrative, min_chars, replies);

    auto stream = (*chat)->Stream(char_ctx, msgs, &char_opts);
    if (!stream) {
      // "dialogue_start" has already gone out, so the matching "dialogue_end" carries the error
      // and closes it. No reply is recorded, and the next step is tried.
      Emit(on_event, {.Type = "dialogue_end",
                      .CharacterID = step.character_id,
                      .CharacterName = c->name,
                      .ActionHint = step.action_hint,
                      .Error = stream.error().message});
      continue;
    }
    std::string answer;
    std::string failure;  // a stream that broke off: the writer sees the cut answer as cut
    int64_t chunks = 0;
    for (;;) {
      // Recv has three outcomes: an error, an empty value at the normal end, or a piece of text.
      // An error ends only this character's stream and keeps the text received so far.
      auto piece = (*stream)->Recv();
      if (!piece) {
        failure = piece.error().message;
        util::Logf("[Dialogue] Char {} stream error: {}", step.character_id, failure);
        break;
      }
      if (!*piece) {
        util::Logf("[Dialogue] Char {} stream completed, {} chunks, {} chars", step.character_id, chunks,
                   util::utf8::Count(answer));
        break;
      }
      const std::string& content = (*piece)->Content;
      // Pieces without text are neither counted nor sent as events.
      if (content.empty()) continue;
      answer += content;
      ++chunks;
      Emit(on_event, {.Type = "dialogue_chunk", .Content = content, .CharacterID = step.character_id});
    }
    (*stream)->Close();
    // The event takes a copy of the answer, because the original is moved into replies right after
    // it; the two steps must keep this order.
    Emit(on_event, {.Type = "dialogue_end",
                    .Content = answer,
                    .CharacterID = step.character_id,
                    .CharacterName = c->name,
                    .ActionHint = step.action_hint,
                    .Error = std::move(failure)});
    // A broken-off answer is recorded as well, so the following characters react to the same text
    // the listener received.
    replies.push_back(
        {.character_id = step.character_id, .content = std::move(answer), .action_hint = step.action_hint});
  }
  // Sent once the plan is worked through, even if single characters failed; their errors are in
  // their own "dialogue_end" events.
  Emit(on_event, {.Type = "done"});
  return {};
}

// Makes one blocking model call on the same scene data as DialogueChat, but with no history and no
// events. Each failure in reading the scene, opening the model or generating is returned to the
// caller; a failed template only switches to a fixed prompt.
util::Result<std::string> GenerateOpeningDirective(const CallContext& ctx, filestore::FileStore& store,
                                                   ModelCache& models, const std::string& novel_id,
                                                   const std::string& chapter_id,
                                                   const OpeningDirectiveInput& in,
                                                   const filestore::AIProvider& provider,
                                                   const std::string& model, const GenerationOptions& opts) {
  auto scene = ReadScene(store, novel_id, chapter_id, in.AICharacterIDs);
  if (!scene) return util::Fail(scene.error());
  const Scene& sc = *scene;

  // A shorter list than the one from formatCharacterSummary: ids are left out because the answer
  // is free text and no code looks characters up in it.
  std::string chars;
  for (const auto& c : sc.cast.All()) {
    chars += "- " + c.name;
    if (!c.sub_type.empty()) chars += "（" + c.sub_type + "）";
    if (!c.current_status.empty()) chars += "：" + c.current_status;
    chars += "\n";
  }
  prompts::Data data = prompts::Data::object();
  data["RolePrompt"] = RoleLine(sc.NovelPtr());
  data["ChapterTitle"] = sc.chapter.title;
  data["NarrativeContext"] = sc.narrative;
  data["FormattedCharacters"] = std::move(chars);
  std::string prompt;
  if (auto text = prompts::RenderDefault("user/dialogue_opening_directive", data)) {
    prompt = std::move(*text);
  } else {
    util::Logf("渲染开场导演指令模板失败: {}", text.error().message);
    prompt = fmt::format("请根据第{}章的大纲生成一条开场导演指令，50-150字。", sc.chapter.title);
  }

  auto chat = GetChatModel(&models, ctx, provider, model, &store);
  if (!chat) return util::Fail(chat.error().Wrap("create model"));
  GenerationOptions o;
  o.Temperature = opts.Temperature;
  o.TopP = opts.TopP;
  // The length limit is fixed for this task and replaces whatever limit the caller's options hold.
  o.MaxTokens = kOpeningDirectiveMaxTokens;
  auto reply =
      (*chat)->Generate(WithSource(ctx, novel_id, "dialogue_director"), {UserMessage(std::move(prompt))}, &o);
  if (!reply) return util::Fail(reply.error().Wrap("generate opening directive"));
  std::string text(util::utf8::TrimSpace(reply->Content));
  util::Logf("[Dialogue] Generated opening directive: {}", text);
  return text;
}

}  // namespace ai
