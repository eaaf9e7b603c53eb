/*
 * Runs one turn of the assistant chat, from a stored session to the result of the tool-calling
 * loop. ChatWithTools loads the history into a conversation manager, compresses it when needed,
 * builds the messages behind a system prompt, fits the attachments into the last user message and
 * then starts the loop with the tools that suit the session. One resolved context window serves
 * both the manager and the attachment budget. Progress goes out through the callback, and a failed
 * compression or prompt template does not end the turn.
 */
#include "ai/agents/assistant.h"

#include <memory>
#include <utility>

#include "ai/model/chat_model.h"
#include "ai/prompts/manager.h"
#include "ai/tokenizer/tokenizer.h"
#include "ai/tools/semantic_search.h"
#include "ai/tools/store.h"
#include "ai/tools/toolsets.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ai {

// A null provider or an empty model name gets its own default; in other cases the unknown-model
// default goes along as an argument of the lookup.
int64_t ResolveContextWindow(const filestore::AIProvider* provider, const std::string& model) {
  if (provider == nullptr || model.empty()) return kDefaultContextWindowNoModel;
  return ModelContextWindow(*provider, model, kDefaultContextWindowUnknownModel);
}

// The novel id alone picks the template, so a novel that cannot be loaded still gets the
// with-novel prompt, only without its title, id, genre and description.
std::string ChatAgent::BuildSystemPrompt(const std::string& novel_id,
                                         const std::string& context_summary) const {
  prompts::Data data = prompts::Data::object();
  if (!context_summary.empty()) data["ContextSummary"] = context_summary;
  std::string key = "agent/no_novel";
  if (!novel_id.empty()) {
    key = "agent/with_novel";
    filestore::Novel novel;
    // Placeholder that survives a null store or a failed load; the check below recognises it and
    // leaves the novel's data out.
    novel.title = "未知小说";
    if (store_ != nullptr) {
      if (auto n = filestore::GetNovel(*store_, novel_id)) novel = std::move(*n);
    }
    if (!novel.title.empty() && novel.title != "未知小说") {
      data["NovelTitle"] = novel.title;
      data["NovelID"] = novel_id;
      if (!novel.genre.empty()) data["NovelGenre"] = novel.genre;
      if (!novel.description.empty()) {
        data["NovelDescriptionTruncated"] =
            novel.description.size() > 300 ? novel.description.substr(0, 300) + "..." : novel.description;
      }
    }
  }
  auto text = prompts::RenderDefault(key, data);
  if (text) return std::move(*text);
  util::Logf("渲染AI代理系统提示词模板失败: {}, 模板: {}", text.error().message, key);
  // The built-in text keeps the summary, so a template failure does not cost the model the earlier
  // conversation.
  std::string summary_block;
  if (!context_summary.empty()) summary_block = "\n以下是之前对话的摘要：\n" + context_summary + "\n";
  if (!novel_id.empty())
    return "你是「Quillory」的 AI 创作助手。\n\n" + summary_block + "你可以使用工具来查询和管理小说数据。";
  return "你是「Quillory」的 AI 助手。你可以帮助用户管理小说项目、配置 AI 模型、查询系统信息等。\n\n" +
         summary_block + "你可以使用工具来执行操作，包括管理小说、配置AI模型和查询系统信息。";
}

std::vector<ModelMessage> ChatAgent::PrepareMessages(const ConversationManager& manager,
                                                     const filestore::ChatSession& session) const {
  return manager.BuildMessages(BuildSystemPrompt(session.novel_id, session.context_summary));
}

