/*
 * Loads prompt templates from a file tree, keeps them by key in a manager and renders them with
 * the caller's data. Loading sorts the tree's paths, parses each ".tmpl" file and adds it under a
 * shortened key. One manager sits in an atomic process-wide slot, which must be filled before
 * RenderDefault can succeed. The chapter prompt and the tool instruction go another way: they read
 * their own file straight from a tree, need no default manager and are cached for the embedded
 * tree. Two texts compiled in here stand in when that fails.
 */
#include "ai/prompts/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "ai/prompts/embedded.h"

namespace ai::prompts {
namespace {

constexpr std::string_view kChapterPath = "templates/system/chapter.md.tmpl";
constexpr std::string_view kToolInstructionPath = "templates/system/tool_instruction.md.tmpl";

// The chapter prompt as the program keeps it: the file's text with "{ROLE}" where the role goes.
constexpr std::string_view kBuiltinChapterPrompt = R"PROMPT(# 角色
{ROLE}你的写作风格偏向注重细节与留白，反对空洞的抒情和模板化表达。

# 核心原则
1. 情绪绝不直接说明：只通过动作、环境和对白去暗示人物的情绪。
2. 每一句都要有用：要么推动情节，要么塑造人物，删去一切可有可无的句子。
3. 节奏优先：长句与短句交错，段落长短随情绪起伏而变化。

# 禁止清单（绝对不要出现）
1. 情绪词：愤怒、悲伤、喜悦、恐惧、绝望、痛苦、兴奋、紧张、焦虑、震惊、感动。
2. 总结式句型：如“他感到……”“他觉得……”。
3. 对白之后的说话标签：如“他说道”；改用一个动作或神态。
4. 超过三个分句的排比，或跨越两行以上的排比。
5. 以“然而”“所以”等连接词开头的段落。
6. 直接描写心理活动：改用身体反应或外在行动来呈现。

# 强制要求（必须做到）
1. 每一句对白都伴随一个增加张力或信息量的动作或神态。
   - 错误示例：“我不去。”他说道。
   - 正确示例：“我不去。”他把车钥匙推回桌子中央。
2. 每章至少调动三种感官印象，且必须与人物或情节相关。
3. 每500字之内至少有一处看似闲笔、却真实可感的生活细节，用来营造氛围。
4. 重要场景使用长镜头：至少连续三句聚焦同一个物件，或连续写三个动作，不夹杂心理活动和解释。

# 句式与节奏
1. 以短句为主，单句不超过15字；偶尔穿插30字以上的长句。
2. 相邻的三句及以上不得都以“的”“地”“了”收尾。
3. 段落控制在1到5行，重要场景可以单句成段。

# 风格参考
1. 对白简短、口语化。
2. 描写以名词和动词为主，形容词不超过全文的5%。
3. 严格使用第三人称有限视角。

# 输出格式
1. 只输出章节正文，不要任何说明、标题或解释。
2. 不要写“第x章”形式的章节标题。
3. 结尾不要标注字数。
)PROMPT";

// The shorter tool instruction kept in the program.
constexpr std::string_view kBuiltinToolInstruction = R"PROMPT(
# 工具使用说明
如确有需要，你可以使用 query_chapter_content（获取某一章节的完整正文）和 query_asset_detail（获取某个资产的完整详情）查询资料。

任务描述中已提供：小说设定、相关章节目录、当前章节及后续章节的大纲、指定资产的设定与当前状态、前几章的剧情摘要、活跃角色概览。

只有在需要回看前面某一章的原文以保持情节连贯，或需要查询任务中未提供的资产时，才使用工具。

不要查询任务中已经提供的数据；novel_id 参数会自动注入，只需填写其他参数。
)PROMPT";

