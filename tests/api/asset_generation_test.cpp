// The prompts of the asset generation streams, built over a store of their own.
#include "api/asset_generation.h"

#include <gtest/gtest.h>

#include "ai/prompts/manager.h"
#include "filestore/assets.h"
#include "support/store_fixture.h"

namespace {

// Builds the prompts directly, without HTTP, for one sample novel. The default template manager is
// shared by the whole process, so SetUp swaps in one loaded from the embedded templates and
// TearDown puts the earlier one back.
class AssetPromptTest : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Clears the default manager and keeps the earlier one for TearDown.
    saved_ = ai::prompts::SwapDefaultManagerForTesting(nullptr);
    ASSERT_TRUE(ai::prompts::InitDefaultManagerFromEmbed());
    novel_.title = "雾港";
    novel_.genre = "悬疑";
    novel_.description = "港口小城的失踪案。";
    novel_.tags = {"A", "B"};
    // The novel has to be stored before AddAsset is used, which takes its id from novel_.
    ASSERT_TRUE(filestore::CreateNovel(fs(), novel_));
  }
  void TearDown() override { ai::prompts::SwapDefaultManagerForTesting(saved_); }
  void AddAsset(const std::string& type, const std::string& name, bool active) {
    filestore::Asset a;
    a.novel_id = novel_.id;
    a.type = type;
    a.name = name;
    a.is_active = active;
    ASSERT_TRUE(filestore::CreateAsset(fs(), a));
  }

  filestore::Novel novel_;
  std::shared_ptr<const ai::prompts::TemplateManager> saved_;
};

TEST_F(AssetPromptTest, FreeTextRequestPerType) {
  // The novel's details are the same for every type; only the request after them changes.
  // "location" and the empty type have no text of their own and share the general ending.
  const std::string head = "小说标题：雾港\n类型：悬疑\n简介：港口小城的失踪案。\n标签：A,B\n";
  const std::pair<const char*, const char*> cases[] = {
      {"character",
       "\n请为这部小说创作一个主要角色，包括：\n1. 姓名\n2. 年龄\n3. 外貌特征\n4. 性格特点\n5. 背景故事\n6. "
       "特殊能力"},
      {"faction",
       "\n请为这部小说创作一个势力/组织，包括：\n1. 名称\n2. 性质（正派/反派/中立）\n3. 主要成员\n4. "
       "势力目标\n5. 与其他势力的关系"},
      {"item",
       "\n请为这部小说创作一个重要道具/物品，包括：\n1. 名称\n2. 外观描述\n3. 功能/能力\n4. 背后故事\n5. "
       "在剧情中的作用"},
      {"quest",
       "\n请为这部小说设计一条任务线，包括：\n1. 任务名称\n2. 任务背景\n3. 主要目标\n4. 关键节点\n5. "
       "潜在冲突"},
      {"background",
       "\n请为这部小说创作一个世界背景设定，包括：\n1. 时代背景\n2. 世界观\n3. 主要势力分布\n4. "
       "特殊设定（如魔法、科技等）"},
      {"location", "\n请为这部小说创作相关内容。"},
      {"", "\n请为这部小说创作相关内容。"},
  };
  for (const auto& [type, want] : cases)
    EXPECT_EQ(api::buildAssetPrompt(novel_, type, ""), head + want) << type;

  // Empty genre, description and tags leave out their whole lines. The extra request is put in as
  // typed, with its quotes and angle brackets unescaped.
  filestore::Novel bare;
  bare.title = "空";
  EXPECT_EQ(api::buildAssetPrompt(bare, "weather", "要\"锋利\"<刀>"),
            "小说标题：空\n\n额外要求：要\"锋利\"<刀>\n\n请为这部小说创作相关内容。");
}

