/*
 * Reads the bodies of the two asset generation requests and writes the prompts for them. Each
 * reader parses the body, takes its text fields, then the options, and returns the first failure
 * it meets. The free-text proposal pairs buildAssetPrompt with getSystemPromptForAsset, while
 * buildNovelAssetMessages makes both messages itself and asks for JSON. Asset types are matched by
 * exact text, and an unknown one is not refused but gets general wording. Only
 * buildNovelAssetMessages takes the store, to list existing assets.
 */
#include "api/asset_generation.h"

#include <fmt/format.h>

#include "ai/prompts/manager.h"
#include "filestore/assets.h"
#include "util/json.h"
#include "util/log.h"

namespace api {
namespace {

// Puts a bare comma between tags, with no space: "a" and "b" give "a,b". An empty list gives an
// empty text.
std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ",";
    out += tags[i];
  }
  return out;
}

// The "system/asset_generate" template, or the role line followed by `sentence`.
std::string SystemPrompt(const filestore::Novel& novel, const std::string& sentence) {
  // The template is rendered with an empty data object, so neither the novel nor the type-specific
  // sentence reaches it. Both matter only in the fallback below, and a failed rendering is logged
  // and never reported to the caller.
  auto text = ai::prompts::RenderDefault("system/asset_generate", ai::prompts::Data::object());
  if (text) return std::move(*text);
  util::Logf("[资产生成] 渲染资产生成系统模板失败: {}，使用fallback", text.error().message);
  return novel.RolePrompt() + sentence;
}

// The answer format of the per-novel route: one compact JSON object line and the closing words.
struct AnswerFormat {
  std::string json;
  std::string closing;
};

// Picks the sample object and closing words by type; has_existing changes only the character
// format. The keys in the sample are the ones the model is told to answer with, so renaming one
// here changes the JSON that comes back.
AnswerFormat FormatFor(const std::string& type, bool has_existing) {
  if (type == "character") {
    // With existing data the name is a plain placeholder; without it the placeholder asks the
    // model to invent a fitting name.
    const char* name = has_existing ? "角色名字" : "请为这个角色起一个合适的名字";
    // The braces are doubled because this sample passes through fmt::format, which turns "{{" into
    // "{". The raw literals of the other types are not formatted and keep single braces.
    return {
        fmt::format(
            "{{\"name\":\"{}\",\"sub_type\":\"角色类型（主要角色/次要角色/龙套角色/NPC）\",\"age\":\"年龄\","
            "\"gender\":\"性别（男/女）\",\"description\":\"角色描述（150-300字，需包含：性格特点、外貌特征、"
            "身世背景、核心能力、说话风格、优点缺点、重要关系、角色秘密等）\"}}",
            name),
        has_existing ? "总字数控制在400字以内，只返回JSON。"
                     : "名字要符合小说的世界观和风格，总字数控制在400字以内，只返回JSON。"};
  }
  if (type == "faction") {
    return {
        R"({"name":"势力名字","description":"势力介绍（不超过200字）","location":"所在位置（不超过50字）"})",
        "总字数控制在300字以内，只返回JSON。"};
  }
  if (type == "location") {
    return {
        R"({"name":"地点名字","description":"地点介绍（不超过200字）","location":"相对位置（不超过50字）"})",
        "总字数控制在300字以内，只返回JSON。"};
  }
  if (type == "item") {
    return {R"({"name":"道具名字","description":"道具介绍（不超过80字）"})",
            "总字数控制在100字以内，只返回JSON。"};
  }
  if (type == "quest") {
    // The two adjacent literals join into one line of JSON. The chapter numbers only show the
    // shape: an array such as [1,5,10] and a single number such as 15.
    return {R"({"name":"任务线名称","purpose":"这个任务线的目的","foreshadowing":["伏笔1","伏笔2","伏笔3"],)"
            R"("resolution":"最终解决方式","related_chapters":[1,5,10],"end_chapter":15})",
            "其中end_chapter是任务线完结的章节号，根据任务线复杂度和总章节数合理估算。只返回JSON。"};
  }
  // Reached by every type not matched above, "background" included, which has wording of its own
  // only in the free-text prompts.
  return {R"({"name":"设定名称","content":"详细内容（不超过500字）"})", "只返回JSON。"};
}

// The body as a JSON object (or null), or the decoder's failure.
util::Result<util::json::Value> ParseObject(std::string_view body) {
  auto v = util::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  // An array, text or number parses as JSON but is refused here, with the kind that was found
  // named in the message.
  if (!v->is_object() && !v->is_null()) {
    return util::Fail("json: cannot unmarshal " + util::json::KindName(*v) + " into value of type object");
  }
  return v;
}

