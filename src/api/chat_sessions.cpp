// The assistant's chat sessions and the chat turn.
#include "api/chat_sessions.h"
#include "api/app.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ai/agents/assistant.h"
#include "ai/agents/conversation.h"
#include "api/ai_common.h"
#include "api/chapter_response.h"
#include "api/routes.h"
#include "filestore/chat_sessions.h"
#include "filestore/novels.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "sseutils/sse.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/utf8.h"
#include "ai/services.h"
#include "ai/vectorstore/manager.h"

namespace api {
namespace {

// Answered with 404 wherever a handler reads the session before going on: reading one, its context
// usage and the chat turn. Rename and the deletes don't look first, so there a store failure
// carries the store's own message.
constexpr const char* kSessionNotFound = "会话不存在";

util::json::Ordered SessionsAnswer(const filestore::FileStore& fs, const std::string& novel_id,
                                   const std::vector<filestore::ChatSession>& sessions) {
  if (sessions.empty()) {
    // A conversation folder that exists but holds no readable session answers null; a novel that
    // never had one answers an empty list.
    std::error_code ec;
    // The lookup goes through an error_code, so a folder that cannot be examined throws nothing
    // and counts as not there: the answer is then an empty list.
    std::string dir = filestore::GetChatSessionsPath(fs, novel_id);
    if (!dir.empty() && std::filesystem::is_directory(dir, ec)) return nullptr;
    return util::json::Ordered::array();
  }
  util::json::Ordered list = util::json::Ordered::array();
  for (const auto& s : sessions) list.push_back(filestore::ToJson(s));
  return list;
}

// The title of a creation or rename body.
util::Result<std::string> ReadTitle(const http::Context& c) {
  // Failure is handed back rather than answered here because the callers differ: creation falls
  // back to a default title, while a rename refuses the request with 400.
  auto body = DecodeBody(c);
  if (!body) return util::Fail(body.error());
  std::string title;
  util::json::Reader r(*body, "ChatSessionRequest");
  r.Str("title", title);
  if (!r.ok()) return util::Fail(*r.error());
  return title;
}

// Relays the agent's events into the stream one at a time, and keeps the answer text.
class TurnRelay {
 public:
  // Holds the writer by reference, so the writer must be declared before the relay and outlive it.
  explicit TurnRelay(SerialSSEWriter& w) : w_(w) {}
  void operator()(const std::string& type, const std::string& content, const util::json::Ordered& data) {
    // One lock covers both the send and the append below, so the stored text has its pieces in the
    // order the client received them, even when events come from several threads.
    util::MutexLock lk(mu_);
    (void)w_.Send(sseutils::FromAgentStreamEvent(type, content, data));
    // Pieces such as "Hel" and "lo" add up to "Hello". Other event types are relayed but never
    // become part of the stored message. The result of the send is ignored, so the text is
    // collected even when the client can no longer be written to.
    if (type == "content") answer_ += content;
  }
  // Returns a copy taken under the lock. handleChat calls it after the agent has returned.
  std::string Answer() {
    util::MutexLock lk(mu_);
    return answer_;
  }