TEST_F(AssetPromptTest, SystemMessageFallsBackToTheRoleLine) {
  const std::string rendered = api::getSystemPromptForAsset("character", novel_);
  // While a manager is set, both functions give the same rendered template, whatever the type.
  EXPECT_EQ(rendered, ai::prompts::RenderDefault("system/asset_generate").value());
  EXPECT_EQ(api::getSystemPromptForAssetType("item", novel_), rendered);

  // With no default manager the functions build the message from the novel's role line and a
  // sentence for the type.
  ai::prompts::SwapDefaultManagerForTesting(nullptr);
  const std::string role = "你是一位专业的悬疑小说作家，正在创作A、B风格的小说《雾港》。";
  ASSERT_EQ(novel_.RolePrompt(), role);
  // Type, ending of the free-text message, ending of the per-novel message. The two functions know
  // different types: "location" has its own sentence only in the second, "background" only in the
  // first, and "weather" in neither.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"character", "你擅长创造立体、有魅力的角色。",
       "你擅长创造立体、有魅力的角色。请根据小说信息生成角色设定。"},
      {"faction", "你擅长创造复杂、有张力的势力关系。",
       "你擅长创造复杂、有张力的势力关系。请根据小说信息生成势力设定。"},
      {"location", "请根据小说信息生成相关内容。", "你擅长创造有氛围感的场景。请根据小说信息生成地点设定。"},
      {"item", "你擅长创造有故事性的物品和道具。",
       "你擅长创造有故事性的物品和道具。请根据小说信息生成道具设定。"},
      {"quest", "你擅长设计引人入胜的任务线。", "你擅长设计引人入胜的任务线。请根据小说信息生成任务线设定。"},
      {"background", "你擅长创造丰富、有深度的虚构世界背景。", "请根据小说信息生成设定。"},
      {"weather", "请根据小说信息生成相关内容。", "请根据小说信息生成设定。"},
  };
  for (const auto& [type, free, per_novel] : cases) {
    EXPECT_EQ(api::getSystemPromptForAsset(type, novel_), role + free) << type;
    EXPECT_EQ(api::getSystemPromptForAssetType(type, novel_), role + per_novel) << type;
  }
}

// One inactive and one active faction, plus a character that must be filtered out by type.
TEST_F(AssetPromptTest, NovelMessagesForANewAsset) {
  AddAsset("faction", "青帮", false);
  AddAsset("faction", "码头会", true);
  AddAsset("character", "不相干", true);
  auto msgs = api::buildNovelAssetMessages(fs(), novel_, "faction", "要有宗教色彩", "", "");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Role, "system");
  EXPECT_EQ(msgs[1].Role, "user");
  const std::string& u = msgs[1].Content;
  // The start and the end are checked separately and the listed assets by search, so their order
  // is left open.
  EXPECT_TRUE(
      u.starts_with("小说基本信息：\n标题：雾港\n类型：悬疑\n故事梗概：港口小城的失踪案。\n标签：A,B\n"
                    "\n已有的同类型设定（供参考，避免重复）：\n"))
      << u;
  // Inactive assets are listed too; other types are not.
  EXPECT_NE(u.find("- 青帮\n"), std::string::npos);
  EXPECT_NE(u.find("- 码头会\n"), std::string::npos);
  EXPECT_EQ(u.find("不相干"), std::string::npos);
  EXPECT_TRUE(u.ends_with(
      "\n请根据以上信息生成一个设定。\n额外要求：要有宗教色彩\n"
      "\n请以纯文本JSON格式返回，不要使用markdown：\n"
      R"({"name":"势力名字","description":"势力介绍（不超过200字）","location":"所在位置（不超过50字）"})"
      "\n总字数控制在300字以内，只返回JSON。"))
      << u;
}