class EmbeddedFileTree : public FileTree {
 public:
  std::vector<std::string> Paths() const override {
    std::vector<std::string> out;
    out.reserve(embedded::kFileCount);
    for (size_t i = 0; i < embedded::kFileCount; ++i) out.emplace_back(embedded::kFiles[i].path);
    return out;
  }
  // Matches the whole path exactly, "templates/" included, by a linear scan of the table.
  util::Result<std::string> Read(std::string_view path) const override {
    for (size_t i = 0; i < embedded::kFileCount; ++i) {
      if (embedded::kFiles[i].path == path) return std::string(embedded::kFiles[i].data);
    }
    return util::Fail(fmt::format("open {}: file does not exist", path), util::ErrorKind::kNotFound);
  }
};

// A function-local static is built on first use, so code running during static initialisation
// elsewhere can reach the slot too. It starts out null.
std::atomic<std::shared_ptr<const TemplateManager>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<const TemplateManager>> slot;
  return slot;
}

}  // namespace

std::vector<std::string> MemoryFileTree::Paths() const {
  std::vector<std::string> out;
  for (const auto& [p, _] : files_) out.push_back(p);
  // Unreadable paths are listed as well, so a load over this tree comes to them and meets their
  // failure.
  for (const auto& [p, _] : unreadable_) out.push_back(p);
  return out;
}

util::Result<std::string> MemoryFileTree::Read(std::string_view path) const {
  // Looked up first: a path present in both maps fails with its registered error instead of giving
  // its text.
  if (auto it = unreadable_.find(std::string(path)); it != unreadable_.end()) return util::Fail(it->second);
  if (auto it = files_.find(std::string(path)); it != files_.end()) return it->second;
  return util::Fail(fmt::format("open {}: file does not exist", path), util::ErrorKind::kNotFound);
}

const FileTree& EmbeddedTree() {
  static const EmbeddedFileTree tree;
  return tree;
}

// Turns a path into the key Render expects: "templates/system/chapter.md.tmpl" loses 10 characters
// in front and 8 behind and becomes "system/chapter". A template that is not Markdown keeps its
// ending, so "templates/a.txt.tmpl" becomes "a.txt.tmpl". A path without ".tmpl" gives an empty
// key.
std::string TemplateKey(std::string_view path) {
  if (!path.ends_with(".tmpl")) return {};
  if (path.starts_with("templates/")) path.remove_prefix(10);
  if (path.ends_with(".md.tmpl")) path.remove_suffix(8);
  return std::string(path);
}

util::Result<std::string> TemplateManager::Render(std::string_view key, const Data& data) const {
  auto it = templates_.find(key);
  if (it == templates_.end()) return util::Fail(fmt::format("模板 {} 不存在", key));
  std::string out;
  // Output goes into a local string, so text written before a failure is dropped and the caller
  // sees the error alone.
  if (auto st = it->second.ExecuteTo(out, data, &variables_); !st) {
    return util::Fail(fmt::format("渲染模板 {} 失败: {}", key, st.error().message));
  }
  return out;
}

std::vector<std::string> TemplateManager::Keys() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : templates_) out.push_back(k);
  return out;
}

// Stops at the first file that can't be read or parsed. The manager is set even then and holds the
// templates added before the failure, so callers must look at the status to know whether the set
// is complete.
LoadResult NewTemplateManager(const FileTree& tree, Data variables) {
  LoadResult r;
  r.manager = std::make_shared<TemplateManager>(std::move(variables));
  std::vector<std::string> paths = tree.Paths();
  // The order of a tree's paths is not relied on: sorting makes the same file be reported first on
  // each load.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    if (!path.ends_with(".tmpl")) continue;
    auto text = tree.Read(path);
    if (!text) {
      r.status = util::Fail(fmt::format("读取模板文件 {} 失败: {}", path, text.error().message));
      return r;
    }
    auto t = Template::Parse(path, *text);
    if (!t) {
      r.status = util::Fail(fmt::format("解析模板 {} 失败: {}", path, t.error().message));
      return r;
    }
    r.manager->Add(TemplateKey(path), std::move(*t));
  }
  return r;
}

util::Status InitDefaultManager(const FileTree& tree) {
  auto r = NewTemplateManager(tree);
  // Stored whatever the status says: after a failed load the slot holds the partial set and the
  // previous manager is replaced. Moving the manager out leaves r.status intact for the return.
  DefaultSlot().store(std::move(r.manager));
  return r.status;
}

