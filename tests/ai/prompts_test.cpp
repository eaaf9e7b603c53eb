// The template manager, the built-in template tree and what each template gives for the data its
// renderer passes.
#include <gtest/gtest.h>

#include <set>

#include "ai/prompts/manager.h"

namespace {

using ai::prompts::Data;
using ai::prompts::MemoryFileTree;

// The default manager is shared by the whole process, so tests that install one would otherwise
// affect whichever test runs next.
class PromptManagerTest : public testing::Test {
 protected:
  // Each test starts without a default manager; the one in place before comes back after it.
  void SetUp() override { saved_ = ai::prompts::SwapDefaultManagerForTesting(nullptr); }
  void TearDown() override { ai::prompts::SwapDefaultManagerForTesting(saved_); }
  // Null when no default manager was in place, in which case TearDown puts null back.
  std::shared_ptr<const ai::prompts::TemplateManager> saved_;
};

// A key is the path without the leading templates/ and without .md.tmpl. A file ending in plain
// .tmpl is loaded too but keeps that ending in its key, while a .md file is ignored.
TEST_F(PromptManagerTest, KeysFollowFileNames) {
  MemoryFileTree tree;
  tree.Add("templates/user/a.md.tmpl", "A{{.X}}");
  tree.Add("templates/user/b.tmpl", "B");
  tree.Add("templates/user/notes.md", "not loaded");
  tree.Add("templates/system/c.md.tmpl", "C");
  auto r = ai::prompts::NewTemplateManager(tree);
  ASSERT_TRUE(r.status);
  // The keys come back sorted: system/c stands first although it was added last.
  EXPECT_EQ(r.manager->Keys(), (std::vector<std::string>{"system/c", "user/a", "user/b.tmpl"}));
  EXPECT_EQ(r.manager->Render("user/a", {{"X", 1}}).value(), "A1");
  // An unknown key is an ordinary error result that names the key, so callers can report it or
  // fall back.
  auto missing = r.manager->Render("user/notes", Data::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "模板 user/notes 不存在");
}

// A failed load still hands back a usable manager. Callers must look at the status, because a
// non-null manager alone does not mean that every template is there.
TEST_F(PromptManagerTest, LoadingStopsAtTheFirstBadFileAndKeepsWhatLoaded) {
  MemoryFileTree unreadable;
  unreadable.Add("templates/a.md.tmpl", "ok");
  unreadable.AddUnreadable("templates/b.md.tmpl", "permission denied");
  unreadable.Add("templates/c.md.tmpl", "never reached");
  auto r = ai::prompts::NewTemplateManager(unreadable);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message, "读取模板文件 templates/b.md.tmpl 失败: permission denied");
  // Only the file before the unreadable one is held; the one after it was not tried.
  EXPECT_EQ(r.manager->Keys(), std::vector<std::string>{"a"});

  MemoryFileTree bad;
  bad.Add("templates/a.md.tmpl", "ok");
  // The unclosed if stands on the second line, which is why the message below says :2.
  bad.Add("templates/b.md.tmpl", "x\n{{if .A}}");
  bad.Add("templates/c.md.tmpl", "never reached");
  // The default manager is kept also when loading stopped part-way.
  auto st = ai::prompts::InitDefaultManager(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message,
      "解析模板 templates/b.md.tmpl 失败: template: templates/b.md.tmpl:2: unexpected EOF: {{if}} without "
      "{{end}}");
  // The template loaded before the parse error renders through the default manager, and the one
  // after the error is reported as unknown.
  EXPECT_EQ(ai::prompts::RenderDefault("a").value(), "ok");
  EXPECT_EQ(ai::prompts::RenderDefault("c").error().message, "模板 c 不存在");
}