// A body without "options" is a success and leaves out as the caller made it.
util::Status ReadOptions(const util::json::Reader& r, ai::GenerationOptions& out) {
  const util::json::Value* v = r.Find("options");
  if (!v) return {};
  return ai::ReadGenerationOptions(*v, out);
}

}  // namespace

util::Result<GenerateAssetRequest> ReadGenerateAssetRequest(std::string_view body) {
  auto v = ParseObject(body);
  if (!v) return std::unexpected(v.error());
  GenerateAssetRequest req;
  util::json::Reader r(*v, "GenerateAssetRequest");
  r.Str("novel_id", req.novel_id)
      .Str("asset_type", req.asset_type)
      .Str("provider_id", req.provider_id)
      .Str("model", req.model)
      .Str("context", req.context);
  // The chained reads above leave their failure in r, so this one test covers all five fields. It
  // comes before the options are read, so a bad text field is reported ahead of bad options.
  if (!r.ok()) return std::unexpected(*r.error());
  if (auto st = ReadOptions(r, req.options); !st) return std::unexpected(st.error());
  return req;
}

util::Result<GenerateNovelAssetRequest> ReadGenerateNovelAssetRequest(std::string_view body) {
  auto v = ParseObject(body);
  if (!v) return std::unexpected(v.error());
  GenerateNovelAssetRequest req;
  util::json::Reader r(*v, "GenerateNovelAssetRequest");
  r.Str("type", req.type)
      .Str("context", req.context)
      .Str("custom_prompt", req.custom_prompt)
      .Str("provider_id", req.provider_id)
      .Str("model", req.model)
      .Str("existing_data", req.existing_data);
  if (!r.ok()) return std::unexpected(*r.error());
  if (auto st = ReadOptions(r, req.options); !st) return std::unexpected(st.error());
  // A missing type and an empty one both fail here, after the other fields and the options were
  // read, so a malformed field elsewhere is reported first. The value is not compared with the
  // known types.
  if (req.type.empty()) {
    return util::Fail(
        "Key: 'GenerateNovelAssetRequest.Type' Error:Field validation for 'Type' failed on the 'required' "
        "tag");
  }
  return req;
}

// Only the title line is always written; an empty genre, description, tag list or request drops
// its whole line. A novel with just a title and the tags "a" and "b" gives a title line and a tag
// line "a,b", followed by the points for the type.
std::string buildAssetPrompt(const filestore::Novel& novel, const std::string& asset_type,
                             const std::string& extra_request) {
  std::string s = "小说标题：" + novel.title + "\n";
  if (!novel.genre.empty()) s += "类型：" + novel.genre + "\n";
  if (!novel.description.empty()) s += "简介：" + novel.description + "\n";
  if (!novel.tags.empty()) s += "标签：" + JoinTags(novel.tags) + "\n";
  if (!extra_request.empty()) s += "\n额外要求：" + extra_request + "\n";
  if (asset_type == "character") {
    s += "\n请为这部小说创作一个主要角色，包括：\n1. 姓名\n2. 年龄\n3. 外貌特征\n4. 性格特点\n5. "
         "背景故事\n6. 特殊能力";
  } else if (asset_type == "faction") {
    s += "\n请为这部小说创作一个势力/组织，包括：\n1. 名称\n2. 性质（正派/反派/中立）\n3. 主要成员\n4. "
         "势力目标\n5. "
         "与其他势力的关系";
  } else if (asset_type == "item") {
    s += "\n请为这部小说创作一个重要道具/物品，包括：\n1. 名称\n2. 外观描述\n3. 功能/能力\n4. 背后故事\n5. "
         "在剧情中的作用";
  } else if (asset_type == "quest") {
    s += "\n请为这部小说设计一条任务线，包括：\n1. 任务名称\n2. 任务背景\n3. 主要目标\n4. 关键节点\n5. "
         "潜在冲突";
  } else if (asset_type == "background") {
    s += "\n请为这部小说创作一个世界背景设定，包括：\n1. 时代背景\n2. 世界观\n3. 主要势力分布\n4. "
         "特殊设定（如魔法、科技等）";
  } else {
    // Also taken by "location", which has no list of points here although the per-novel prompts
    // know it.
    s += "\n请为这部小说创作相关内容。";
  }
  return s;
}