 private:
  SerialSSEWriter& w_;
  util::Mutex mu_;  // also keeps the events in order
  std::string answer_ GUARDED_BY(mu_);
};

}  // namespace

util::Result<ChatAgentRequest> ReadChatAgentRequest(const util::json::Value& v) {
  ChatAgentRequest req;
  // The reads are chained without a check after each one; the reader is asked once at the end
  // whether any of them failed.
  util::json::Reader r(v, "ChatAgentRequest");
  r.Str("message", req.Message).Str("provider_id", req.ProviderID).Str("model", req.Model);
  r.List<ChatAttachment>("attachments", req.Attachments, [](const util::json::Value& e, ChatAttachment& a) {
    // Each attachment gets a reader of its own, whose status goes back to the list read, so errors
    // are named after the attachment rather than the request.
    util::json::Reader ar(e, "ChatAttachment");
    ar.Str("id", a.ID)
        .Str("name", a.Name)
        .Str("type", a.Type)
        .Str("mime_type", a.MimeType)
        .Int("size", a.Size)
        .Str("content", a.Content);
    return ar.status();
  });
  if (!r.ok()) return util::Fail(*r.error());
  return req;
}

void listChatSessionsHandler(http::Context& c, const std::string& novel_id) {
  auto* fs = getStore(c);
  auto sessions = filestore::ListChatSessions(*fs, novel_id);
  if (!sessions) return middleware::WriteShortError(c, 500, sessions.error().message);
  WriteData(c, SessionsAnswer(*fs, novel_id, *sessions), true);
}

// With an empty novel_id the novel lookup is skipped, which lets the general routes share this
// handler.
void createChatSessionHandler(http::Context& c, const std::string& novel_id) {
  std::string title;
  // An unreadable body is not an error here: the title stays empty and the default below is used,
  // so a POST without a body still creates a session.
  if (auto t = ReadTitle(c)) title = std::move(*t);
  if (title.empty()) title = "新会话";
  // A novel's sessions live in its folder: nothing is made for a novel that does not exist.
  if (!novel_id.empty() && !filestore::GetNovel(*getStore(c), novel_id)) {
    return middleware::WriteNotFoundError(c, "小说", novel_id);
  }
  filestore::ChatSession s;
  s.novel_id = novel_id;
  s.title = title;
  if (auto st = filestore::CreateChatSession(*getStore(c), s); !st) {
    // A novel deleted since the first look is answered as one that never was (nothing was made).
    if (st.error().IsMissing(util::Record::kNovel)) return middleware::WriteNotFoundError(c, "小说", novel_id);
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  WriteData(c, filestore::ToJson(s), true);
}

void getChatSessionHandler(http::Context& c, const std::string& novel_id) {
  auto s = filestore::GetChatSession(*getStore(c), novel_id, c.Param("session_id"));
  if (!s) return middleware::WriteShortError(c, 404, kSessionNotFound);
  WriteData(c, filestore::ToJson(*s), true);
}

void updateChatSessionHandler(http::Context& c, const std::string& novel_id) {
  auto title = ReadTitle(c);
  if (!title) return middleware::WriteShortError(c, 400, title.error().message);
  // Only the title is set; the other changes keep their defaults. Unlike creation, an empty title
  // is passed on as it is.
  filestore::ChatSessionChanges changes;
  changes.title = *title;
  if (auto st = filestore::UpdateChatSession(*getStore(c), novel_id, c.Param("session_id"), changes); !st)
    return middleware::WriteShortError(c, 500, st.error().message);
  WriteMessage(c, "success");
}

void deleteChatSessionHandler(http::Context& c, const std::string& novel_id) {
  if (auto st = filestore::DeleteChatSession(*getStore(c), novel_id, c.Param("session_id")); !st)
    return middleware::WriteShortError(c, 500, st.error().message);
  WriteMessage(c, "success");
}

void deleteChatMessageHandler(http::Context& c, const std::string& novel_id) {
  if (auto st =
          filestore::DeleteChatMessage(*getStore(c), novel_id, c.Param("session_id"), c.Param("message_id"));
      !st)
    return middleware::WriteShortError(c, 400, st.error().message);
  WriteMessage(c, "success");
}

void getContextUsageHandler(http::Context& c, const std::string& novel_id) {
  auto s = filestore::GetChatSession(*getStore(c), novel_id, c.Param("session_id"));
  if (!s) return middleware::WriteShortError(c, 404, kSessionNotFound);
  // Uses the provider and model recorded in the session, not ones named by the request.
  auto [provider, model] = resolveProviderAndModel(c, s->provider_id, s->model);
  // The provider may be missing here, and the window is then resolved from the model alone. The
  // chat turn refuses that case instead.
  int64_t window = ai::ResolveContextWindow(provider ? &*provider : nullptr, model);
  // The same threshold rule as the turn's compression, so "will not compress" holds.
  WriteData(c, ai::ToJSON(ai::MakeContextUsage(s->EstimateTotalTokens(), window)), true);
}

// Runs one turn in a fixed order: check the request, store the user's message, choose the model,
// open the stream, run the agent, store the answer. Until the stream is open a failure can be a
// plain JSON error with a status; afterwards it has to travel as an event.
void handleChat(http::Context& c, const std::string& novel_id) {
  auto body = DecodeBody(c);
  if (!body) return middleware::WriteShortError(c, 400, body.error().message);
  auto req = ReadChatAgentRequest(*body);
  if (!req) return middleware::WriteShortError(c, 400, req.error().message);
  if (req->Message.empty()) return middleware::WriteShortError(c, 400, "消息不能为空");
  // The limit counts characters, not bytes: 1000 Chinese characters take 3000 bytes in UTF-8 but
  // count as 1000. A message of exactly the limit passes.
  if (size_t n = util::utf8::Count(req->Message); n > kMaxChatMessageChars) {
    return middleware::WriteShortError(c, 400,
                                       "消息过长（" + std::to_string(n) + "字），上限" +
                                           std::to_string(kMaxChatMessageChars) +
                                           "字，请精简内容或使用附件功能");
  }
  // Only noted during the loop, because whether images are accepted depends on the model, which is
  // resolved further down.
  bool has_image = false;
  for (const auto& a : req->Attachments) {
    // Refusing other types first means every attachment that gets past this loop has been held to
    // one of the two size limits below.
    if (a.Type != "text" && a.Type != "image") {
      return middleware::WriteShortError(c, 400, "不支持的附件类型: " + a.Type);
    }
    if (a.Type == "text" && a.Size > kMaxTextAttachmentBytes) {
      return middleware::WriteShortError(c, 400, "文本附件不能超过 500KB");
    }
    if (a.Type == "image" && a.Size > kMaxImageAttachmentBytes) {
      return middleware::WriteShortError(c, 400, "图片附件不能超过 5MB");
    }
    if (a.Type == "image") has_image = true;
  }
  auto* fs = getStore(c);
  const std::string session_id = c.Param("session_id");
  // Looked up before appending, so an unknown session gets 404 rather than the 500 of a failed
  // append.
  if (!filestore::GetChatSession(*fs, novel_id, session_id)) {
    return middleware::WriteShortError(c, 404, kSessionNotFound);
  }

  filestore::ChatMsg user;
  user.role = "user";
  user.content = req->Message;
  // The session returned by the append is the one handed to the agent. The message is stored from
  // here on, so a later refusal for the provider or for images leaves it in the session.
  auto session = filestore::AppendChatMessageAndReturn(*fs, novel_id, session_id, user);
  if (!session) return middleware::WriteShortError(c, 500, session.error().message);

  auto [provider, model] = resolveProviderAndModel(c, req->ProviderID, req->Model);
  if (!provider) return middleware::WriteShortError(c, 400, "未配置可用的AI供应商");
  if (has_image) {
    // Vision has to be declared: a provider without a model list, or a model missing from it,
    // counts as unable to take images.
    bool vision = false;
    if (provider->models)
      for (const auto& m : *provider->models)
        if (m.name == model && m.supports_vision) vision = true;
    if (!vision) {
      return middleware::WriteShortError(
          c, 400,
          "当前模型不支持图片输入，请在设置中为该模型开启\"支持图片/多模态\"选项，或更换支持多模态的模型");
    }
  }

  // Sampling settings come from the stored configuration; the chat body has no keys for them.
  auto gc = filestore::GetGenerationConfig(*fs);
  ai::GenerationOptions options;
  options.Temperature = gc.temperature;
  options.TopP = gc.topP;
  options.MaxTokens = gc.maxTokens;
  options.PresencePenalty = gc.presencePenalty;
  options.FrequencyPenalty = gc.frequencyPenalty;

  // The writer, the watch and the agent share this one call, so cancelling it reaches all of them.
  // Each way out from here on cancels it.
  ai::CallContext call = RequestCallContext(c);
  SerialSSEWriter writer(c, call);
  if (auto st = writer.Init(); !st) {
    call.Cancel();
    return middleware::WriteShortError(c, 500, st.error().message);
  }

  std::vector<ai::Attachment> attachments;
  attachments.reserve(req->Attachments.size());
  // The content is moved, since an image can be megabytes; req->Attachments must not be read for
  // it after this loop.
  for (auto& a : req->Attachments)
    attachments.push_back(ai::Attachment{a.ID, a.Name, a.Type, a.MimeType, std::move(a.Content)});

  // Declared outside the block below because its text is read after the watch and the agent are
  // gone.
  TurnRelay relay(writer);
  {
    // The inner block ends the watch after the "done" event is sent and before the call is
    // cancelled and the answer stored.
    PeerWatch watch(writer, call, std::chrono::milliseconds(50));
    auto agent = ai::NewChatAgent(fs, &AppOf(c).Services().Models(), &AppOf(c).Vectors());
    auto result =
        agent.ChatWithTools(call, *session, *provider, model, options, attachments,
                            [&relay](const std::string& type, const std::string& content,
                                     const util::json::Ordered& data) { relay(type, content, data); });
    // A failed run sends "error" and still goes on to "done", so the client can wait for "done" in
    // both cases.
    if (!result) (void)writer.Send(sseutils::NewErrorEvent(result.error().message));
    sseutils::SSEEvent done;
    done.type = "done";
    done.done = true;
    (void)writer.Send(done);
  }
  call.Cancel();  // the request is over: nothing of its call outlives it

  // Stored after a failed run too, with whatever text had been relayed by then, possibly none.
  filestore::ChatMsg answer;
  answer.role = "assistant";
  answer.content = relay.Answer();
  if (auto st = filestore::AppendChatMessage(*fs, novel_id, session_id, answer); !st) {
    // The stream has already sent "done", so a failure here can only be logged, not answered.
    util::WriteStdout("Failed to save assistant message: " + st.error().message + "\n");
  }
}

// ---- routes ----

namespace {

std::string NovelParam(const http::Context& c) { return c.Param("id"); }

void listChatSessions(http::Context& c) { listChatSessionsHandler(c, NovelParam(c)); }
void createChatSession(http::Context& c) { createChatSessionHandler(c, NovelParam(c)); }
void getChatSession(http::Context& c) { getChatSessionHandler(c, NovelParam(c)); }
void updateChatSession(http::Context& c) { updateChatSessionHandler(c, NovelParam(c)); }
void deleteChatSession(http::Context& c) { deleteChatSessionHandler(c, NovelParam(c)); }
void deleteChatMessage(http::Context& c) { deleteChatMessageHandler(c, NovelParam(c)); }
void getContextUsage(http::Context& c) { getContextUsageHandler(c, NovelParam(c)); }
void chatWithAgent(http::Context& c) { handleChat(c, NovelParam(c)); }

// These routes have no :id in their path, so they pass a fixed novel id to the same handlers.
void listGeneralChatSessions(http::Context& c) { listChatSessionsHandler(c, ""); }
void createGeneralChatSession(http::Context& c) { createChatSessionHandler(c, ""); }
void getGeneralChatSession(http::Context& c) { getChatSessionHandler(c, ""); }
void updateGeneralChatSession(http::Context& c) { updateChatSessionHandler(c, ""); }
void deleteGeneralChatSession(http::Context& c) { deleteChatSessionHandler(c, ""); }
void deleteGeneralChatMessage(http::Context& c) { deleteChatMessageHandler(c, ""); }
void getGeneralContextUsage(http::Context& c) { getContextUsageHandler(c, ""); }
void chatWithGeneralAgent(http::Context& c) { handleChat(c, ""); }

}  // namespace

void SetupPublicChatRoutes(http::RouterGroup& public_novels) {
  // The chat turn is not registered here but by SetupAuthRequiredChatRoutes, on the group its
  // caller passes, so the two can sit behind different middleware.
  auto g = public_novels.Group("/:id/chat-sessions");
  g.GET("", listChatSessions);
  g.POST("", createChatSession);
  g.GET("/:session_id", getChatSession);
  g.PUT("/:session_id", updateChatSession);
  g.DELETE("/:session_id", deleteChatSession);
  g.DELETE("/:session_id/messages/:message_id", deleteChatMessage);
  g.GET("/:session_id/context-usage", getContextUsage);
}

void SetupPublicGeneralChatRoutes(http::RouterGroup& public_group) {
  // Mirrors the novel routes without the :id segment; a route added to one set usually needs its
  // twin in the other.
  auto g = public_group.Group("/chat-sessions");
  g.GET("", listGeneralChatSessions);
  g.POST("", createGeneralChatSession);
  g.GET("/:session_id", getGeneralChatSession);
  g.PUT("/:session_id", updateGeneralChatSession);
  g.DELETE("/:session_id", deleteGeneralChatSession);
  g.DELETE("/:session_id/messages/:message_id", deleteGeneralChatMessage);
  g.GET("/:session_id/context-usage", getGeneralContextUsage);
}

void SetupAuthRequiredChatRoutes(http::RouterGroup& login_novels) {
  // Same path prefix as the session routes, written out in full because it is registered on a
  // different group.
  login_novels.POST("/:id/chat-sessions/:session_id/chat", chatWithAgent);
}

void SetupAuthRequiredGeneralChatRoutes(http::RouterGroup& login_group) {
  login_group.POST("/chat-sessions/:session_id/chat", chatWithGeneralAgent);
}

}  // namespace api
