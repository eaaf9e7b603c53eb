#pragma once
// The prompt templates and the process-wide template manager.
//
// How to render a prompt (the usual way, from any thread, no lock needed):
//
//   ai::prompts::Data data = ai::prompts::Data::object();
//   data["ChapterIndex"] = 5;                 // numbers are written in decimal
//   data["ChapterTitle"] = chapter.title;     // texts reach the model exactly as given
//   auto text = ai::prompts::RenderDefault("user/chapter_base", data);
//   if (!text) {                              // no manager, unknown key or a render failure
//     util::Logf("渲染 chapter base 模板失败: {}", text.error().message);
//     ... use the fallback text the caller keeps ...
//   }
//
// Keys are the template paths under src/ai/prompts/templates without ".md.tmpl"
// ("system/asset_generate", "user/chapter_base", ...). Leave a key out of the data rather than set it
// to "" when a block must not appear: both are false in {{if}}, and a missing key renders as "".
// The language is in template.h (only {{.Key}} and {{if}}/{{else if}}/{{else}}/{{end}}).
//
// - `RenderDefault(key, data)`: renders with the manager built at start-up; fails with
//   "默认模板管理器未初始化" before start-up has built it, "模板 %s 不存在" for a key not loaded,
//   "渲染模板 %s 失败: ..." when executing fails.
// - `RenderChapterSystemPrompt(role)`: the chapter-writing rules ("system/chapter") with the role line
//   at their head, read and parsed apart from the manager (works before start-up too).
//   On failure use `DefaultChapterSystemPrompt()` with every "{ROLE}" replaced by the role line.
// - `RenderToolInstruction()`: the tool-use rules ("system/tool_instruction") as written, no actions
//   evaluated; on failure use `DefaultToolInstruction()`.
// - `InitDefaultManagerFromEmbed()`: called once by start-up.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/prompts/template.h"
#include "util/error.h"

namespace ai::prompts {

// A tree of files addressed by "/"-separated paths from its root.
class FileTree {
 public:
  virtual ~FileTree() = default;
  // Every file's path, in any order.
  virtual std::vector<std::string> Paths() const = 0;
  virtual util::Result<std::string> Read(std::string_view path) const = 0;
};

// A tree held in memory (for tests and tools).
class MemoryFileTree : public FileTree {
 public:
  MemoryFileTree() = default;
  explicit MemoryFileTree(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  void Add(std::string path, std::string contents) { files_[std::move(path)] = std::move(contents); }
  // The file is listed but reading it fails with `error`.
  void AddUnreadable(std::string path, std::string error) { unreadable_[std::move(path)] = std::move(error); }
  std::vector<std::string> Paths() const override;
  util::Result<std::string> Read(std::string_view path) const override;

 private:
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> unreadable_;
};

// The tree built into the executable: its files are "templates/{agent,system,user}/*.md.tmpl".
const FileTree& EmbeddedTree();

// The key of a template file's path: without the leading "templates/" and the trailing ".md.tmpl"
// (a name ending in ".tmpl" only keeps it). Empty for a path that does not end in ".tmpl".
std::string TemplateKey(std::string_view path);

class TemplateManager {
 public:
  explicit TemplateManager(Data variables = nullptr) : variables_(std::move(variables)) {}

  // Renders the template of `key` with `data`; the manager's variables fill keys the data lacks.
  util::Result<std::string> Render(std::string_view key, const Data& data) const;
  bool Has(std::string_view key) const { return templates_.find(key) != templates_.end(); }
  std::vector<std::string> Keys() const;

  // Files a parsed template under its key (a later one replaces an earlier one).
  void Add(std::string key, Template t) { templates_.insert_or_assign(std::move(key), std::move(t)); }

 private:
  std::map<std::string, Template, std::less<>> templates_;
  Data variables_;
};

struct LoadResult {
  std::shared_ptr<TemplateManager> manager;  // always set: holds what loaded before a failure
  util::Status status;
};

// Loads every "*.tmpl" file of the tree in lexical order of paths. The first file that cannot be read
// ("读取模板文件 %s 失败: ...") or parsed ("解析模板 %s 失败: ...") stops the loading.
LoadResult NewTemplateManager(const FileTree& tree, Data variables = nullptr);

// Builds a manager without variables and makes it the default one, also when loading stopped part-way;
// gives the loading error.
util::Status InitDefaultManager(const FileTree& tree);
util::Status InitDefaultManagerFromEmbed();
// The default manager, null before start-up built it.
std::shared_ptr<const TemplateManager> DefaultManager();
// Puts `m` (null for none) in place of the default manager and gives the one it replaced (tests only).
std::shared_ptr<const TemplateManager> SwapDefaultManagerForTesting(std::shared_ptr<const TemplateManager> m);

util::Result<std::string> RenderDefault(std::string_view key, const Data& data = Data::object());

util::Result<std::string> RenderChapterSystemPrompt(std::string_view role);
util::Result<std::string> RenderToolInstruction();

// Prepared once, on first use: the chapter prompt rendered with an empty role (so without "{ROLE}"),
// or, when that fails, the copy kept in the program with the marker "{ROLE}" where the role goes.
const std::string& DefaultChapterSystemPrompt();
// The tool instruction, or a shorter copy kept in the program when it cannot be read.
const std::string& DefaultToolInstruction();

// The copies kept in the program (exposed for tests that compare them with the files).
std::string_view BuiltinChapterSystemPrompt();
std::string_view BuiltinToolInstruction();

// The same steps as the public functions, over a given tree (tests).
util::Result<std::string> RenderChapterSystemPromptFrom(const FileTree& tree, std::string_view role);
util::Result<std::string> RenderToolInstructionFrom(const FileTree& tree);

}  // namespace ai::prompts
