/*
 * Holds one conversation in memory, measures it against the model's context window and folds its
 * older part into a summary when it grows too large. Messages enter from a loaded session or one
 * at a time, and each entry adds to a running token total that the threshold test reads.
 * Compression sends the older messages to the model, merges the answer into the existing summary,
 * trims that to a budget and then updates memory before the stored session. The context window
 * must be set before the threshold can be reached, because it starts at zero.
 */
#include "ai/agents/conversation.h"

#include <set>
#include <utility>

#include "ai/model/chat_model.h"
#include "ai/tokenizer/tokenizer.h"
#include "filestore/store.h"
#include "filestore/tokens.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ai {

// ---- the gauge ----

util::json::Ordered ToJSON(const ContextUsageEvent& e) {
  util::json::Ordered o = util::json::Ordered::object();
  o["used_tokens"] = e.UsedTokens;
  o["total_tokens"] = e.TotalTokens;
  o["max_tokens"] = e.MaxTokens;
  o["will_compress"] = e.WillCompress;
  return o;
}

// The conversion cuts the fraction: a window of 1002 gives 801.6, so 801.
int64_t UsableContextTokens(int64_t window) {
  return static_cast<int64_t>(static_cast<double>(window) * 0.8);
}

// Multiplying before the cut matters: 1002 gives 561.12, so 561, while starting from the already
// cut 801 would give 560.
int64_t CompressionThreshold(int64_t window) {
  return static_cast<int64_t>(static_cast<double>(window) * 0.8 * 0.7);
}

// Without the test on window, a window of 0 would have a threshold of 0, and even an empty
// conversation would count as full.
bool ReachesCompressionThreshold(int64_t used, int64_t window) {
  return window > 0 && used >= CompressionThreshold(window);
}

ContextUsageEvent MakeContextUsage(int64_t used, int64_t window) {
  ContextUsageEvent e;
  e.UsedTokens = used;
  e.TotalTokens = window;
  e.MaxTokens = UsableContextTokens(window);
  e.WillCompress = ReachesCompressionThreshold(used, window);
  return e;
}

// ---- the manager ----

ConversationManager::ConversationManager(filestore::FileStore* store_, std::string novel_id,
                                         std::string session_id, ModelCache* models_)
    : store(store_),
      models(models_),
      sessionBound(!session_id.empty()),
      novelID(std::move(novel_id)),
      sessionID(std::move(session_id)) {}

ConversationManager NewConversationManager(filestore::FileStore* store, const std::string& novel_id,
                                           const std::string& session_id, ModelCache* models) {
  return ConversationManager(store, novel_id, session_id, models);
}

// Does nothing for an unbound manager or a null session, so the held state survives. Otherwise
// messages and records are filled from the same list in the same order, which is what lets
// CompressContext find stored ids by position.
void ConversationManager::LoadFromChatSession(const filestore::ChatSession* session) {
  if (!sessionBound || session == nullptr) return;
  summary = session->context_summary;
  messages.clear();
  messages.reserve(session->messages.size());
  records = session->messages;
  // The summary is sent with each request built by BuildMessages, so the total starts from its
  // tokens and not from zero.
  totalTokens = filestore::estimateTokens(summary);
  for (const auto& m : session->messages) {
    messages.push_back(ConversationMessage{m.role, m.content, m.tokens});
    totalTokens += m.tokens;
  }
}

// The message joins memory and the total before the store is tried, so a failed write still leaves
// it in the conversation.
void ConversationManager::AddMessage(const std::string& role, const std::string& content) {
  int64_t tokens = tokenizer::EstimateTokens(content);
  messages.push_back(ConversationMessage{role, content, tokens});
  totalTokens += tokens;
  if (!sessionBound) return;
  filestore::ChatMsg rec;
  rec.role = role;
  rec.content = content;
  rec.tokens = tokens;
  if (store != nullptr) {
    if (auto s = filestore::AppendChatMessageAndReturn(*store, novelID, sessionID, rec);
        s && !s->messages.empty()) {
      // The last message of the returned session is the one just appended; taking it over brings
      // in the stored id, which CompressContext later needs to remove it.
      rec = s->messages.back();
    }
  }
  // A record is added even when the store gave nothing back. Skipping it would shift the positions
  // shared with messages.
  records.push_back(std::move(rec));
}

bool ConversationManager::ShouldCompress() const {
  return ReachesCompressionThreshold(totalTokens, contextWindow);
}

ContextUsageEvent ConversationManager::GetContextUsage() const {
  return MakeContextUsage(totalTokens, contextWindow);
}

std::vector<ModelMessage> ConversationManager::BuildMessages(const std::string& system_prompt) const {
  std::vector<ModelMessage> out;
  out.reserve(messages.size() + 2);
  ModelMessage sys;
  sys.Role = "system";
  sys.Content = system_prompt;
  out.push_back(std::move(sys));
  // The summary travels as a second system message ahead of the history, since it stands for turns
  // older than the ones still held.
  if (!summary.empty()) {
    ModelMessage s;
    s.Role = "system";
    s.Content = "以下是之前对话的摘要：\n" + summary;
    out.push_back(std::move(s));
  }
  for (const auto& m : messages) {
    ModelMessage mm;
    // A held "system" message is therefore sent as "user"; the dialogue director's lines rely on
    // this mapping.
    mm.Role = m.Role == "assistant" ? "assistant" : "user";
    mm.Content = m.Content;
    out.push_back(std::move(mm));
  }
  return out;
}

