/*
 * Turns a novel's latest chapters into style notes with one model call, and runs such learnings
 * one after another in the background. A learning gathers chapter text, builds a system and a user
 * message, collects the streamed reply and replaces the stored notes with it. The queue starts its
 * worker for a task that finds it idle; tasks arriving meanwhile wait in a list which the worker
 * drains before it goes idle. The queue's flags, counter and waiting list are shared between
 * callers and worker under one mutex, while the learning itself runs outside it.
 */
#include "ai/agents/style_learner.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "ai/model/chat_model.h"
#include "ai/prompts/manager.h"
#include "ai/agents/tool_loop.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ai {

namespace {

constexpr const char* kFallbackSystem = "你是一位专业的文学分析专家，擅长分析作者的写作风格特征。";
constexpr std::chrono::seconds kStyleModelTimeout{300};

// Used, like the two texts below, only when the user template cannot be rendered; this one when
// notes already exist, the next for a fresh analysis.
constexpr const char* kUpdateAsk =
    "请根据作者最新的章节，更新和完善下面已有的写作风格分析：保留仍然成立的特征，补充新出现的特征，"
    "修改已经发生变化的特征。同时从最新章节中挑选2到3个有代表性的片段，每段200到500字，尽量涵盖叙述、对话、"
    "描写等不同类型。\n";
constexpr const char* kFreshAsk =
    "请详细分析以下章节的写作风格，从以下七个维度展开：\n1. 句式特点\n2. 用词习惯\n3. 叙事方式\n4. "
    "对话风格\n5. "
    "修辞手法\n6. 情感表达\n7. 段落结构\n\n并从章节中挑选2到3个有代表性的片段，每段200到500字，尽量涵盖叙述、"
    "对话、描写等不同类型。\n";
constexpr const char* kOutputForm =
    "\n请按以下格式输出：\n\n## 风格特征分析\n（逐条写出风格特征）\n\n## 代表性片段\n### "
    "片段一（出自第X章）\n> "
    "引用的原文片段\n\n---\n";

bool EndsWith(const std::string& s, std::string_view tail) {
  // Compares bytes, which suits UTF-8 tails; the size test comes first because the subtraction
  // would wrap for a shorter string.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The last n code points of the text (all of it when shorter).
std::string LastRunes(const std::string& s, size_t n) {
  size_t end = s.size();
  size_t count = 0;
  // Steps back one code point at a time so the cut never splits a character: for "abc的" and n = 2,
  // end goes 6, 3, 2 and "c的" is returned.
  while (end > 0 && count < n) {
    end -= static_cast<size_t>(util::utf8::DecodeLast(s, end).size);
    ++count;
  }
  return s.substr(end);
}

}  // namespace

std::vector<ModelMessage> buildStyleLearnMessages(const std::vector<StyleChapter>& chapters,
                                                  const std::string& existing) {
  std::string content;
  // Chapters keep the caller's order, and each is closed by a rule so the model can tell where one
  // ends.
  for (const auto& c : chapters) {
    content += fmt::format("## 第{}章《{}》\n\n", c.Index, c.Title);
    content += c.Content;
    content += "\n\n---\n\n";
  }

  // Exactly two messages, whichever branches run below; the caller reads the second by index.
  std::vector<ModelMessage> msgs(2);
  msgs[0].Role = "system";
  if (auto sys = prompts::RenderDefault("system/style_learn", prompts::Data::object())) {
    msgs[0].Content = std::move(*sys);
  } else {
    util::Logf("[风格学习服务] 渲染风格学习系统模板失败: {}，使用fallback", sys.error().message);
    msgs[0].Content = kFallbackSystem;
  }

  prompts::Data data = prompts::Data::object();
  data["ChaptersContent"] = content;
  // On a fresh analysis the key is absent rather than set to an empty text.
  if (!existing.empty()) data["ExistingStyle"] = existing;
  msgs[1].Role = "user";
  if (auto user = prompts::RenderDefault("system/style_learner", data)) {
    msgs[1].Content = std::move(*user);
  } else {
    util::Logf("[风格学习服务] 渲染风格学习模板失败: {}", user.error().message);
    // The fallback puts the request and output form before the material, and labels old notes and
    // new chapters separately so they are not mixed up.
    std::string s = existing.empty() ? kFreshAsk : kUpdateAsk;
    s += kOutputForm;
    if (!existing.empty()) {
      s += "\n### 已有风格分析：\n" + existing + "\n\n### 最新章节内容：\n" + content;
    } else {
      s += "\n### 章节内容：\n" + content;
    }
    msgs[1].Content = std::move(s);
  }
  return msgs;
}

// Both pointers are kept without ownership, so the store and the models must outlive the learner.
StyleLearner::StyleLearner(filestore::FileStore* store, ModelCache* models) : store_(store), models_(models) {
  util::LogLine("[风格学习服务] 风格学习服务已初始化");
}

util::Status StyleLearner::LearnStyleFromChapters(const CallContext& ctx, const std::string& novel_id,
                                                  const filestore::AIProvider& provider,
                                                  const std::string& model) const {
  util::Logf("[风格学习服务] 开始学习风格 novelID={}, provider={}, model={}", novel_id, provider.name, model);
  if (!store_) return util::Fail("failed to get novel: no store");
  auto novel = filestore::GetNovel(*store_, novel_id);
  if (!novel) {
    util::Logf("[风格学习服务] 获取小说失败 novelID={}, error={}", novel_id, novel.error().message);
    return util::Fail("failed to get novel: " + novel.error().message);
  }
  // A novel that has not opted in ends here as a success, before its chapters are read.
  if (!novel->auto_learn_style) {
    util::Logf("[风格学习服务] 自动学习风格未开启，跳过学习 novelID={}", novel_id);
    return {};
  }
  auto list = filestore::ListChapters(*store_, novel_id);
  if (!list) {
    util::Logf("[风格学习服务] 获取章节列表失败 novelID={}, error={}", novel_id, list.error().message);
    return util::Fail("failed to list chapters: " + list.error().message);
  }
  util::Logf("[风格学习服务] 获取章节列表成功 novelID={}, 总章节数={}", novel_id, list->size());

  std::vector<StyleChapter> chapters;
  // Walks from the end of the list, and the limit counts collected chapters, not visited ones.
  // With chapters 1 to 6, where 6 is empty and 5 unreadable, the run uses 4, 3 and 2.
  for (auto it = list->rbegin(); it != list->rend() && chapters.size() < kStyleLearnChapters; ++it) {
    auto full = filestore::FindChapter(*store_, novel_id, it->id);
    if (!full) {
      util::Logf("[风格学习服务] 读取章节内容失败: Index={}, Title={}, error={}", it->index, it->title,
                 full.error().message);
      continue;
    }
    if (full->content.empty()) continue;
    util::Logf("[风格学习服务] 找到有内容的章节: Index={}, Title={}, ContentLength={}", it->index, it->title,
               full->content.size());
    chapters.push_back({it->index, it->title, std::move(full->content)});
  }
  util::Logf("[风格学习服务] 有内容的章节数={}", chapters.size());
  if (chapters.size() < kStyleLearnMinChapters) {
    util::Logf("[风格学习服务] 有内容的章节数不足2章，跳过学习 novelID={}", novel_id);
    return {};
  }

  std::string existing;
  // A failed read leaves this empty, so the run continues as a fresh analysis.
  if (auto notes = store_->GetStyleFeatures(novel_id)) existing = std::move(*notes);
  auto msgs = buildStyleLearnMessages(chapters, existing);
  util::Logf("[风格学习服务] 构建提示词完成，提示词长度={}, 增量更新={}", msgs[1].Content.size(),
             !existing.empty());

  auto chat = GetChatModel(models_, ctx, provider, model, store_, kStyleModelTimeout);
  if (!chat) {
    util::Logf("[风格学习服务] 创建聊天模型失败 novelID={}, error={}", novel_id, chat.error().message);
    return util::Fail("failed to create chat model: " + chat.error().message);
  }

  util::LogLine("[风格学习服务] 开始调用AI进行风格分析");
  GenerationOptions opts;
  opts.Temperature = 0.3;
  opts.MaxTokens = 8000;
  std::mutex reply_mu;
  std::string reply;
  // Keeps only "content" events, in arrival order; other event types never reach the notes. The
  // mutex guards the text while pieces are appended.
  auto collect = [&](const std::string& type, const std::string& content, const util::json::Ordered&) {
    if (type != "content") return;
    std::lock_guard g(reply_mu);
    reply += content;
  };
  // On failure the function returns before saving, so a partly streamed reply is discarded and the
  // old notes stay.
  auto run = ChatWithoutTools(ctx, **chat, std::move(msgs), &opts, collect);
  if (!run) {
    util::Logf("[风格学习服务] AI分析失败 novelID={}, error={}", novel_id, run.error().message);
    return util::Fail("failed to analyze style: " + run.error().message);
  }

  // These endings suggest a reply that stopped mid-sentence. The check only logs: such a reply is
  // still saved.
  if (EndsWith(reply, "总结") || EndsWith(reply, "：") || EndsWith(reply, "的")) {
    util::Logf("[风格学习服务] 警告：风格分析结果可能被截断，结果长度={}, 最后50字符: ...{}", reply.size(),
               LastRunes(reply, 50));
  }
  util::Logf("[风格学习服务] AI分析完成，结果长度={}", reply.size());
  if (reply.empty()) {
    util::Logf("[风格学习服务] AI分析结果为空，跳过保存 novelID={}", novel_id);
  } else {
    // Whole-file write (temporary file and rename) under the novel's mutex, so it never meets
    // another write of the notes half-way.
    auto st = store_->WithNovelLock(novel_id, [&] { return store_->SaveStyleFeatures(novel_id, reply); });
    if (!st) {
      util::Logf("[风格学习服务] 保存风格特征失败 novelID={}, error={}", novel_id, st.error().message);
      return util::Fail("failed to save style features: " + st.error().message);
    }
    util::Logf("[风格学习服务] 保存风格特征成功 novelID={}", novel_id);
  }
  util::Logf("[风格学习服务] 风格学习完成 novelID={}", novel_id);
  return {};
}

// ---- the queue ----

StyleQueue::StyleQueue(filestore::FileStore* store, ModelCache* models)
    : store_(store), styleLearner_(std::make_shared<StyleLearner>(store, models)) {
  // The function holds its own share of the learner, so the learner lives as long as any copy of
  // it.
  learn_ = [learner = styleLearner_](const CallContext& ctx, const StyleLearnTask& t) {
    return learner->LearnStyleFromChapters(ctx, t.NovelID, t.Provider, t.ModelName);
  };
  stop_ = CallContext::Background().WithCancel();
  util::LogLine("[风格学习队列] 风格学习队列已初始化");
}

StyleQueue::StyleQueue(filestore::FileStore* store, LearnFn learn) : store_(store), learn_(std::move(learn)) {
  stop_ = CallContext::Background().WithCancel();
  util::LogLine("[风格学习队列] 风格学习队列已初始化");
}

// The posted work captures this queue, so the worker has to be joined before the members go away.
StyleQueue::~StyleQueue() { Stop(); }

void StyleQueue::Enqueue(const std::string& novel_id, const filestore::AIProvider& provider,
                         const std::string& model) {
  util::Logf("[风格学习队列] 收到任务 novelID={}, provider={}, model={}", novel_id, provider.name, model);
  StyleLearnTask task{novel_id, provider, model};
  // The outcome is chosen under the lock and acted on after it, keeping logging and posting
  // outside the critical section.
  enum { kDropped, kWaits, kStart } outcome = kStart;
  {
    util::MutexLock lk(mu_);
    // Counted before any decision, so dropped and replaced tasks are included.
    ++received_;
    if (stopped_) {
      outcome = kDropped;
    } else if (processing_) {
      outcome = kWaits;
      // Only waiting tasks are searched, so a novel saved during its own run gets another run.
      // With A and B waiting, a newer A takes the first place and B stays second.
      auto same = std::find_if(pending_.begin(), pending_.end(),
                               [&](const StyleLearnTask& p) { return p.NovelID == novel_id; });
      if (same != pending_.end()) {
        *same = std::move(task);
      } else {
        pending_.push_back(std::move(task));
      }
    } else {
      outcome = kStart;
      // Set before the lock is released, so a concurrent call waits in the list instead of posting
      // a second run.
      processing_ = true;
      pending_.clear();
    }
  }
  if (outcome == kDropped) {
    util::Logf("[风格学习队列] 队列已停止，丢弃任务 novelID={}", novel_id);
    return;
  }
  if (outcome == kWaits) {
    util::Logf("[风格学习队列] 已有任务正在处理中，记录待处理任务 novelID={}", novel_id);
    return;
  }
  // If the worker refuses the task, the busy flag is taken back; otherwise later tasks would wait
  // for a run that never starts.
  if (!worker_.Post([this, task = std::move(task)]() mutable { processTask(std::move(task)); })) {
    util::MutexLock g(mu_);
    processing_ = false;
  }
}

void StyleQueue::processTask(StyleLearnTask task) {
  for (;;) {
    util::Logf("[风格学习队列] 开始处理任务 novelID={}", task.NovelID);
    util::Status st;
    // Exceptions become failed results so the loop always reaches the block below, which moves on
    // to the next task or clears the busy flag. One failed learning does not hold up the others.
    try {
      st = learn_(stop_, task);
    } catch (const std::exception& e) {
      st = util::Fail(e.what());
    } catch (...) {
      st = util::Fail("unknown error");
    }
    if (!st) {
      util::Logf("[风格学习队列] 处理任务失败 novelID={}, error={}", task.NovelID, st.error().message);
    } else {
      util::Logf("[风格学习队列] 处理任务成功 novelID={}", task.NovelID);
    }
    {
      util::MutexLock g(mu_);
      // Testing for emptiness and clearing the flag share one lock hold, so a new task is either
      // seen here or finds the queue idle and starts a run itself.
      if (pending_.empty() || stopped_) {
        processing_ = false;
        pending_.clear();
        break;
      }
      // The busy flag stays set between tasks, so arrivals keep joining the list.
      task = std::move(pending_.front());
      pending_.pop_front();
    }
    util::Logf("[风格学习队列] 检测到待处理任务 novelID={}，继续处理", task.NovelID);
  }
  util::LogLine("[风格学习队列] 队列为空，停止处理");
}

void StyleQueue::Stop() {
  {
    util::MutexLock g(mu_);
    // The flag goes first, so nothing can be added once the list is cleared.
    stopped_ = true;
    pending_.clear();
  }
  // Cancelling and joining happen without the lock: the worker takes it after each run, and
  // joining while holding it would deadlock.
  stop_.Cancel();
  worker_.Join();
}

bool StyleQueue::Idle() const {
  util::MutexLock g(mu_);
  return !processing_ && pending_.empty();
}

std::vector<std::string> StyleQueue::Pending() const {
  // Gives a snapshot that may be outdated on return; the running task is not in it, having left
  // the list when it started.
  util::MutexLock g(mu_);
  std::vector<std::string> ids;
  for (const auto& p : pending_) ids.push_back(p.NovelID);
  return ids;
}

uint64_t StyleQueue::Received() const {
  util::MutexLock g(mu_);
  return received_;
}

}  // namespace ai
