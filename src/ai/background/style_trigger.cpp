/*
 * Decides whether a saved chapter leads to a style-learning task. The trigger checks its
 * arguments, then the novel's setting, then asks getDefaultProviderAndModel for a provider and
 * model, and ends at the first condition that does not hold. The queue is fetched only after all
 * of them hold, so it is not made for novels that do not use it.
 */
#include "ai/background/style_trigger.h"

#include "ai/agents/style_learner.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "util/log.h"

namespace ai {

std::pair<std::optional<filestore::AIProvider>, std::string> getDefaultProviderAndModel(
    filestore::FileStore* store) {
  if (!store) return {std::nullopt, ""};
  const filestore::AppConfig cfg = store->GetConfig();
  const std::vector<filestore::AIProvider> providers =
      cfg.providers.value_or(std::vector<filestore::AIProvider>{});
  util::Logf("[风格学习] 发现{}个AI提供商", providers.size());
  const filestore::AIProvider* taken = nullptr;
  for (const auto& p : providers) {
    const size_t models = p.models ? p.models->size() : 0;
    util::Logf("[风格学习] 提供商: {}, IsDefault={}, IsActive={}, Models数量={}", p.name, p.isDefault,
               p.isActive, models);
    if (!p.isActive) continue;
    // The first active provider is taken, then replaced by each active one marked default: for A,
    // B (default), C (default) the choice is C.
    if (!taken || p.isDefault) taken = &p;
  }
  if (!taken) {
    util::LogLine("[风格学习] 未找到可用的AI提供商");
    return {std::nullopt, ""};
  }
  // Copied because `taken` points into the local list, which ends with this function.
  filestore::AIProvider provider = *taken;
  const size_t count = provider.models ? provider.models->size() : 0;
  util::Logf("[风格学习] 选中默认提供商: {}, Models数量={}", provider.name, count);
  // Also covers a provider whose model list is absent, so the list can be dereferenced below.
  if (count == 0) {
    util::LogLine("[风格学习] 选中的提供商没有可用模型");
    return {std::move(provider), ""};
  }
  std::string name;
  for (const auto& m : *provider.models) {
    util::Logf("[风格学习] 模型: {}, IsDefault={}", m.name, m.is_default);
    // Same rule as for providers: the first named model holds until one marked default replaces
    // it.
    if (m.is_default || name.empty()) name = m.name;
  }
  if (name.empty()) {
    util::LogLine("[风格学习] 未找到默认模型");
  } else {
    util::Logf("[风格学习] 选中默认模型: {}", name);
  }
  return {std::move(provider), name};
}

void triggerStyleLearningIfEnabled(const std::function<StyleQueue&()>& get_queue, filestore::FileStore* store,
                                   const std::string& novel_id, const std::string& content,
                                   int64_t chapter_index) {
  if (content.empty() || !store || !get_queue) return;
  auto novel = filestore::GetNovel(*store, novel_id);
  if (!novel) {
    util::Logf("[风格学习] 获取小说失败 novelID={}, error={}", novel_id, novel.error().message);
    return;
  }
  util::Logf("[风格学习] 小说信息 - AutoLearnStyle={}, Content长度={}", novel->auto_learn_style,
             content.size());
  if (!novel->auto_learn_style) {
    util::Logf("[风格学习] 隐私开关未开启或内容为空，跳过风格学习 novelID={}", novel_id);
    return;
  }
  util::Logf("[风格学习] 隐私开关已开启，准备触发风格学习 novelID={}", novel_id);
  auto [provider, model] = getDefaultProviderAndModel(store);
  if (!provider || model.empty()) {
    util::Logf("[风格学习] 未找到可用的AI提供商或模型，跳过风格学习 novelID={}", novel_id);
    return;
  }
  StyleQueue& queue = get_queue();
  util::LogLine("[风格学习] 风格学习队列已初始化，准备入队任务");
  // Only the novel, provider and model are queued. The chapter text served as a condition and for
  // its logged length, the chapter index for the log alone.
  queue.Enqueue(novel_id, *provider, model);
  util::Logf("[风格学习] 风格学习任务已入队 novelID={}, chapterIndex={}", novel_id, chapter_index);
}

}  // namespace ai