util::Status InitDefaultManagerFromEmbed() { return InitDefaultManager(EmbeddedTree()); }

std::shared_ptr<const TemplateManager> DefaultManager() { return DefaultSlot().load(); }

// Hands back the manager that was installed, so a test can put it back afterwards. Passing null
// empties the slot, and RenderDefault then fails.
std::shared_ptr<const TemplateManager> SwapDefaultManagerForTesting(
    std::shared_ptr<const TemplateManager> m) {
  return DefaultSlot().exchange(std::move(m));
}

util::Result<std::string> RenderDefault(std::string_view key, const Data& data) {
  // The local shared_ptr keeps this manager alive through the render, even if another thread
  // replaces the default meanwhile.
  auto m = DefaultManager();
  if (!m) return util::Fail("默认模板管理器未初始化");
  return m->Render(key, data);
}

namespace {

util::Result<Template> ParseChapterTemplate(const FileTree& tree) {
  auto text = tree.Read(kChapterPath);
  if (!text) return util::Fail("读取章节模板失败: " + text.error().message);
  auto t = Template::Parse("chapter", *text);
  if (!t) return util::Fail("解析章节模板失败: " + t.error().message);
  return t;
}

// Takes the parse result rather than a template, so a cached parse failure is passed on to each
// caller unchanged. The role reaches the template as the field ROLE.
util::Result<std::string> RenderChapterTemplate(const util::Result<Template>& t, std::string_view role) {
  if (!t) return util::Fail(t.error());
  Data data = Data::object();
  data["ROLE"] = std::string(role);
  auto out = t->Execute(data);
  if (!out) return util::Fail("渲染章节模板失败: " + out.error().message);
  return out;
}

}  // namespace

util::Result<std::string> RenderChapterSystemPromptFrom(const FileTree& tree, std::string_view role) {
  return RenderChapterTemplate(ParseChapterTemplate(tree), role);
}

// The text is returned as read, without being parsed as a template.
util::Result<std::string> RenderToolInstructionFrom(const FileTree& tree) {
  auto text = tree.Read(kToolInstructionPath);
  if (!text) return util::Fail("读取工具指令模板失败: " + text.error().message);
  return text;
}

// A failed parse is cached like a good one, so later calls return the same error without trying
// again. Concurrent first calls wait for a single initialisation; after that the template is
// shared and just the role differs.
util::Result<std::string> RenderChapterSystemPrompt(std::string_view role) {
  // The built-in files never change: the template is read and parsed once.
  static const util::Result<Template> parsed = ParseChapterTemplate(EmbeddedTree());
  return RenderChapterTemplate(parsed, role);
}

util::Result<std::string> RenderToolInstruction() {
  static const util::Result<std::string> text = RenderToolInstructionFrom(EmbeddedTree());
  return text;
}

std::string_view BuiltinChapterSystemPrompt() { return kBuiltinChapterPrompt; }
std::string_view BuiltinToolInstruction() { return kBuiltinToolInstruction; }

// Rendered once with an empty role; the reference stays valid until the program's static objects
// are destroyed.
const std::string& DefaultChapterSystemPrompt() {
  static const std::string text = [] {
    auto r = RenderChapterSystemPrompt("");
    if (!r) return std::string(kBuiltinChapterPrompt);
    std::string s = std::move(*r);
    // Removes any literal "{ROLE}" (6 characters) left after rendering. The search resumes at p
    // because erasing moves the rest of the text there: "a{ROLE}b" is found at 1, becomes "ab",
    // and the search goes on from 1.
    for (size_t p = s.find("{ROLE}"); p != std::string::npos; p = s.find("{ROLE}", p)) s.erase(p, 6);
    return s;
  }();
  return text;
}

const std::string& DefaultToolInstruction() {
  static const std::string text = [] {
    auto r = RenderToolInstruction();
    // A failed read is not reported to the caller: the shorter compiled-in text takes its place
    // for the rest of the run.
    return r ? std::move(*r) : std::string(kBuiltinToolInstruction);
  }();
  return text;
}

}  // namespace ai::prompts