TEST_F(AssetPromptTest, NovelMessagesCompletingACharacter) {
  // With existing data the message asks to fill in the gaps. The data is pasted in unchanged, and
  // there is no list of assets of the same type.
  const std::string existing = R"({"name":"林晚","age":""})";
  // Content is copied into u, so it outlives the temporary vector it came from.
  auto u = api::buildNovelAssetMessages(fs(), novel_, "character", "", "更神秘", existing)[1].Content;
  EXPECT_EQ(
      u,
      "小说基本信息：\n标题：雾港\n类型：悬疑\n故事梗概：港口小城的失踪案。\n标签：A,B\n"
      "\n这是一个已有部分信息的设定，请基于以下已有内容，补充缺失的字段。已有内容保持不变，不要修改已有值，只"
      "补充空缺的部分。\n\n"
      "已有数据：\n" +
          existing +
          "\n自定义要求：更神秘\n"
          "\n注意：返回完整的JSON，包含已有字段和补充的字段。已有字段值必须保持不变。\n"
          "\n请以纯文本JSON格式返回，不要使用markdown：\n"
          R"({"name":"角色名字","sub_type":"角色类型（主要角色/次要角色/龙套角色/NPC）","age":"年龄","gender":"性别（男/女）",)"
          R"("description":"角色描述（150-300字，需包含：性格特点、外貌特征、身世背景、核心能力、说话风格、优点缺点、重要关系、角色秘密等）"})"
          "\n总字数控制在400字以内，只返回JSON。");
  // Without existing data the character format asks for a fitting name, and the ending adds a rule
  // about names.
  auto fresh = api::buildNovelAssetMessages(fs(), novel_, "character", "", "", "")[1].Content;
  EXPECT_NE(fresh.find(R"({"name":"请为这个角色起一个合适的名字",)"), std::string::npos);
  EXPECT_TRUE(fresh.ends_with("\n名字要符合小说的世界观和风格，总字数控制在400字以内，只返回JSON。"));
}

// "quest" is the one type here with a chapter count line, written even when it is 0. The unknown
// type "spell" gets the same format as "background".
TEST_F(AssetPromptTest, NovelMessagesFormatsOfTheOtherTypes) {
  const std::string tail = "\n请以纯文本JSON格式返回，不要使用markdown：\n";
  const std::pair<const char*, std::string> cases[] = {
      {"quest",
       "\n总章节数：0\n" + tail +
           R"({"name":"任务线名称","purpose":"这个任务线的目的","foreshadowing":["伏笔1","伏笔2","伏笔3"],)"
           R"("resolution":"最终解决方式","related_chapters":[1,5,10],"end_chapter":15})"
           "\n其中end_chapter是任务线完结的章节号，根据任务线复杂度和总章节数合理估算。只返回JSON。"},
      {"location",
       tail +
           R"({"name":"地点名字","description":"地点介绍（不超过200字）","location":"相对位置（不超过50字）"})" +
           "\n总字数控制在300字以内，只返回JSON。"},
      {"item", tail + R"({"name":"道具名字","description":"道具介绍（不超过80字）"})" +
                   "\n总字数控制在100字以内，只返回JSON。"},
      {"background", tail + R"({"name":"设定名称","content":"详细内容（不超过500字）"})" + "\n只返回JSON。"},
      {"spell", tail + R"({"name":"设定名称","content":"详细内容（不超过500字）"})" + "\n只返回JSON。"},
  };
  for (const auto& [type, want] : cases) {
    auto u = api::buildNovelAssetMessages(fs(), novel_, type, "", "", "")[1].Content;
    // The format must follow the request line directly, so empty extra texts leave no heading or
    // blank line behind.
    EXPECT_TRUE(u.ends_with("\n请根据以上信息生成一个设定。\n" + want)) << type << ":\n" << u;
  }
  // Changed only in memory and not saved, so finding 120 in the message shows that the count comes
  // from the novel passed in and not from the store.
  novel_.chapter_count = 120;
  EXPECT_NE(
      api::buildNovelAssetMessages(fs(), novel_, "quest", "", "", "")[1].Content.find("\n总章节数：120\n"),
      std::string::npos);
}

}  // namespace