// The sentence chosen here reaches the model only when SystemPrompt cannot render the template;
// otherwise the type has no effect on the result.
std::string getSystemPromptForAsset(const std::string& asset_type, const filestore::Novel& novel) {
  std::string sentence;
  if (asset_type == "character") {
    sentence = "你擅长创造立体、有魅力的角色。";
  } else if (asset_type == "faction") {
    sentence = "你擅长创造复杂、有张力的势力关系。";
  } else if (asset_type == "item") {
    sentence = "你擅长创造有故事性的物品和道具。";
  } else if (asset_type == "quest") {
    sentence = "你擅长设计引人入胜的任务线。";
  } else if (asset_type == "background") {
    sentence = "你擅长创造丰富、有深度的虚构世界背景。";
  } else {
    sentence = "请根据小说信息生成相关内容。";
  }
  return SystemPrompt(novel, sentence);
}

// Works like getSystemPromptForAsset, but its sentences also ask for a setting to be generated,
// and the types differ: "location" has its own sentence and "background" takes the general one.
std::string getSystemPromptForAssetType(const std::string& asset_type, const filestore::Novel& novel) {
  std::string sentence;
  if (asset_type == "character") {
    sentence = "你擅长创造立体、有魅力的角色。请根据小说信息生成角色设定。";
  } else if (asset_type == "faction") {
    sentence = "你擅长创造复杂、有张力的势力关系。请根据小说信息生成势力设定。";
  } else if (asset_type == "location") {
    sentence = "你擅长创造有氛围感的场景。请根据小说信息生成地点设定。";
  } else if (asset_type == "item") {
    sentence = "你擅长创造有故事性的物品和道具。请根据小说信息生成道具设定。";
  } else if (asset_type == "quest") {
    sentence = "你擅长设计引人入胜的任务线。请根据小说信息生成任务线设定。";
  } else {
    sentence = "请根据小说信息生成设定。";
  }
  return SystemPrompt(novel, sentence);
}

std::vector<ai::ModelMessage> buildNovelAssetMessages(filestore::FileStore& fs, const filestore::Novel& novel,
                                                      const std::string& asset_type,
                                                      const std::string& extra_request,
                                                      const std::string& further_request,
                                                      const std::string& existing_data) {
  std::string s = "小说基本信息：\n标题：" + novel.title + "\n";
  if (!novel.genre.empty()) s += "类型：" + novel.genre + "\n";
  if (!novel.description.empty()) s += "故事梗概：" + novel.description + "\n";
  if (!novel.tags.empty()) s += "标签：" + JoinTags(novel.tags) + "\n";
  // Only names are listed, to keep the model from repeating them. A failed listing is treated like
  // an empty one: the paragraph is left out and the prompt is still built.
  if (auto assets = filestore::ListAssets(fs, novel.id, asset_type); assets && !assets->empty()) {
    s += "\n已有的同类型设定（供参考，避免重复）：\n";
    for (const auto& a : *assets) s += "- " + a.name + "\n";
  }
  // The text is not parsed, so anything non-empty counts, even "{}". The flag must agree in three
  // places: the paragraph below, the reminder after the requests, and the format from FormatFor.
  const bool has_existing = !existing_data.empty();
  if (has_existing) {
    s +=
        "\n这是一个已有部分信息的设定，请基于以下已有内容，补充缺失的字段。已有内容保持不变，不要修改已有值，"
        "只补充空缺的部分。\n\n";
    s += "已有数据：\n" + existing_data + "\n";
  } else {
    s += "\n请根据以上信息生成一个设定。\n";
  }
  if (!extra_request.empty()) s += "额外要求：" + extra_request + "\n";
  if (!further_request.empty()) s += "自定义要求：" + further_request + "\n";
  if (has_existing) s += "\n注意：返回完整的JSON，包含已有字段和补充的字段。已有字段值必须保持不变。\n";
  // The closing words of the quest format ask the model to estimate end_chapter from the total
  // number of chapters, so that number has to be in the prompt.
  if (asset_type == "quest") s += fmt::format("\n总章节数：{}\n", novel.chapter_count);
  const AnswerFormat f = FormatFor(asset_type, has_existing);
  // The format goes last, after the existing data and both requests, and asks for plain text
  // without markdown.
  s += "\n请以纯文本JSON格式返回，不要使用markdown：\n" + f.json + "\n" + f.closing;

  // The result is exactly two messages, system first, then user.
  std::vector<ai::ModelMessage> msgs(2);
  msgs[0].Role = "system";
  msgs[0].Content = getSystemPromptForAssetType(asset_type, novel);
  msgs[1].Role = "user";
  msgs[1].Content = std::move(s);
  return msgs;
}

}  // namespace api
