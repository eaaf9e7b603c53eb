// The role-play dialogue of a chapter: the characters that can take part, one round as an event
// stream, and a proposed opening instruction.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/agents/dialogue.h"
#include "api/ai_common.h"
#include "api/app.h"
#include "api/chapter_response.h"
#include "api/routes.h"
#include "filestore/assets.h"
#include "filestore/chapters.h"
#include "filestore/config.h"
#include "filestore/providers.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "sseutils/sse.h"
#include "util/mutex.h"
#include "ai/services.h"

namespace api {
namespace {

using util::json::Ordered;
using util::json::Reader;
using util::json::Value;

// The body of one dialogue round. The handler insists on at least one entry in ai_character_ids
// and a non-empty message; the other fields may stay empty. The two numbers start at 0 and reach
// the agent as they are, with no range check here.
struct DialogueChatRequest {
  std::vector<std::string> ai_character_ids;
  std::vector<ai::DialogueHistoryItem> dialogue_history;
  std::string message;
  std::string provider_id;
  std::string model;
  std::string director_personality;
  int64_t min_char_count = 0;
  int64_t director_max_tokens = 0;
};

// The body of a request for an opening instruction. It has no message or history, since it is
// asked for before anything has been said; ai_character_ids must still name at least one
// character.
struct OpeningDirectiveRequest {
  std::vector<std::string> ai_character_ids;
  std::string provider_id;
  std::string model;
  std::string director_personality;
};

// Fills the request through one Reader and looks at its error once, after the last field, so a
// half-read request is never returned. Required fields are not enforced here: an empty message
// passes and is refused by dialogueChat.
util::Result<DialogueChatRequest> ReadDialogueChatRequest(const Value& v) {
  DialogueChatRequest req;
  Reader r(v, "DialogueChatRequest");
  r.StrList("ai_character_ids", req.ai_character_ids)
      .Str("message", req.message)
      .Str("provider_id", req.provider_id)
      .Str("model", req.model)
      .Str("director_personality", req.director_personality)
      .Int("min_char_count", req.min_char_count)
      .Int("director_max_tokens", req.director_max_tokens);
  // Each history entry is parsed by the agent's own reader, so the shape of an entry is defined in
  // one place.
  r.List<ai::DialogueHistoryItem>("dialogue_history", req.dialogue_history, ai::ReadDialogueHistoryItem);
  if (!r.ok()) return util::Fail(*r.error());
  return req;
}

util::Result<OpeningDirectiveRequest> ReadOpeningDirectiveRequest(const Value& v) {
  OpeningDirectiveRequest req;
  Reader r(v, "OpeningDirectiveRequest");
  r.StrList("ai_character_ids", req.ai_character_ids)
      .Str("provider_id", req.provider_id)
      .Str("model", req.model)
      .Str("director_personality", req.director_personality);
  if (!r.ok()) return util::Fail(*r.error());
  return req;
}

// The configuration's generation settings.
ai::GenerationOptions ConfiguredOptions(const http::Context& c) {
  ai::GenerationOptions o;
  // Read anew for each request, so nothing here holds settings from an earlier one.
  auto g = filestore::GetGenerationConfig(*getStore(c));
  o.Temperature = g.temperature;
  o.TopP = g.topP;
  o.MaxTokens = g.maxTokens;
  o.PresencePenalty = g.presencePenalty;
  o.FrequencyPenalty = g.frequencyPenalty;
  return o;
}

// Answers with the novel's active characters. The chapter id serves as an existence check and does
// not narrow the list: two chapters of one novel get the same characters.
void getAvailableCharacters(http::Context& c) {
  auto* fs = getStore(c);
  const std::string novel_id = c.Param("id");
  if (auto ch = filestore::GetChapter(*fs, novel_id, c.Param("chapter_id")); !ch) {
    return middleware::WriteShortError(c, 404, "章节不存在");
  }
  auto assets = filestore::ListAssetsByActiveStatus(*fs, novel_id, true);
  if (!assets) return middleware::WriteShortError(c, 500, assets.error().message);
  // Made as an array from the start, so a novel without active characters is answered with an
  // empty list and not with null.
  Ordered list = Ordered::array();
  for (const auto& a : *assets) {
    // The store returns active assets of every type; those that are not characters cannot speak
    // and are passed over.
    if (a.type != "character") continue;
    Ordered o = Ordered::object();
    o["id"] = a.id;
    o["name"] = a.name;
    o["sub_type"] = a.sub_type;
    o["age"] = a.age;
    o["gender"] = a.gender;
    o["description"] = a.description;
    list.push_back(std::move(o));
  }
  WriteData(c, list);
}

// Runs one round and streams it. Whatever can be refused is checked before the writer is started,
// while a plain error with its own HTTP status can still be given; from then on a failure travels
// as an event in the stream.
void dialogueChat(http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return middleware::WriteShortError(c, 400, body.error().message);
  auto req = ReadDialogueChatRequest(*body);
  if (!req) return middleware::WriteShortError(c, 400, req.error().message);
  if (req->ai_character_ids.empty()) return middleware::WriteShortError(c, 400, "ai_character_ids is required");
  if (req->message.empty()) return middleware::WriteShortError(c, 400, "消息不能为空");
  // The ids from the body may be empty; a null provider means that none could be settled on, and
  // the pointer is dereferenced below, so the check must come first.
  auto [provider, model] = resolveProviderAndModel(c, req->provider_id, req->model);
  if (!provider) return middleware::WriteShortError(c, 400, "未配置可用的AI供应商");
  const ai::GenerationOptions opts = ConfiguredOptions(c);

  // One call context is shared by the writer, the watch and the agent, so cancelling it reaches
  // all the work of this request. Each way out from here on cancels it.
  ai::CallContext call = RequestCallContext(c);
  SerialSSEWriter writer(c, call);
  if (auto st = writer.Init(); !st) {
    call.Cancel();
    return middleware::WriteShortError(c, 500, st.error().message);
  }

  ai::DialogueChatInput in;
  // The strings and lists are moved out of the request, which must not be read for them
  // afterwards. The provider and model were resolved above, before anything was moved.
  in.AICharacterIDs = std::move(req->ai_character_ids);
  in.History = std::move(req->dialogue_history);
  in.Message = std::move(req->message);
  in.DirectorPersonality = std::move(req->director_personality);
  in.MinCharCount = req->min_char_count;
  in.DirectorMaxTokens = req->director_max_tokens;

  util::Status st;
  {
    // Lives for the length of the agent's call: the inner block destroys it before the closing
    // error event is sent and the context cancelled. It holds the writer and the context, so both
    // must be declared before it.
    PeerWatch watch(writer, call, std::chrono::milliseconds(20));
    st = ai::DialogueChat(call, *getStore(c), AppOf(c).Services().Models(), c.Param("id"), c.Param("chapter_id"), in, *provider, model, opts,
                          [&](const ai::DialogueEvent& ev) -> util::Status {
                            // Runs for each event the agent gives out and passes it to the client
                            // in that order. When the writer cannot send, the failing status tells
                            // the agent that nobody is reading.
                            if (!writer.Send(sseutils::FromDialogueStreamEvent(ev.Type, ev.Content, ev.CharacterID,
                                                                               ev.CharacterName, ev.ActionHint,
                                                                               ev.Error))) {
                              return util::Fail("client gone");
                            }
                            return {};
                          });
  }
  // The response is an event stream by now, so the agent's failure is told as a last event instead
  // of a 500 status.
  if (!st) writer.Send(sseutils::NewErrorEvent(st.error().message));
  call.Cancel();  // the request is over: nothing of its calls outlives it
}

// The non-streaming counterpart of dialogueChat: the same checks on the body, characters and
// provider, but the text is awaited whole and answered as one JSON value, so there is neither
// writer nor watch.
void generateOpeningDirectiveHandler(http::Context& c) {
  auto body = DecodeBody(c);
  if (!body) return middleware::WriteShortError(c, 400, body.error().message);
  auto req = ReadOpeningDirectiveRequest(*body);
  if (!req) return middleware::WriteShortError(c, 400, req.error().message);
  if (req->ai_character_ids.empty()) return middleware::WriteShortError(c, 400, "ai_character_ids is required");
  auto [provider, model] = resolveProviderAndModel(c, req->provider_id, req->model);
  if (!provider) return middleware::WriteShortError(c, 400, "未配置可用的AI供应商");
  const ai::GenerationOptions opts = ConfiguredOptions(c);

  ai::OpeningDirectiveInput in;
  in.AICharacterIDs = std::move(req->ai_character_ids);
  in.DirectorPersonality = std::move(req->director_personality);
  ai::CallContext call = RequestCallContext(c);
  auto text = ai::GenerateOpeningDirective(call, *getStore(c), AppOf(c).Services().Models(), c.Param("id"), c.Param("chapter_id"), in, *provider,
                                           model, opts);
  // Cancelled before the result is looked at, so that success and failure both end the request's
  // calls.
  call.Cancel();
  if (!text) return middleware::WriteShortError(c, 500, text.error().message);
  WriteData(c, Ordered(*text));
}

}  // namespace

// Kept apart from SetupDialogueRoutes so that the caller can mount the reading route on a
// different group from the two that call a model.
void SetupPublicDialogueRoutes(http::RouterGroup& group) {
  group.GET("/:id/chapters/:chapter_id/available-characters", getAvailableCharacters);
}

// The parameter names in the patterns are the ones the handlers read with c.Param, so a name
// changed here must be changed there too.
void SetupDialogueRoutes(http::RouterGroup& group) {
  group.POST("/:id/chapters/:chapter_id/dialogue-chat", dialogueChat);
  group.POST("/:id/chapters/:chapter_id/opening-directive", generateOpeningDirectiveHandler);
}

}  // namespace api