// Flattens the history into labelled lines inside a single user message, so the model reads it as
// material to summarise and not as turns to continue.
std::vector<ModelMessage> buildSummaryRequest(const std::vector<ConversationMessage>& to_summarise) {
  std::string history;
  for (const auto& m : to_summarise) {
    history += m.Role == "assistant" ? "助手" : "用户";
    history += "：";
    history += m.Content;
    history += "\n";
  }
  std::vector<ModelMessage> out(2);
  out[0].Role = "system";
  out[0].Content = "你是一个摘要助手，负责将对话历史压缩为简洁的摘要。";
  out[1].Role = "user";
  out[1].Content =
      "请将下面的对话历史压缩为一段简洁的摘要，保留关键信息：\n"
      "1. 用户讨论过的角色、章节和情节要点\n"
      "2. 已经做出的决定或得出的结论\n"
      "3. 当前正在讨论的话题\n\n"
      "摘要应控制在" +
      std::to_string(kSummaryMaxTokens) + "字以内。\n\n对话历史：\n" + history;
  return out;
}

util::Status ConversationManager::CompressContext(const CallContext& ctx,
                                                  const filestore::AIProvider& provider,
                                                  const std::string& model) {
  // Declining to compress is a success, not an error. The message count also guarantees that the
  // subtraction for split below cannot wrap, as more than ten are held and five are kept.
  if (!ShouldCompress() || messages.size() <= kCompressMinMessages) return {};

  auto chat = GetChatModel(models, ctx, provider, model, store);
  if (!chat) return util::Fail(chat.error().Wrap("failed to create model for compression"));

  // With 11 held messages split is 6: indexes 0 to 5 are summarised and 6 to 10 stay.
  size_t split = messages.size() - kCompressKeepMessages;
  std::vector<ConversationMessage> old(messages.begin(),
                                       messages.begin() + static_cast<std::ptrdiff_t>(split));
  auto request = buildSummaryRequest(old);

  auto log = std::make_shared<LogContext>();
  log->NovelID = novelID;
  log->SourceType = "chat_compress";
  GenerationOptions opts;
  opts.Temperature = 0.3;
  opts.MaxTokens = 1200;
  // Nothing in the manager has changed up to here, which is how a failed call leaves the
  // conversation intact.
  auto reply = (*chat)->Generate(ctx.WithLogContext(log), request, &opts);
  if (!reply) return util::Fail(reply.error().Wrap("failed to generate summary"));

  std::string text = reply->Content;
  // The earlier summary goes in front because the cut keeps the end of the text: when both exceed
  // the budget, the oldest content is lost first.
  if (!summary.empty()) text = "之前的摘要：\n" + summary + "\n\n新的摘要：\n" + reply->Content;
  summary = TruncateTextToTokens(text, kSummaryMaxTokens);

  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(split));
  std::set<std::string> dropped;
  // messages has already been shortened, so split plus its size is the former count, for example 6
  // + 5 = 11. Only when records has that same count do positions match; an unbound manager has no
  // records and takes the other branch.
  if (records.size() == split + messages.size()) {
    for (size_t i = 0; i < split; ++i)
      if (!records[i].id.empty()) dropped.insert(records[i].id);
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(split));
  } else {
    records.clear();
  }
  // The total is rebuilt from the new summary and the kept messages, since the summarised ones no
  // longer count.
  totalTokens = tokenizer::EstimateTokens(summary);
  for (const auto& m : messages) totalTokens += m.Tokens;

  if (sessionBound && store != nullptr) {
    // The summarised messages leave the stored list by id, under the session's lock: a message
    // that another writer stored after this manager loaded the session stays.
    (void)filestore::ChangeChatSession(*store, novelID, sessionID,
                                       [&](filestore::ChatSession& s) -> util::Status {
                                         s.context_summary = summary;
                                         std::vector<filestore::ChatMsg> kept;
                                         kept.reserve(s.messages.size());
                                         for (auto& m : s.messages)
                                           if (dropped.count(m.id) == 0) kept.push_back(std::move(m));
                                         s.messages = std::move(kept);
                                         return {};
                                       });
  }
  return {};
}

// ---- the summary cut ----

std::string TruncateTextToTokens(const std::string& text, int max_tokens) {
  if (max_tokens <= 0) return text;
  std::string kept;
  auto strategy = tokenizer::NewSimpleTruncateStrategy(tokenizer::TruncateKeepTail);
  auto cut = tokenizer::TruncateTextForModel(text, max_tokens, "gpt-3.5-turbo", *strategy);
  if (cut) {
    kept = std::move(*cut);
  } else {
    util::Logf("[Tokenizer] 智能截断失败: {}，使用字符截断", cut.error().message);
    // Without a tokenizer one code point is counted as one token. For 1500 code points and a limit
    // of 1000, the first 500 are skipped and the note reports 500.
    size_t runes = util::utf8::Count(text);
    if (runes <= static_cast<size_t>(max_tokens)) {
      kept = text;
    } else {
      size_t skip = runes - static_cast<size_t>(max_tokens);
      size_t pos = 0;
      // Stepping by the decoded size keeps the cut on a character boundary; a plain byte offset
      // could land inside a multi-byte character.
      for (size_t i = 0; i < skip && pos < text.size(); ++i) pos += util::utf8::Decode(text, pos).size;
      kept = text.substr(pos);
    }
  }
  // Text that was not shortened returns without a note. The note is put in front after the cut, so
  // its own length is not part of max_tokens.
  if (kept == text) return kept;
  int64_t d = static_cast<int64_t>(util::utf8::Count(text)) - static_cast<int64_t>(util::utf8::Count(kept));
  if (d > 0) return "\n> （前" + std::to_string(d) + "字已省略以适应上下文窗口限制）\n" + kept;
  return kept;
}

}  // namespace ai
