#include "api/outlines.h"
#include "api/app.h"

#include <chrono>

#include "ai/background/outline_writer.h"
#include "ai/model/chat_model.h"
#include "api/ai_common.h"
#include "filestore/store.h"
#include "filestore/volumes.h"
#include "middleware/errors.h"
#include "sseutils/sse.h"
#include "util/json.h"
#include "util/log.h"
#include "ai/services.h"

namespace api {

// ---- request bodies and the outline record ----

GenerateOutlineRequest ReadGenerateOutlineRequest(std::string_view body) {
  GenerateOutlineRequest req;
  auto v = util::json::Parse(body);
  if (!v || !v->is_object()) return req;
  // Each field on its own, so that one of the wrong kind leaves the others read.
  auto field = [&](auto&& read) {
    util::json::Reader r(*v, "GenerateOutlineRequest");
    read(r);
  };
  field([&](util::json::Reader& r) { r.Str("provider_id", req.provider_id); });
  field([&](util::json::Reader& r) { r.Str("model", req.model); });
  field([&](util::json::Reader& r) { r.Str("volume_id", req.volume_id); });
  field([&](util::json::Reader& r) { r.Str("chapter_contents", req.chapter_contents); });
  field([&](util::json::Reader& r) {
    int64_t n = 0;
    if (r.Int("chapter_count", n).ok()) req.chapter_count = n;
  });
  field([&](util::json::Reader& r) {
    const util::json::Value* o = r.Find("options");
    ai::GenerationOptions opts;
    if (o && ai::ReadGenerationOptions(*o, opts)) req.options = opts;
  });
  return req;
}

util::Result<FillOutlineRequest> ReadFillOutlineRequest(std::string_view body) {
  auto v = util::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  FillOutlineRequest req;
  util::json::Reader r(*v, "FillOutlineRequest");
  r.Str("title", req.title).Str("summary", req.summary).Str("volume_name", req.volume_name);
  if (!r.ok()) return std::unexpected(*r.error());
  return req;
}

// ---- the handlers ----

namespace {

// The state of one generation stream: the pieces go to the client, the complete lines to the
// outline writer.
class OutlineRun {
 public:
  OutlineRun(http::Context& c, ai::OutlineWriter writer, ai::CallContext call)
      : sse_(c), writer_(std::move(writer)), call_(std::move(call)) {}

  sseutils::DefaultSSEHandler& SSE() { return sse_; }

  // Once every planned chapter has come, the rest of the reply is still read to its end, so that a
  // reply cut off there ends with its error like any other; only a further chapter past the plan
  // ends the call early (unsaved).
  void Run(ai::ChunkQueue& queue) {
    (void)sse_.Begin();
    bool finished = false;   // the model's reply ended
    bool past_plan = false;  // a chapter past the plan came
    while (!past_plan) {
      bool timed_out = false;
      auto piece = queue.PopFor(std::chrono::milliseconds(100), &timed_out);
      if (timed_out) {
        if (!gone_ && sse_.PeerGone()) {
          gone_ = true;
          call_.Cancel();
        }
        continue;
      }
      if (!piece) return Fail(call_.Done() ? call_.Err() : "stream closed");
      if (!piece->Error.empty()) return Fail(piece->Error);
      if (!piece->Content.empty()) {
        sseutils::SSEEvent ev;
        ev.type = "content";
        ev.content = piece->Content;
        Send(ev);
      }
      for (const std::string& line : lines_.Feed(piece->Content)) {
        if (!writer_.Full()) {
          if (!SaveLine(line)) return;
        } else if (ai::IsOutlineLine(line)) {
          past_plan = true;
          break;
        }
      }
      if (piece->Done) {
        finished = true;
        break;
      }
    }
    if (past_plan) call_.Cancel();
    // The last line of a reply without a final line feed; never the unfinished line of a reply
    // that was cut off.
    if (finished && !writer_.Full()) {
      if (std::string rest = lines_.Rest(); !rest.empty() && !SaveLine(rest)) return;
    }
    writer_.RefreshTotals();
    sseutils::SSEEvent done;
    done.type = "done";
    done.done = true;
    done.WithData("saved_count", writer_.Saved());
    Send(done);
    call_.Cancel();
  }

 private:
  void Send(const sseutils::SSEEvent& ev) {
    if (gone_) return;
    if (!sse_.Send(ev)) {
      gone_ = true;
      call_.Cancel();
    }
  }

  // The chapters saved so far stay and count in the novel's totals; the stream ends with the error.
  void Fail(const std::string& error) {
    call_.Cancel();
    writer_.RefreshTotals();
    Send(sseutils::NewErrorEvent(error));
  }

  // False when the line was an outline whose chapter could not be saved (the stream has ended).
  bool SaveLine(const std::string& line) {
    if (auto st = writer_.SaveLine(line); !st) {
      Fail(st.error().message);
      return false;
    }
    return true;
  }

