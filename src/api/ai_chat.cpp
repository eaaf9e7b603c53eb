// POST /api/ai/chat: a whole conversation in, the model's reply out as an event stream.
#include "api/ai_chat.h"
#include "api/app.h"

#include "ai/base/model.h"
#include "ai/model/chat_model.h"
#include "api/ai_common.h"
#include "api/chapter_response.h"
#include "middleware/errors.h"
#include "ai/services.h"

namespace api {

util::Result<ChatRequest> ReadChatRequest(const util::json::Value& v) {
  ChatRequest req;
  util::json::Reader r(v, "ChatRequest");
  r.Str("provider_id", req.ProviderID).Str("model", req.Model).Str("novel_id", req.NovelID);
  // A message that cannot be converted hands its error to the reader, and out is assigned only
  // after a successful conversion.
  r.List<ai::ModelMessage>("messages", req.Messages, [](const util::json::Value& e, ai::ModelMessage& out) {
    auto m = ai::ModelMessageFromJSON(e);
    if (!m) return util::Status(util::Fail(m.error()));
    out = std::move(*m);
    return util::Status{};
  });
  r.Obj("options", [&](const util::json::Value& o) { return ai::ReadGenerationOptions(o, req.Options); });
  if (!r.ok()) return util::Fail(*r.error());
  return req;
}

// Everything that can be refused is checked before streamSSE starts the event stream, so these
// failures can still be answered with a status code: 400 for the body or a missing provider, 500
// when the model call cannot start.
void aiChat(http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return middleware::WriteShortError(c, 400, body.error().message);
  auto req = ReadChatRequest(*body);
  if (!req) return middleware::WriteShortError(c, 400, req.error().message);

  auto [provider, model] = resolveProviderAndModel(c, req->ProviderID, req->Model);
  if (!provider) return middleware::WriteShortError(c, 400, "未配置可用的AI供应商");

  auto log = std::make_shared<ai::LogContext>();
  log->NovelID = req->NovelID;
  log->SourceType = "chat_agent";
  ai::CallContext call = RequestCallContext(c).WithLogContext(log);

  // The messages are moved out of req, but the options are passed by address, so req has to live
  // until the stream has ended. It does, as a local of this function.
  auto queue = AppOf(c).Services().Models().StreamChat(call, *provider, model, std::move(req->Messages), &req->Options);
  if (!queue) {
    // No relay will run to end this call, so its context is cancelled here.
    call.Cancel();
    return middleware::WriteShortError(c, 500, queue.error().message);
  }
  streamSSE(c, *queue, call);
  call.Cancel();  // the request is over: nothing of its call outlives it
}

void RegisterAIChatRoutes(http::RouterGroup& ai_group) { ai_group.POST("/chat", aiChat); }

}  // namespace api