// Variables given to the manager act as defaults for every render, and the caller's data wins over
// them. Here A comes from the variables and B from the data, giving va/given.
TEST_F(PromptManagerTest, VariablesFillInWhatTheDataLacks) {
  MemoryFileTree tree;
  tree.Add("templates/t.md.tmpl", "{{.A}}/{{.B}}");
  auto r = ai::prompts::NewTemplateManager(tree, {{"A", "va"}, {"B", "vb"}});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.manager->Render("t", {{"B", "given"}}).value(), "va/given");
  // Data must be a JSON object even when the variables could fill every field.
  auto bad = r.manager->Render("t", Data::array());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "渲染模板 t 失败: template: templates/t.md.tmpl: data must be an object, got array");
}

// Relies on SetUp having removed the default manager. Before initialization a render returns an
// error, and the same call succeeds once the embedded tree is loaded.
TEST_F(PromptManagerTest, RenderDefaultBeforeStartUpFails) {
  auto r = ai::prompts::RenderDefault("user/chapter_base", {{"ChapterIndex", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "默认模板管理器未初始化");
  ASSERT_TRUE(ai::prompts::InitDefaultManagerFromEmbed());
  // Only ChapterIndex is passed, so the fields the data lacks do not make rendering fail.
  EXPECT_TRUE(ai::prompts::RenderDefault("user/chapter_base", {{"ChapterIndex", 1}}));
}

// Compares the complete list, so adding, renaming or removing a built-in template must be matched
// here. The entries have to stay in sorted order because Keys() returns them that way.
TEST(PromptTreeTest, HoldsExactlyTheBuiltInKeys) {
  auto r = ai::prompts::NewTemplateManager(ai::prompts::EmbeddedTree());
  ASSERT_TRUE(r.status) << r.status.error().message;
  const std::vector<std::string> want = {
      "agent/no_novel",
      "agent/with_novel",
      "system/asset_analyze",
      "system/asset_generate",
      "system/auto_create_asset",
      "system/auto_create_character",
      "system/chapter",
      "system/character_dynamic_update",
      "system/dialogue_character",
      "system/dialogue_director",
      "system/outline_fill",
      "system/outline_generate",
      "system/quest_progress_update",
      "system/style_learn",
      "system/style_learner",
      "system/tool_instruction",
      "user/asset_analyze",
      "user/asset_generate",
      "user/asset_generate_chat",
      "user/auto_create_asset",
      "user/chapter_base",
      "user/character_dynamic_update",
      "user/continue_chapter",
      "user/dialogue_character_context",
      "user/dialogue_character_final",
      "user/dialogue_director_user",
      "user/dialogue_opening_directive",
      "user/flesh_out",
      "user/generate_chapter",
      "user/outline_fill",
      "user/outline_generate",
      "user/polish_chapter",
      "user/quest_progress_update",
      "user/skeleton",
  };
  EXPECT_EQ(r.manager->Keys(), want);
}

TEST(ChapterPromptTest, RoleStandsAtTheHeadUnescaped) {
  // The quotes, ampersand and angle brackets would change under HTML escaping. The prompt is plain
  // text, so they must arrive as typed.
  const std::string role = "你是一位专业的\"玄幻\" & 'x' + <y>小说作家。";
  auto text = ai::prompts::RenderChapterSystemPrompt(role);
  ASSERT_TRUE(text) << text.error().message;
  // The template's own sentence follows the role directly, with no line break or space between
  // them.
  EXPECT_TRUE(text->starts_with("# 角色\n" + role + "你的写作风格偏向注重细节与留白")) << *text;
  for (const char* heading : {"# 核心原则", "# 禁止清单（绝对不要出现）", "# 强制要求（必须做到）",
                              "# 句式与节奏", "# 风格参考", "# 输出格式"}) {
    // The newlines on both sides make sure that each heading has a line to itself and is not just
    // part of a longer one.
    EXPECT_NE(text->find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
  }
}

// Ties together the template file, the copy compiled into the program and the default text, so
// that editing one without the others fails here.
TEST(ChapterPromptTest, DefaultTextsAndTheCopiesKeptInTheProgram) {
  const std::string& def = ai::prompts::DefaultChapterSystemPrompt();
  EXPECT_EQ(def.find("{ROLE}"), std::string::npos);
  // An empty role is what produces the default prompt, so neither the marker nor a template action
  // may remain in it.
  EXPECT_EQ(def, ai::prompts::RenderChapterSystemPrompt("").value());
  // The program's copy is the file with the marker where the role goes.
  std::string file = ai::prompts::EmbeddedTree().Read("templates/system/chapter.md.tmpl").value();
  // The 9 is the length of {{.ROLE}} in bytes. If the file lost that action, find would give npos
  // and replace would throw.
  file.replace(file.find("{{.ROLE}}"), 9, "{ROLE}");
  EXPECT_EQ(std::string(ai::prompts::BuiltinChapterSystemPrompt()), file);

  // The tool instruction is returned as written.
  const std::string tools =
      ai::prompts::EmbeddedTree().Read("templates/system/tool_instruction.md.tmpl").value();
  EXPECT_EQ(ai::prompts::RenderToolInstruction().value(), tools);
  EXPECT_EQ(ai::prompts::DefaultToolInstruction(), tools);
  for (const char* tool : {"query_chapter_content", "query_assets", "query_asset_detail", "novel_id"}) {
    EXPECT_NE(tools.find(tool), std::string::npos) << tool;
  }
  // The built-in tool instruction is a separate, shorter text, not a copy of the file. It leaves
  // out query_assets but names query_asset_detail; neither name contains the other, so the two
  // searches do not interfere.
  const std::string_view short_copy = ai::prompts::BuiltinToolInstruction();
  EXPECT_TRUE(short_copy.starts_with("\n"));
  EXPECT_EQ(short_copy.find("query_assets"), std::string_view::npos);
  EXPECT_NE(short_copy.find("query_asset_detail"), std::string_view::npos);
}

// Reading and parsing failures carry different prefixes, so a log shows which step went wrong.
TEST(ChapterPromptTest, FailuresOfTheTreeAreWorded) {
  MemoryFileTree empty;
  auto r = ai::prompts::RenderChapterSystemPromptFrom(empty, "r");
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest is the tree's own reason.
  EXPECT_TRUE(r.error().message.starts_with("读取章节模板失败: ")) << r.error().message;
  MemoryFileTree broken;
  broken.Add("templates/system/chapter.md.tmpl", "{{if .ROLE}}");
  r = ai::prompts::RenderChapterSystemPromptFrom(broken, "r");
  ASSERT_FALSE(r);
  // This path parses the template under the short name chapter, whereas the manager's messages
  // above give the full file path.
  EXPECT_EQ(r.error().message,
            "解析章节模板失败: template: chapter:1: unexpected EOF: {{if}} without {{end}}");
  auto t = ai::prompts::RenderToolInstructionFrom(empty);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message.starts_with("读取工具指令模板失败: ")) << t.error().message;
}

// ---- the templates with the data their renderers pass ----

class TemplatesTest : public testing::Test {
 protected:
  // Loads the embedded tree once for the whole suite. The tests only render from it, so they can
  // share one manager.
  static void SetUpTestSuite() {
    auto r = ai::prompts::NewTemplateManager(ai::prompts::EmbeddedTree());
    ASSERT_TRUE(r.status);
    manager_ = r.manager;
  }
  // ASSERT macros need a function returning void, so a failed render is recorded with EXPECT and
  // an empty string is returned. The calling test then goes on and its own text checks fail as
  // well.
  static std::string Render(const std::string& key, const Data& data) {
    auto out = manager_->Render(key, data);
    EXPECT_TRUE(out) << key << ": " << (out ? "" : out.error().message);
    return out.value_or("");
  }
  static inline std::shared_ptr<ai::prompts::TemplateManager> manager_;
};

// Every field a renderer passes shows in the text when it is set, and no field of the list is left
// out of the template.
TEST_F(TemplatesTest, EveryFieldReachesTheText) {
  // Lists the fields by template key. StyleRef is left out of user/chapter_base because it gives
  // way to StyleGuide, which this list sets; it is checked separately after the loop.
  const std::map<std::string, std::vector<std::string>> fields = {
      {"agent/no_novel", {"ContextSummary"}},
      {"agent/with_novel",
       {"NovelTitle", "NovelID", "NovelGenre", "NovelDescriptionTruncated", "ContextSummary"}},
      {"system/auto_create_asset", {"TypeLabel", "JsonSchema", "WordLimit"}},
      {"system/auto_create_character", {"SurnameInstruction"}},
      {"system/chapter", {"ROLE"}},
      {"system/character_dynamic_update", {"ChapterIndex"}},
      {"system/dialogue_character",
       {"RolePrompt", "CharacterName", "ChapterSystemPrompt", "CharacterSubType", "CharacterAge",
        "CharacterGender", "CharacterDescription", "CharacterCurrentStatus", "CharacterDialogueReference"}},
      {"system/dialogue_director",
       {"RolePrompt", "DirectorPersonality", "NovelTitle", "NovelGenre", "NovelTagsJoined",
        "NovelDescriptionTruncated", "FormattedAIChars"}},
      {"system/outline_fill", {"ROLE"}},
      {"system/outline_generate", {"ROLE"}},
      {"system/style_learner", {"ExistingStyle", "ChaptersContent"}},
      {"user/asset_analyze", {"ChapterIndex", "ChapterTitle", "ExistingAssets", "ChapterContent"}},
      {"user/asset_generate",
       {"NovelTitle", "AssetTypeLabel", "AssetName", "NovelBackground", "UserRequest", "ExistingAssets"}},
      {"user/asset_generate_chat",
       {"NovelTitle", "AssetTypeLabel", "AssetName", "NovelBackground", "UserRequest", "ExistingAssets"}},
      {"user/auto_create_asset", {"ChapterIndex", "ChapterTitle", "TypeLabel", "Name", "ChapterContent"}},
      {"user/chapter_base",
       {"StyleGuide", "AssetSection", "PrevSummaries", "ChapterList", "ChapterIndex", "ChapterTitle",
        "Outline", "FutureOutline", "ExtraInstructions"}},
      {"user/character_dynamic_update",
       {"CharacterName", "CharacterProfile", "CurrentStatus", "ChapterIndex", "ChapterContent"}},
      {"user/continue_chapter", {"ContentSnippet"}},
      {"user/dialogue_character_context", {"ChapterTitle", "NarrativeContext"}},
      {"user/dialogue_character_final",
       {"DirectorLabel", "DirectorMessage", "StepEmotion", "StepActionHint", "StepSkeleton", "CharacterName",
        "MinCharCount"}},
      {"user/dialogue_director_user",
       {"ChapterTitle", "NarrativeContext", "FormattedHistory", "DirectorMessage"}},
      {"user/dialogue_opening_directive",
       {"RolePrompt", "ChapterTitle", "NarrativeContext", "FormattedCharacters"}},
      {"user/flesh_out", {"FullContent"}},
      {"user/outline_fill", {"ChapterTitle", "ChapterSummary", "VolumeName"}},
      {"user/outline_generate",
       {"StartChapter", "RemainingChapters", "VolumeInfo", "ChapterContentsSnippet"}},
      {"user/polish_chapter", {"FullContent"}},
      {"user/quest_progress_update",
       {"QuestName", "QuestPurpose", "EndChapter", "Resolution", "Foreshadowing", "ExistingRecord",
        "ChapterIndex", "ChapterContent"}},
  };
  for (const auto& [key, names] : fields) {
    Data data = Data::object();
    // Wrapping the name makes the value differ from any wording of the template, and its special
    // characters reveal escaping. ROLE, for example, becomes <ROLE&"'+>.
    for (size_t i = 0; i < names.size(); ++i) data[names[i]] = "<" + names[i] + "&\"'+>";
    // Set for every template, though it matters to system/character_dynamic_update, which shows
    // its old-chapter note with the chapter number only when this is true.
    data["IsOldChapter"] = true;
    const std::string out = Render(key, data);
    for (const auto& n : names) {
      EXPECT_NE(out.find("<" + n + "&\"'+>"), std::string::npos) << key << " lacks " << n << ":\n" << out;
    }
    // Leftover opening braces would mean that an action was sent to the model as text.
    EXPECT_EQ(out.find("{{"), std::string::npos) << key;
  }
  // The style reference stands only when there are no style notes.
  EXPECT_NE(Render("user/chapter_base", {{"StyleRef", "<ref>"}}).find("## 文风参考\n"), std::string::npos);
  // With both given, the style notes appear under their heading and the reference is dropped
  // completely.
  const std::string both = Render("user/chapter_base", {{"StyleGuide", "<g>"}, {"StyleRef", "<ref>"}});
  EXPECT_NE(both.find("## 写作风格指导\n"), std::string::npos);
  EXPECT_EQ(both.find("<ref>"), std::string::npos);
}

// Blocks without data must vanish together with their headings and blank lines. The empty
// ExtraInstructions shows that an empty string counts as absent.
TEST_F(TemplatesTest, ChapterBaseWithOnlyTheCurrentChapter) {
  EXPECT_EQ(
      Render("user/chapter_base", {{"ChapterIndex", 5}, {"ChapterTitle", "雨夜"}, {"ExtraInstructions", ""}}),
      "\n当前章节: 第5章「雨夜」（注意：不要在输出正文中包含章节标题）\n");
}

TEST_F(TemplatesTest, ChapterBaseOrdersItsBlocks) {
  // AssetSection, PrevSummaries and FutureOutline bring their own line breaks, and the first two
  // their headings as well. For StyleGuide, ChapterList, Outline and ExtraInstructions the
  // template adds the heading.
  const std::string out = Render("user/chapter_base", {{"StyleGuide", "STYLE"},
                                                       {"AssetSection", "\n## 写作资产设定\nASSETS\n"},
                                                       {"PrevSummaries", "\n## 前情提要\nPREV\n"},
                                                       {"ChapterList", "- 第4章: 甲\n"},
                                                       {"ChapterIndex", 5},
                                                       {"ChapterTitle", "乙"},
                                                       {"Outline", "- 标题：乙\n"},
                                                       {"FutureOutline", "\n第6章《丙》：\n（暂无大纲）\n"},
                                                       {"ExtraInstructions", "字数要求：约3000字"}});
  const std::vector<std::string> order = {"## 写作风格指导",
                                          "---\nSTYLE\n---",
                                          "ASSETS",
                                          "PREV",
                                          "相关章节目录：\n- 第4章: 甲",
                                          "当前章节: 第5章「乙」",
                                          "本章大纲：\n- 标题：乙",
                                          "后续章节规划（注意：本章的剧情推进不应超出以下章节的大纲范围）：",
                                          "额外要求：\n字数要求：约3000字"};
  // Each search starts where the previous match ended, so a block that is present but too early
  // counts as missing.
  size_t at = 0;
  for (const auto& piece : order) {
    size_t p = out.find(piece, at);
    ASSERT_NE(p, std::string::npos) << piece << " out of order in:\n" << out;
    at = p + piece.size();
  }
}

// Texts that other code builds the same way when rendering fails, and replies that code parses.
TEST_F(TemplatesTest, ExactTextsAndReplyFormats) {
  const std::string role = "你是一位专业的小说作家，正在创作小说《夜》。";
  EXPECT_EQ(
      Render("system/outline_generate", {{"ROLE", role}}),
      role + "你擅长创作结构完整、节奏紧凑的故事大纲。请严格按照JSONL格式输出，每行一个有效的JSON对象。");
  EXPECT_EQ(Render("system/outline_fill", {{"ROLE", role}}),
            role +
                "你擅长设计故事大纲的细节。请根据给定的章节标题和概要，补充完善核心事件、场景拆解、本章钩子和"
                "节奏设计。"
                "请严格按照JSON格式输出一个对象，不要有其他说明文字。");
  EXPECT_EQ(Render("system/style_learn", Data::object()),
            "你是一位专业的文学分析专家，擅长分析作者的写作风格特征。");
  EXPECT_EQ(Render("user/auto_create_asset", {{"ChapterIndex", 3},
                                              {"ChapterTitle", "渡口"},
                                              {"TypeLabel", "角色"},
                                              {"Name", "阿青"},
                                              {"ChapterContent", "正文"}}),
            "请分析以下章节（第3章：渡口）中的角色「阿青」的基本信息：\n\n正文\n");
  // Both outline_fill checks share this ending, so they differ only in the volume line. The text
  // stops at the closing brace without a newline.
  const std::string fill_tail =
      "\n请以JSON格式输出（不要用数组包裹，不要有其他文字）：\n"
      "{\"core_event\": \"核心事件：一句话概括本章最重要的事件\", \"scene_breakdown\": "
      "\"场景拆解：列出本章的主要场景和转换\", \"hook\": \"本章钩子：吸引读者继续阅读的悬念或冲突点\", "
      "\"pacing\": \"节奏设计：快/中/慢，及节奏变化说明\"}";
  EXPECT_EQ(Render("user/outline_fill", {{"ChapterTitle", "T"}, {"ChapterSummary", "S"}}),
            "请为以下章节补充大纲细节：\n章节标题：T\n章节概要：S\n" + fill_tail);
  // A volume name adds exactly one line after the summary; without it, the check above allows no
  // empty line in its place.
  EXPECT_EQ(
      Render("user/outline_fill", {{"ChapterTitle", "T"}, {"ChapterSummary", "S"}, {"VolumeName", "V"}}),
      "请为以下章节补充大纲细节：\n章节标题：T\n章节概要：S\n所属卷：V\n" + fill_tail);

  // Marked sections that the asset pipeline cuts out.
  for (bool old : {false, true}) {
    Data d = {{"IsOldChapter", old}};
    // The chapter number is passed only in the old-chapter case, the one where the note that
    // prints it appears.
    if (old) d["ChapterIndex"] = 4;
    const std::string ch = Render("system/character_dynamic_update", d);
    // The status end marker must be followed at once by a line break and the summary heading, so
    // that nothing stands between the two sections.
    for (const char* m : {"===CURRENT_STATUS_START===\n", "===CURRENT_STATUS_END===\n【本章摘要】",
                          "===HISTORY_DETAIL_START===\n", "===HISTORY_DETAIL_END==="}) {
      EXPECT_NE(ch.find(m), std::string::npos) << m;
    }
    // Comparing with old checks both directions: the note for chapter 4 appears when the flag is
    // set and stays away when it is not.
    EXPECT_EQ(ch.find("第4章是较早的章节") != std::string::npos, old) << ch;
  }
  // The quest template spells its markers HISTORICAL_DETAIL, while the character template above
  // uses HISTORY_DETAIL. The two are not interchangeable.
  const std::string quest = Render("system/quest_progress_update", Data::object());
  size_t a = quest.find("CURRENT_STATUS_START"), b = quest.find("CURRENT_STATUS_END"),
         c = quest.find("【本章摘要】"), d = quest.find("HISTORICAL_DETAIL_START"),
         e = quest.find("HISTORICAL_DETAIL_END");
  // npos is the largest size_t, so a missing earlier marker already breaks the chain of
  // comparisons. Only the last one needs its own test, because d < npos would hold.
  EXPECT_TRUE(a < b && b < c && c < d && d < e && e != std::string::npos) << quest;

  // JSON replies: the keys that the readers decode.
  const std::string analyze = Render("system/asset_analyze", Data::object());
  // The raw string fixes the opening of the sample reply, including the absence of spaces after
  // the brace and the colon.
  EXPECT_NE(analyze.find(R"({"changed_characters":[)"), std::string::npos);
  for (const char* k : {"\"factions\"", "\"locations\"", "\"items\"", "\"related_quests\"", "\"name\"",
                        "\"progress\"", "关键节点章节", "完结章节"}) {
    EXPECT_NE(analyze.find(k), std::string::npos) << k;
  }
  const std::string director =
      Render("system/dialogue_director", {{"FormattedAIChars", "角色：甲 [ID:a1]\n"}});
  EXPECT_NE(director.find(R"({"steps":[{"character_id":)"), std::string::npos);
  for (const char* k : {"\"emotion\"", "\"action_hint\"", "\"skeleton\""})
    EXPECT_NE(director.find(k), std::string::npos);
  // No novel fields were passed, so the heading for them must not stand over an empty block.
  EXPECT_EQ(director.find("## 小说信息"), std::string::npos);
  const std::string character = Render("system/auto_create_character", Data::object());
  for (const char* k : {"\"name\"", "\"sub_type\"", "\"age\"", "\"gender\"", "\"description\""}) {
    EXPECT_NE(character.find(k), std::string::npos) << k;
  }
  EXPECT_TRUE(character.starts_with("你是一位专业的人物设定师"));
  // The list of existing characters has a heading only when SurnameInstruction is set; the next
  // check passes one and expects a blank line before the heading.
  EXPECT_EQ(character.find("已有角色列表："), std::string::npos);
  EXPECT_NE(Render("system/auto_create_character", {{"SurnameInstruction", "- 甲（男）\n"}})
                .find("\n\n已有角色列表：\n- 甲（男）\n"),
            std::string::npos);
  const std::string outline =
      Render("user/outline_generate", {{"StartChapter", 21}, {"RemainingChapters", 10}});
  // The numbers are inserted as plain digits: a start of 21 and 10 remaining give 从第21章开始 and
  // 还需生成10章.
  EXPECT_TRUE(outline.starts_with("请根据以上信息生成小说大纲（从第21章开始，还需生成10章）。\n")) << outline;
  // The sample object takes a single line and ends with a newline, matching the
  // one-object-per-line format that system/outline_generate asks for.
  EXPECT_NE(
      outline.find(
          "{\"volume_name\": \"\", \"title\": \"章节标题\", \"summary\": \"本章梗概100字\", \"core_event\": "
          "\"核心事件\", \"scene_breakdown\": \"场景拆解\", \"hook\": \"本章钩子\", \"pacing\": "
          "\"节奏设计\"}\n"),
      std::string::npos);
  // The introduction to chapters already written depends on ChapterContentsSnippet, which is not
  // given here.
  EXPECT_EQ(outline.find("以下是我已经写好的部分章节内容"), std::string::npos);
  const std::string style = Render("system/style_learner", {{"ChaptersContent", "CH"}});
  EXPECT_NE(style.find("## 风格特征分析"), std::string::npos);
  EXPECT_NE(style.find("## 代表性片段"), std::string::npos);
  // Chapter text follows its heading directly, after a rule and a blank line. ExistingStyle is not
  // passed, so the check below expects no section for it.
  EXPECT_NE(style.find("---\n\n### 章节内容：\nCH"), std::string::npos) << style;
  EXPECT_EQ(style.find("已有风格分析"), std::string::npos);
  // The task templates open with their "任务: " line.
  for (const char* k : {"user/generate_chapter", "user/continue_chapter", "user/polish_chapter",
                        "user/skeleton", "user/flesh_out"}) {
    // Rendered with empty data, so the opening line may not depend on a field or be preceded by a
    // blank line.
    EXPECT_TRUE(Render(k, Data::object()).starts_with("任务: ")) << k;
  }
  // The snippet starts on the line right below its heading, with no blank line between.
  EXPECT_NE(Render("user/continue_chapter", {{"ContentSnippet", "X"}}).find("\n已有内容：\nX"),
            std::string::npos);
}

}  // namespace