  sseutils::DefaultSSEHandler sse_;
  ai::OutlineWriter writer_;
  ai::CallContext call_;
  ai::OutlineLineSplitter lines_;
  bool gone_ = false;
};

}  // namespace

void GenerateOutline(http::Context& c) {
  const std::string novel_id = c.Param("id");
  const GenerateOutlineRequest req = ReadGenerateOutlineRequest(c.Body());
  auto [provider, model] = resolveProviderAndModel(c, req.provider_id, req.model);
  util::Logf("[GenerateOutline] provider={}, modelName={}", provider ? provider->id : "", model);
  if (provider) {
    util::Logf("[GenerateOutline] provider.BaseURL={}, provider.Type={}", provider->baseUrl, provider->type);
  }
  if (!provider) return middleware::WriteShortError(c, 400, "未配置可用的AI供应商");
  if (provider->baseUrl.empty())
    return middleware::WriteShortError(c, 400, "请先登录用户中心以使用QuilloryAI服务");
  filestore::FileStore& fs = *getStore(c);
  auto novel = filestore::GetNovel(fs, novel_id);
  if (!novel) return middleware::WriteShortError(c, 404, "小说不存在");
  std::string volume_title;
  if (!req.volume_id.empty()) {
    if (auto v = filestore::GetVolume(fs, novel_id, req.volume_id)) volume_title = v->title;
  }
  std::vector<filestore::Chapter> chapters;
  if (auto list = filestore::ListChapters(fs, novel_id)) chapters = std::move(*list);
  std::vector<filestore::Asset> assets;
  if (auto list = filestore::ListAssets(fs, novel_id)) assets = std::move(*list);
  const ai::OutlinePlan plan = ai::planOutline(*novel, chapters, req.volume_id, req.chapter_count);
  auto msgs =
      ai::buildOutlineMessages(*novel, chapters, assets, req.volume_id, volume_title, plan, req.chapter_contents);

  auto log = std::make_shared<ai::LogContext>();
  log->NovelID = novel_id;
  log->SourceType = "outline_generation";
  ai::CallContext call = RequestCallContext(c).WithLogContext(std::move(log));
  auto queue = AppOf(c).Services().Models().StreamChat(call, *provider, model, std::move(msgs), &req.options);
  if (!queue) {
    call.Cancel();
    return middleware::WriteShortError(c, 500, queue.error().message);
  }

  OutlineRun run(c, ai::OutlineWriter(fs, novel_id, req.volume_id, ai::OutlineAnchor(chapters, req.volume_id), plan.cap),
                 call);
  if (auto st = run.SSE().Init(); !st) {
    call.Cancel();
    return middleware::WriteShortError(c, 500, st.error().message);
  }
  run.Run(**queue);
}

void FillOutlineFields(http::Context& c) {
  const std::string novel_id = c.Param("id");
  auto req = ReadFillOutlineRequest(c.Body());
  if (!req) return middleware::WriteShortError(c, 400, "请求参数错误");
  if (req->title.empty() || req->summary.empty())
    return middleware::WriteShortError(c, 400, "标题和概要不能为空");
  auto [provider, model] = resolveProviderAndModel(c, "", "");
  if (!provider) return middleware::WriteShortError(c, 400, "未配置可用的AI供应商");
  filestore::FileStore& fs = *getStore(c);
  auto novel = filestore::GetNovel(fs, novel_id);
  if (!novel) return middleware::WriteShortError(c, 404, "小说不存在");
  std::vector<filestore::Asset> assets;
  if (auto list = filestore::ListAssets(fs, novel_id)) assets = std::move(*list);
  auto msgs = ai::buildFillOutlineMessages(*novel, assets, req->title, req->summary, req->volume_name);

  auto log = std::make_shared<ai::LogContext>();
  log->NovelID = novel_id;
  log->SourceType = "outline_fill";
  ai::CallContext call = RequestCallContext(c).WithLogContext(std::move(log));
  // No options record: the one caller that gets the client's defaults (0.7, 4096 tokens).
  auto queue = AppOf(c).Services().Models().StreamChat(call, *provider, model, std::move(msgs), nullptr);
  if (!queue) {
    call.Cancel();
    return middleware::WriteShortError(c, 500, queue.error().message);
  }
  std::string reply;
  bool finished = false;
  while (auto piece = (*queue)->Pop()) {
    if (!piece->Error.empty()) {
      call.Cancel();
      return middleware::WriteShortError(c, 500, piece->Error);
    }
    reply += piece->Content;
    if (piece->Done) {
      finished = true;
      break;
    }
  }
  const std::string err = call.Err();
  call.Cancel();
  if (!finished) return middleware::WriteShortError(c, 500, err.empty() ? "stream closed" : err);

  ai::OutlineJSONL o;
  if (auto d = ai::DecodeOutlineJSONL(reply)) {
    o = std::move(*d);
  } else {
    o.core_event = reply;
  }
  util::json::Ordered data = util::json::Ordered::object();
  data["core_event"] = o.core_event;
  data["scene_breakdown"] = o.scene_breakdown;
  data["hook"] = o.hook;
  data["pacing"] = o.pacing;
  util::json::Ordered body = util::json::Ordered::object();
  body["code"] = 0;
  body["data"] = std::move(data);
  c.JSON(200, util::json::Dump(body));
}

}  // namespace api
