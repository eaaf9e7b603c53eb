/*
 * Runs the AI writing actions on a chapter and streams the model's output to the client as
 * server-sent events. A handler loads the chapter, reads the request, picks a provider and fills a
 * WritingRun; up to that point a failure is answered as an ordinary HTTP error. RunStream then
 * takes over the response and runs the agent with a ChapterRelay as its callback, which forwards
 * the agent's events and gathers skeleton text. Once the stream is open, failures become error
 * events, and a done event closes it in either case.
 */
#include "api/chapter_writing.h"
#include "api/app.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <unordered_set>

#include "ai/agents/chapter_agent.h"
#include "api/ai_common.h"
#include "api/routes.h"
#include "filestore/scenes.h"
#include "filestore/store.h"
#include "middleware/errors.h"
#include "sseutils/sse.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/utf8.h"
#include "ai/services.h"

namespace api {
namespace {

using util::json::Reader;
using util::json::Value;

// How often a running stream looks whether its client is still there.
constexpr std::chrono::milliseconds kPeerPoll{25};

// Null is let through along with objects, so both request readers below have to deal with it
// before they look up keys.
util::Result<Value> ParseObjectBody(std::string_view body) {
  auto v = util::json::Parse(body);
  if (!v) return util::Fail(v.error());
  if (!v->is_object() && !v->is_null()) {
    return util::Fail("json: cannot unmarshal " + util::json::KindName(*v) + " into value of type object");
  }
  return v;
}

// An error event does not end the stream by itself; RunStream still sends the done event after it.
sseutils::SSEEvent ErrorEvent(const std::string& text) {
  sseutils::SSEEvent ev;
  ev.type = "error";
  ev.error = text;
  return ev;
}

sseutils::SSEEvent DoneEvent() {
  sseutils::SSEEvent ev;
  ev.type = "done";
  ev.done = true;
  return ev;
}

// The error event of a skeleton that could not be stored: a chapter gone during the model call is
// the chapter's not-found; any other failure names its cause without the file's path, which holds
// the writer's data folder.
std::string SkeletonSaveFailure(const util::Error& e) {
  if (e.IsMissing(util::Record::kChapter) || e.IsMissing(util::Record::kNovel)) return "章节不存在";
  return "骨架保存失败: " + (e.sys_errno != 0 ? util::ErrnoText(e.sys_errno) : e.message);
}

// What a handler hands to the stream once its checks have passed.
struct WritingRun {
  ai::ChapterMode mode;
  ai::ChapterInput input;
  filestore::AIProvider provider;
  std::string model;
  ai::GenerationOptions options;
  // Borrowed from the handler's Checked, which stays alive because RunStream returns only when the
  // stream is over. Null in the other modes.
  const filestore::Chapter* chapter = nullptr;  // the skeleton's chapter
};

void RunStream(http::Context& c, WritingRun run) {
  ai::CallContext call = RequestCallContext(c);
  SerialSSEWriter out(c, call);
  // If the stream cannot be opened, the failure is still answered as a plain error, and the call
  // is cancelled first because this path skips the end of the function.
  if (auto st = out.Init(); !st) {
    call.Cancel();
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  const bool skeleton = run.mode == ai::ChapterMode::Skeleton;
  ChapterRelay relay(out, skeleton);
  util::Status st;
  {
    // The block limits the watch to the agent's run: it is destroyed before the closing events are
    // sent. The agent blocks here until the model is done, so the relay and run.options stay valid
    // for the callback.
    PeerWatch watch(out, call, kPeerPoll);
    ai::ChapterAgent agent = ai::NewChapterAgent(getStore(c), &AppOf(c).Services().Models());
    st = agent.Run(call, run.mode, run.input, run.provider, run.model, &run.options, relay.Callback());
  }
  // A failed run stores nothing, even if part of a skeleton has already reached the relay, so the
  // skeleton stored before survives.
  if (!st) {
    out.Send(ErrorEvent(st.error().message));
  } else if (skeleton && run.chapter) {
    // Stored before "done", so a front end that reads the skeleton on "done" finds it. A run that
    // left no text keeps the skeleton stored before.
    const std::string text = relay.Skeleton();
    if (!util::utf8::TrimSpace(text).empty()) {
      // Saved where the chapter is now: it may have moved, or gone, during the model call.
      auto saved = filestore::SaveChapterSkeleton(*getStore(c), run.chapter->novel_id, run.chapter->id, text);
      if (!saved) {
        util::Logf("[ChapterAgent] failed to save skeleton of chapter {}: {}", run.chapter->id,
                   saved.error().message);
        // A failed save is reported but does not stop the stream: the client gets this error and
        // then the done event.
        out.Send(ErrorEvent(SkeletonSaveFailure(saved.error())));
      }
    }
  }
  out.Send(DoneEvent());
  call.Cancel();  // nothing of the request's calls outlives it
}

// The novel stays default-constructed when CheckChapterAndNovel is called without need_novel, so
// such a caller must not read it.
struct Checked {
  filestore::Chapter chapter;
  filestore::Novel novel;
};

// Step 1 (and 2 unless `need_novel` is false): the chapter and the novel.
bool CheckChapterAndNovel(http::Context& c, Checked& out, bool need_novel) {
  const std::string novel_id = c.Param("id");
  const std::string chapter_id = c.Param("chapter_id");
  auto chapter = filestore::GetChapter(*getStore(c), novel_id, chapter_id);
  // On false the error answer has already been written, so the caller must return without writing
  // another.
  if (!chapter) {
    middleware::WriteNotFoundError(c, "章节", chapter_id);
    return false;
  }
  out.chapter = std::move(*chapter);
  if (!need_novel) return true;
  auto novel = filestore::GetNovel(*getStore(c), novel_id);
  if (!novel) {
    middleware::WriteNotFoundError(c, "小说", novel_id);
    return false;
  }
  out.novel = std::move(*novel);
  return true;
}

// Follows the same rule as CheckChapterAndNovel: false means the answer is written and the handler
// must stop. The run is filled only on success.
bool Resolve(http::Context& c, const ChapterWritingRequest& req, WritingRun& run) {
  auto [provider, model] = resolveProviderAndModel(c, req.provider_id, req.model);
  if (!provider) {
    middleware::WriteValidationError(c, "AI供应商", "未配置可用的AI供应商");
    return false;
  }
  run.provider = std::move(*provider);
  run.model = std::move(model);
  run.options = req.options;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- request bodies

ChapterWritingRequest ReadChapterWritingRequestLenient(std::string_view body) {
  ChapterWritingRequest req;
  auto v = ParseObjectBody(body);
  // An unreadable body, or one that is null, gives a request with its defaults, so a call without
  // a body still goes ahead.
  if (!v || !v->is_object()) return req;
  // One reader per key, so a key of the wrong kind leaves only itself empty.
  auto str = [&](std::string_view key, std::string& out) {
    // Read into a temporary first, so a failed read cannot touch the target. With
    // {"model":5,"skeleton":"x"} the model stays empty and the skeleton is still "x".
    std::string s;
    if (Reader(*v).Str(key, s).ok()) out = std::move(s);
  };
  str("provider_id", req.provider_id);
  str("model", req.model);
  str("custom_prompt", req.custom_prompt);
  str("skeleton", req.skeleton);
  std::vector<std::string> ids;
  if (Reader(*v).StrList("asset_ids", ids).ok()) req.asset_ids = std::move(ids);
  if (const Value* o = Reader(*v).Find("options")) {
    // The options are taken whole or not at all: if reading them fails, the partly filled copy is
    // dropped and the defaults stay.
    ai::GenerationOptions opts;
    if (ai::ReadGenerationOptions(*o, opts)) req.options = opts;
  }
  return req;
}

util::Result<ChapterWritingRequest> ReadFleshOutRequest(std::string_view body) {
  auto v = ParseObjectBody(body);
  if (!v) return util::Fail(v.error());
  ChapterWritingRequest req;
  // A null body counts as a request without choices, not as a failure.
  if (v->is_null()) return req;
  Reader r(*v, "FleshOutRequest");
  // One reader takes all the keys, unlike the lenient version above, so a single bad key fails the
  // whole request: {"model":5} is refused here.
  r.Str("provider_id", req.provider_id)
      .Str("model", req.model)
      .StrList("asset_ids", req.asset_ids)
      .Str("skeleton", req.skeleton)
      .Obj("options", [&](const Value& o) { return ai::ReadGenerationOptions(o, req.options); });
  if (!r.ok()) return util::Fail(*r.error());
  return req;
}

// ---------------------------------------------------------------- helpers

int64_t ChapterPosition(filestore::FileStore& fs, const std::string& novel_id, const std::string& chapter_id) {
  // The position counts from 1 in the order ListChapters gives, so the third chapter gets 3. A
  // failed listing and a chapter that is not listed both give 0, which is never a real position.
  auto all = filestore::ListChapters(fs, novel_id);
  if (!all) return 0;
  for (size_t i = 0; i < all->size(); ++i) {
    if ((*all)[i].id == chapter_id) return static_cast<int64_t>(i) + 1;
  }
  return 0;
}

// Gives what is left of the target: with 3000 per chapter, a text counted as 1200 leaves 1800 and
// one counted as 3500 leaves 0. A target of zero or less also gives 0, so the caller cannot tell
// "no target" from "target reached".
int64_t ContinueWordCount(int64_t words_per_chapter, std::string_view text) {
  if (words_per_chapter <= 0) return 0;
  // The count is made signed before subtracting; in unsigned arithmetic a text over the target
  // would wrap to a huge number instead of going below zero.
  const int64_t left = words_per_chapter - static_cast<int64_t>(util::utf8::Count(util::utf8::TrimSpace(text)));
  return left < 0 ? 0 : left;
}

// Joins the ids of the request with those of the chapter's scenes, keeping the first place of
// each. A request of [b, a] and a scene with characters [a, c] give [b, a, c].
std::vector<std::string> mergeChapterAssetIDs(filestore::FileStore& fs, const std::string& novel_id,
                                              const std::string& chapter_id,
                                              const std::vector<std::string>& asset_ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) out.push_back(id);
  };
  for (const auto& id : asset_ids) add(id);
  // Only the scene ids are needed: the chapter is read without the listing that numbers it.
  auto chapter = filestore::FindChapter(fs, novel_id, chapter_id);
  // Without the chapter the request's ids are still returned, already freed of duplicates.
  if (!chapter) return out;
  for (const auto& scene_id : chapter->scene_ids) {
    auto scene = filestore::GetScene(fs, novel_id, scene_id);
    // A scene that cannot be read is skipped, so a stale scene id does not block the writing run.
    if (!scene) continue;
    // This order decides where new ids land within a scene: characters first, items last.
    for (const auto* list : {&scene->character_ids, &scene->location_ids, &scene->faction_ids, &scene->quest_ids,
                             &scene->item_ids}) {
      for (const auto& id : *list) add(id);
    }
  }
  return out;
}

// ---------------------------------------------------------------- the relay

void ChapterRelay::operator()(const std::string& type, const std::string& content,
                              const util::json::Ordered& data) {
  if (type == "content") {
    sseutils::SSEEvent ev;
    ev.type = "content";
    ev.content = content;
    // The lock covers both the append and the send, so the gathered text and the client's stream
    // get the pieces in the same order.
    util::MutexLock lk(mu_);
    if (skeleton_) buffer_ += content;
    out_.Send(ev);
    return;
  }
  if (type == "content_reset") {
    // A string replaces the text so far, while other data counts as an empty text. In a skeleton
    // run, "abc" followed by a reset to "xy" leaves "xy", and a reset without a string leaves
    // nothing.
    const bool is_text = data.is_string();
    const std::string text = is_text ? data.get<std::string>() : std::string();
    util::MutexLock lk(mu_);
    if (skeleton_) {
      buffer_.clear();
      if (!text.empty()) buffer_ = text;
    } else if (!is_text) {
      return;  // the reset after a tool round: the pieces already shown stay
    }
    sseutils::SSEEvent ev;
    ev.type = "content_reset";
    // The client is sent the same text that a skeleton run has just put in its buffer, so both
    // restart from the same point.
    ev.WithData("data", Value(text));
    out_.Send(ev);
    return;
  }
  // Tool events leave the buffer alone, so they are sent without taking mu_.
  if (type == "tool_call" || type == "tool_result") {
    ai::AgentStreamEvent ev{type, content, data};
    out_.Send(sseutils::FromAgentStreamEvent(ev));
    return;
  }
  // Warnings go to the log and not to the client. A type not handled here is dropped without a
  // trace.
  if (type == "warning") {
    util::Logf("[ChapterAgent] warning: {}", data.is_string() ? data.get<std::string>() : util::json::Dump(data));
  }
}

ai::AgentEventCallback ChapterRelay::Callback() {
  // The callback holds a bare pointer to the relay, which must outlive it; RunStream ensures this
  // by creating the relay before the agent.
  return [this](const std::string& type, const std::string& content, const util::json::Ordered& data) {
    (*this)(type, content, data);
  };
}

std::string ChapterRelay::Skeleton() const {
  // Returns a copy made under the lock. It is complete only once the agent's run has returned,
  // which is when RunStream asks for it; outside skeleton mode it is empty.
  util::MutexLock lk(mu_);
  return buffer_;
}

// ---------------------------------------------------------------- the handlers

void generateChapter(http::Context& c) {
  Checked k;
  if (!CheckChapterAndNovel(c, k, true)) return;
  const ChapterWritingRequest req = ReadChapterWritingRequestLenient(c.Body());
  // The braces fill WritingRun by position, so reordering its members means changing this line in
  // each handler.
  WritingRun run{ai::ChapterMode::Generate, {}, {}, {}, {}, nullptr};
  if (!Resolve(c, req, run)) return;
  auto& in = run.input;
  in.novel_id = c.Param("id");
  in.position = ChapterPosition(*getStore(c), in.novel_id, k.chapter.id);
  in.title = k.chapter.title;
  // A new chapter gets the novel's full target, while continueChapter passes only the remainder.
  in.word_count = k.novel.words_per_chapter;
  in.extra_request = req.custom_prompt;
  in.asset_ids = mergeChapterAssetIDs(*getStore(c), in.novel_id, k.chapter.id, req.asset_ids);
  RunStream(c, std::move(run));
}

// Hands the agent the existing text to go on from, with the word count reduced by what is already
// written.
void continueChapter(http::Context& c) {
  Checked k;
  if (!CheckChapterAndNovel(c, k, true)) return;
  const ChapterWritingRequest req = ReadChapterWritingRequestLenient(c.Body());
  WritingRun run{ai::ChapterMode::Continue, {}, {}, {}, {}, nullptr};
  if (!Resolve(c, req, run)) return;
  auto& in = run.input;
  in.novel_id = c.Param("id");
  in.position = ChapterPosition(*getStore(c), in.novel_id, k.chapter.id);
  in.title = k.chapter.title;
  in.word_count = ContinueWordCount(k.novel.words_per_chapter, k.chapter.content);
  in.text = k.chapter.content;
  in.extra_request = req.custom_prompt;
  RunStream(c, std::move(run));
}

void polishChapter(http::Context& c) {
  Checked k;
  // The novel is not loaded, so polishing does not depend on it and sets no word count.
  if (!CheckChapterAndNovel(c, k, false)) return;
  const ChapterWritingRequest req = ReadChapterWritingRequestLenient(c.Body());
  WritingRun run{ai::ChapterMode::Polish, {}, {}, {}, {}, nullptr};
  if (!Resolve(c, req, run)) return;
  auto& in = run.input;
  in.novel_id = c.Param("id");
  in.position = ChapterPosition(*getStore(c), in.novel_id, k.chapter.id);
  in.title = k.chapter.title;
  in.text = k.chapter.content;
  in.extra_request = req.custom_prompt;
  RunStream(c, std::move(run));
}

void generateSkeleton(http::Context& c) {
  Checked k;
  if (!CheckChapterAndNovel(c, k, true)) return;
  const std::string novel_id = c.Param("id");
  const int64_t position = ChapterPosition(*getStore(c), novel_id, k.chapter.id);
  // Any one of these three outline fields is enough; a chapter with all three empty is refused
  // before the provider is resolved.
  if (k.chapter.outline_summary.empty() && k.chapter.outline_core_event.empty() &&
      k.chapter.outline_scene_breakdown.empty()) {
    return middleware::WriteValidationError(c, "章节大纲", "该章节没有关联的大纲，无法使用两段式生成");
  }
  const ChapterWritingRequest req = ReadChapterWritingRequestLenient(c.Body());
  // The pointer leads into k, so k must stay in this frame until RunStream returns; RunStream
  // takes the ids for saving the skeleton from it.
  WritingRun run{ai::ChapterMode::Skeleton, {}, {}, {}, {}, &k.chapter};
  if (!Resolve(c, req, run)) return;
  auto& in = run.input;
  in.novel_id = novel_id;
  in.position = position;
  in.title = k.chapter.title;
  in.asset_ids = mergeChapterAssetIDs(*getStore(c), novel_id, k.chapter.id, req.asset_ids);
  RunStream(c, std::move(run));
}

void fleshOutChapter(http::Context& c) {
  Checked k;
  if (!CheckChapterAndNovel(c, k, true)) return;
  const std::string novel_id = c.Param("id");
  const int64_t position = ChapterPosition(*getStore(c), novel_id, k.chapter.id);
  // Read strictly, unlike in the other handlers: a malformed body is answered as an invalid
  // request instead of being replaced by defaults.
  auto req = ReadFleshOutRequest(c.Body());
  if (!req) return middleware::WriteInvalidRequestError(c, req.error().message, req.error());
  std::string skeleton = req->skeleton;
  // A skeleton sent with the request wins, so the front end can pass an edited one without storing
  // it; the stored one is read only when none came.
  if (skeleton.empty()) {
    auto stored = filestore::GetSkeleton(*getStore(c), k.chapter);
    // An empty stored file is no skeleton either: there is nothing to flesh out.
    if (!stored || util::utf8::TrimSpace(*stored).empty()) {
      return middleware::WriteValidationError(c, "章节骨架", "请先生成骨架");
    }
    skeleton = std::move(*stored);
  }
  WritingRun run{ai::ChapterMode::FleshOut, {}, {}, {}, {}, nullptr};
  if (!Resolve(c, *req, run)) return;
  auto& in = run.input;
  in.novel_id = novel_id;
  in.position = position;
  in.title = k.chapter.title;
  // The skeleton travels in the same text input that carries the chapter's content when continuing
  // or polishing.
  in.text = std::move(skeleton);
  in.asset_ids = mergeChapterAssetIDs(*getStore(c), novel_id, k.chapter.id, req->asset_ids);
  RunStream(c, std::move(run));
}

// The names :id and :chapter_id must match the c.Param calls in the handlers and in
// CheckChapterAndNovel.
void SetupChapterWritingRoutes(http::RouterGroup& group) {
  group.POST("/novels/:id/chapters/:chapter_id/generate", generateChapter);
  group.POST("/novels/:id/chapters/:chapter_id/skeleton", generateSkeleton);
  group.POST("/novels/:id/chapters/:chapter_id/flesh-out", fleshOutChapter);
}

}  // namespace api
