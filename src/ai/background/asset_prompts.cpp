/*
 * Builds Chinese system prompts from fixed text and the arguments alone, so the functions share no
 * state and can be called in any order. The character and quest prompts ask for a reply cut up by
 * marker lines, while the creation prompts ask for one bare JSON object. For types other than
 * character, the JSON shape comes from a separate lookup that the prompt builder pastes in.
 */
#include "ai/background/asset_prompts.h"

#include <fmt/format.h>

namespace ai {

// The X in "第X章" is literal text for the model to fill in; chapter_index reaches the prompt only
// through the early-chapter note.
std::string FallbackCharacterDynamicSystem(bool early_chapter, int64_t chapter_index) {
  std::string s =
      "你是一位专业的小说编辑助手，负责维护小说角色的动态记录。\n"
      "请根据角色的基本资料、现有当前状态和本章内容，更新角色的当前状态，并记录本章的历史。\n\n"
      "请严格按照以下格式输出，标记之外不要有任何其他内容：\n\n"
      "===CURRENT_STATUS_START===\n"
      "- 最后更新：第X章\n"
      "- 所在位置：\n"
      "- 身体与精神状态：\n"
      "- 实力/境界：\n"
      "- 重要物品：\n"
      "- 同伴：\n"
      "- 年龄：\n"
      "- 死亡原因：存活\n"
      "- 死亡时间：\n"
      "===CURRENT_STATUS_END===\n"
      "【本章摘要】\n"
      "不超过20字的本章摘要\n"
      "===HISTORY_DETAIL_START===\n"
      "本章中该角色的详细经历\n"
      "===HISTORY_DETAIL_END===\n\n"
      "规则：\n"
      "1. 已有当前状态时在其基础上更新；没有时根据本章内容和角色基本资料创建初始记录。\n"
      "2. 只修改本章中发生变化的字段，其余字段保持原样。\n"
      "3. 严格依据本章原文，不要臆测或编造。\n"
      "4. 不明确的信息填写\"未知\"。\n"
      "5. 除上述格式外不要输出任何其他文字。\n"
      "6. 摘要和历史记录的前后不要加\"===\"或\"***\"等分隔符。";
  // Appended after the numbered rules because it narrows them: the dynamic fields stay as they are
  // and only history is written. With chapter_index 3 the note opens "注意：第3章是较早的章节".
  if (early_chapter) {
    s += fmt::format(
        "\n\n注意：第{}章是较早的章节，之后的章节已有记录。请不要更新动态属性（所在位置、身体与精神状态、"
        "实力/境界、重要物品、同伴），只记录历史，且历史只记录本章发生的重要事件。",
        chapter_index);
  }
  return s;
}

// The markers here carry no "===", unlike those of the character prompt, so the two reply formats
// are not interchangeable.
std::string FallbackQuestProgressSystem() {
  return "你是一位专业的小说编辑助手，负责维护小说任务线的进展记录。\n"
         "请根据任务线的基本信息（包括伏笔）、现有进展记录和本章内容，更新任务线的进展记录。\n\n"
         "请严格按照以下格式输出：\n\n"
         "CURRENT_STATUS_START\n"
         "- 最后更新：第X章\n"
         "- 状态：进行中/已完成\n"
         "- 当前进展：一段话说明任务线推进到了哪里、卡在何处或达成了什么\n"
         "- 伏笔追踪：逐条列出伏笔及其状态（未揭示/部分揭示/已揭示）\n"
         "CURRENT_STATUS_END\n"
         "【本章摘要】\n"
         "不超过20字的本章摘要\n"
         "HISTORICAL_DETAIL_START\n"
         "### 第X章\n"
         "本章任务线的进展（包括伏笔）\n"
         "HISTORICAL_DETAIL_END\n\n"
         "注意：\n"
         "1. 保留之前章节的记录，最新的在前。\n"
         "2. 每章的记录一到两句话。\n"
         "3. 本章是任务线的完结章节时，状态标记为\"已完成\"，并对照解决方式描述收尾。\n"
         "4. 除上述格式外不要输出任何其他文字。\n"
         "5. 摘要和历史记录的前后不要加\"===\"或\"***\"等分隔符。";
}

std::string FallbackAutoCreateCharacterSystem(const std::string& surname_instruction) {
  std::string s =
      "你是一位专业的人物设定师。请根据章节内容，分析指定角色的基本信息，以JSON格式返回"
      "（纯文本，不要使用Markdown代码块）：\n"
      "{\"name\":\"角色名字\",\"sub_type\":\"主要角色/次要角色/龙套角色/NPC\","
      "\"age\":\"年龄（根据文中线索推断，不确定时填写未知）\",\"gender\":\"男/女/未知\","
      "\"description\":\"角色描述（不超过200字，综合性格、外貌、背景、能力和说话方式）\"}\n"
      "总字数控制在300字以内。只返回JSON，不要有任何其他说明。";
  // The argument lands right under the "已有角色列表" heading, so it should hold the character list
  // itself; the kinship rules are already written here.
  if (!surname_instruction.empty()) {
    s += "\n\n如果新角色是已有角色的直系亲属（父子、父女、母子、母女），请遵循以下规则：\n"
         "1. 随父姓时，使用父亲的姓氏；\n"
         "2. 随母姓时，使用母亲的姓氏；\n"
         "3. 无法判断亲属关系时，名字可自由决定。\n\n"
         "已有角色列表：\n";
    s += surname_instruction;
  }
  return s;
}

AutoCreateFormat AutoCreateFormatFor(const std::string& asset_type) {
  if (asset_type == "faction") {
    return {
        R"({"name":"势力名字","description":"势力介绍（不超过200字）","location":"所在位置（不超过50字）"})",
        "总字数控制在300字以内。只返回JSON，不要有任何其他说明。"};
  }
  if (asset_type == "location") {
    return {
        R"({"name":"地点名字","description":"地点介绍（不超过200字）","location":"相对位置（不超过50字）"})",
        "总字数控制在300字以内。只返回JSON，不要有任何其他说明。"};
  }
  if (asset_type == "item") {
    return {R"({"name":"道具名字","description":"道具介绍（不超过80字）"})",
            "总字数控制在100字以内。只返回JSON，不要有任何其他说明。"};
  }
  // Any other type, "character" included, gets a "content" key instead of "description", and no
  // total length limit.
  return {R"({"name":"设定名称","content":"详细内容（不超过500字）"})", "只返回JSON，不要有任何其他说明。"};
}

std::string FallbackAutoCreateAssetSystem(const std::string& asset_type, const std::string& type_label) {
  // Keep this list in step with the branches of AutoCreateFormatFor. A type missing here is called
  // "设定" and its type_label is ignored.
  const bool known = asset_type == "faction" || asset_type == "location" || asset_type == "item";
  const std::string kind = known ? type_label : "设定";
  const char* what = asset_type == "faction" ? "基本信息" : "详细信息";
  AutoCreateFormat f = AutoCreateFormatFor(asset_type);
  // The schema goes in as an argument because fmt would read its braces as placeholders if it
  // stood in the format string.
  return fmt::format(
      "你是一位专业的小说设定师。请根据章节内容，分析指定{}的{}"
      "，以JSON格式返回（纯文本，不要使用Markdown代码块）：\n"
      "{}\n{}",
      kind, what, f.json_schema, f.word_limit);
}

}  // namespace ai