// Rewrites only a trailing user message; with another role last, or no messages, the list comes
// back unchanged and the attachments are not used.
std::vector<ModelMessage> ChatAgent::processAttachments(std::vector<ModelMessage> messages,
                                                        const std::vector<Attachment>& attachments,
                                                        int64_t window) const {
  if (messages.empty() || messages.back().Role != "user") return messages;
  // 24% of the window, shared by the user's text and the attachments: a window of 100000 gives
  // 24000 tokens.
  const int64_t budget = static_cast<int64_t>(static_cast<double>(window) * 0.8 * 0.3);
  const std::string& text = messages.back().Content;
  const int64_t text_tokens = tokenizer::EstimateTokens(text);

  std::vector<Attachment> texts, images;
  int64_t used = text_tokens;
  for (const auto& a : attachments) {
    if (a.Type == "text") {
      used += tokenizer::EstimateTokens(a.Content);
      texts.push_back(a);
    } else if (a.Type == "image") {
      // An image is charged a flat 1000 tokens, whatever its size.
      used += 1000;
      images.push_back(a);
    }
  }
  if (used > budget) {
    // Images are never cut, so the texts share what is left, in order. With a budget of 24000,
    // 1000 tokens of user text and two images, 21000 remain: a text of 15000 fits and leaves 6000,
    // and the next, of 9000, is cut. The floor of 500 holds even when the user's text alone
    // exceeds the budget.
    int64_t remaining = budget - text_tokens - 1000 * static_cast<int64_t>(images.size());
    if (remaining < 500) remaining = 500;
    for (auto& a : texts) {
      int64_t v = tokenizer::EstimateTokens(a.Content);
      if (v <= remaining) {
        remaining -= v;
        continue;
      }
      // Two bytes are kept for each remaining token, so 6000 tokens keep 12000 bytes. After one
      // text has gone through here nothing remains, and each later non-empty text is limited to
      // 200 bytes.
      int64_t w = 2 * remaining;
      if (w < 200) w = 200;
      if (a.Content.size() > static_cast<size_t>(w)) {
        // Counted before the cut, because the note reports the original length.
        size_t chars = util::utf8::Count(a.Content);
        a.Content = a.Content.substr(0, static_cast<size_t>(w)) + "\n\n> （内容已截断，原文共 " +
                    std::to_string(chars) + " 字）";
      }
      remaining = 0;
    }
  }
  if (texts.empty() && images.empty()) return messages;

  // Built apart from the list because text still refers to the old message's content, which the
  // assignment at the end replaces.
  ModelMessage last;
  last.Role = "user";
  if (!text.empty()) last.UserInputMultiContent.push_back(MessagePart{"text", text, "", "", ""});
  for (const auto& a : texts) {
    last.UserInputMultiContent.push_back(
        MessagePart{"text", "--- 附件: " + a.Name + " ---\n" + a.Content + "\n--- 附件结束 ---", "", "", ""});
  }
  for (const auto& a : images) {
    // Drops a data URL's prefix: "data:image/png;base64,AAAA" becomes "AAAA", and content without
    // a comma is taken whole.
    size_t comma = a.Content.find(',');
    std::string data = comma == std::string::npos ? a.Content : a.Content.substr(comma + 1);
    last.UserInputMultiContent.push_back(MessagePart{"image_url", "", std::move(data), a.MimeType, "auto"});
  }
  messages.back() = std::move(last);
  return messages;
}

util::Result<ToolLoopResult> ChatAgent::ChatWithTools(
    const CallContext& ctx, const filestore::ChatSession& session, const filestore::AIProvider& provider,
    const std::string& model, const GenerationOptions& options, const std::vector<Attachment>& attachments,
    const AgentEventCallback& callback) {
  if (store_ == nullptr) return util::Fail("failed to create chat model: no store");
  const int64_t window = ResolveContextWindow(&provider, model);

  auto manager = NewConversationManager(store_, session.novel_id, session.id, models_);
  manager.LoadFromChatSession(&session);
  manager.SetContextWindow(window);

  // Both conditions must hold. A failure is reported as a warning and the turn goes on.
  if (manager.ShouldCompress() && manager.Messages().size() > kCompressMinMessages) {
    callback("compressing", "", util::json::Ordered("对话历史较长，正在压缩上下文..."));
    if (auto st = manager.CompressContext(ctx, provider, model); !st) {
      callback("warning", "", util::json::Ordered("上下文压缩失败: " + st.error().message));
    } else {
      callback("compressed", "", util::json::Ordered("上下文已压缩"));
    }
  }

  // Read after the compression step, so the event reports the manager's state as it then stands;
  // the attachments are added here because the manager is not given them.
  ContextUsageEvent usage = manager.GetContextUsage();
  for (const auto& a : attachments) usage.UsedTokens += tokenizer::EstimateTokens(a.Content);
  callback("context_usage", "", ToJSON(usage));

  auto messages = PrepareMessages(manager, session);
  if (!attachments.empty()) messages = processAttachments(std::move(messages), attachments, window);

  auto chat = GetChatModel(models_, ctx, provider, model, store_);
  if (!chat) return util::Fail(chat.error().Wrap("failed to create chat model"));

  // The tool builders take this object's address, so it is declared before the list and outlives
  // both the list and the loop.
  tools::FileStoreAdapter adapter(*store_);
  tools::ToolList list = session.novel_id.empty()
                             ? tools::BuildGeneralAssistantTools(&adapter)
                             : tools::BuildNovelAssistantTools(&adapter, tools::NewSemanticSearchTool(vectors_));
  util::Logf("[AgentLoop] built {} tools for novelID=\"{}\"", list.size(), session.novel_id);

  auto descriptions = tools::GetQueryToolInfos(ctx, list);
  if (!descriptions) return util::Fail(descriptions.error().Wrap("failed to get tool infos"));
  // Lets the loop find a tool by the name it describes itself with; if two share a name, the later
  // one stays.
  AgentToolMap by_name;
  for (const auto& t : list) {
    if (auto d = t->Describe(ctx)) by_name[d->Name] = t;
  }

  LogContext log;
  log.NovelID = session.novel_id;
  log.SourceType = "chat_agent";
  return RequireAnswer(RunToolCallingLoop(ctx, **chat, std::move(messages), *descriptions, by_name,
                                          session.novel_id, &options, kAssistantMaxIterations, callback, false, log));
}

}  // namespace ai
