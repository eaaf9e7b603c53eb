#include "ai/model/logging_model.h"

#include <cctype>

#include "ai/base/answer_limit.h"
#include "filestore/store.h"
#include "filestore/tokens.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ai {

namespace {

LogContext CopyLog(const CallContext& ctx) {
  auto l = ctx.Log();
  return l ? *l : LogContext{};
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The end of the JSON string literal that starts at s[i] == '"' (one past its closing quote).
size_t StringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return s.size();
}

// The end of the JSON value that starts at s[i].
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
      char c = s[j];
      if (c == '"') {
        j = StringEnd(s, j) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return s.size();
  }
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !std::isspace(static_cast<unsigned char>(s[j])))
    ++j;
  return j;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

std::string KeyText(std::string_view literal) {
  auto v = util::json::Parse(literal);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0));
}

}  // namespace

std::string MaskAPIKeys(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    size_t end = StringEnd(s, i);
    std::string_view lit = s.substr(i, end - i);
    out.append(lit);
    i = end;
    size_t colon = SkipSpace(s, i);
    if (colon < s.size() && s[colon] == ':' && EqualFoldASCII(KeyText(lit), "api_key")) {
      size_t vstart = SkipSpace(s, colon + 1);
      size_t vend = ValueEnd(s, vstart);
      std::string_view value = s.substr(vstart, vend - vstart);
      out.append(s.substr(i, vstart - i));
      if (value == "\"\"" || value == "null" || value.empty())
        out.append(value);
      else
        out.append("\"****\"");
      i = vend;
    }
  }
  return out;
}

std::vector<ModelMessage> deepCopyMessages(const std::vector<ModelMessage>& msgs) {
  if (msgs.empty()) return {};
  std::string text;
  try {
    util::json::Ordered arr = util::json::Ordered::array();
    for (const auto& m : msgs) arr.push_back(ToJSON(m));
    text = util::json::Dump(arr);
  } catch (const std::exception& e) {
    util::Logf("[LoggingChatModel] deepCopyMessages marshal failed: {}", e.what());
    return msgs;
  }
  auto v = util::json::Parse(text);
  if (!v || !v->is_array()) {
    util::Logf("[LoggingChatModel] deepCopyMessages unmarshal failed: {}", v ? "not a list" : v.error().message);
    return msgs;
  }
  std::vector<ModelMessage> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    auto m = ModelMessageFromJSON(e);
    if (!m) {
      util::Logf("[LoggingChatModel] deepCopyMessages unmarshal failed: {}", m.error().message);
      return msgs;
    }
    out.push_back(std::move(*m));
  }
  return out;
}

std::optional<std::vector<filestore::AILogMessage>> SchemaMessagesToAILog(const std::vector<ModelMessage>& msgs) {
  if (msgs.empty()) return std::nullopt;
  std::vector<filestore::AILogMessage> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) {
    filestore::AILogMessage lm{m.Role, m.Content};
    if (m.Role == "assistant" && !m.ToolCalls.empty()) {
      util::json::Ordered calls = util::json::Ordered::array();
      for (auto c : m.ToolCalls) {
        c.Arguments = MaskAPIKeys(c.Arguments);
        calls.push_back(ToJSON(c));
      }
      lm.content = "[工具调用] " + util::json::Dump(calls);
    }
    out.push_back(std::move(lm));
  }
  return out;
}

namespace {

// What a call-log line keeps of a text: no more than is left of the call's bound.
std::string Keep(std::string_view text, size_t& room) {
  std::string_view kept = util::utf8::CutBytes(text, room);
  room -= kept.size();
  return std::string(kept);
}

}  // namespace

filestore::AILogEntry BuildAILogEntry(const CallLogInput& in, const CallLogOutcome& out) {
  filestore::AILogEntry e;
  e.novel_id = in.NovelID;
  e.timestamp = util::NowLocal();
  e.provider_id = in.ProviderID;
  e.model = in.ModelName;
  // One call keeps at most kMaxAnswerBytes of text: the answer (or error) first, then the request's
  // messages in order with what is left.
  size_t room = kMaxAnswerBytes;
  std::string kept_answer = Keep(out.Error.empty() ? out.Content : out.Error, room);
  e.request.messages = SchemaMessagesToAILog(in.Messages);
  if (e.request.messages) {
    for (auto& m : *e.request.messages) {
      if (m.content.size() > room) m.content = Keep(m.content, room);
      else room -= m.content.size();
    }
  }
  e.response.done = true;
  e.response.duration_ms = static_cast<int64_t>(out.Duration.count());
  if (!out.Error.empty()) {
    e.response.error = std::move(kept_answer);
  } else {
    e.response.content = std::move(kept_answer);
    if (out.PromptTokens > 0 || out.CompletionTokens > 0) {
      e.response.prompt_tokens = out.PromptTokens;
      e.response.completion_tokens = out.CompletionTokens;
      e.response.total_tokens = out.TotalTokens;
      e.response.prompt_tokens_cached = out.CachedPromptTokens;
      if (out.PromptTokens > 0)
        e.response.cache_hit_rate =
            static_cast<double>(out.CachedPromptTokens) / static_cast<double>(out.PromptTokens) * 100.0;
    } else {
      e.response.prompt_tokens = filestore::estimateTokens(out.PromptText);
      e.response.completion_tokens = filestore::estimateTokens(out.Content);
      e.response.total_tokens = e.response.prompt_tokens + e.response.completion_tokens;
    }
  }
  e.metadata.asset_type = in.AssetType;
  e.metadata.chapter_num = in.ChapterNum;
  e.metadata.source_type = in.SourceType;
  e.metadata.iteration = in.Iteration;
  return e;
}

void LogAICall(filestore::FileStore* store, const CallLogInput& in, const CallLogOutcome& out) {
  if (!store) return;
  // A call for a novel that does not exist (any id a request names) is not logged: its log would
  // make a folder for it and keep a descriptor open for as long as the process runs.
  if (!in.NovelID.empty() &&
      (!filestore::FileStore::ValidID(in.NovelID) ||
       !util::PathExists(util::JoinPath({store->GetNovelPath(in.NovelID), "meta.md"})))) {
    return;
  }
  try {
    auto w = filestore::GetAILogger(*store, in.NovelID);
    if (!w) return;
    auto e = BuildAILogEntry(in, out);
    (void)(*w)->Log(e);
  } catch (...) {
  }
}

namespace {

CallLogInput MakeInput(const LogContext& lc, const std::string& provider, const std::string& model,
                       std::vector<ModelMessage> copy) {
  CallLogInput in;
  in.NovelID = lc.NovelID;
  in.ProviderID = provider;
  in.ModelName = model;
  in.SourceType = lc.SourceType;
  in.Messages = std::move(copy);
  in.ChapterNum = lc.ChapterNum;
  in.AssetType = lc.AssetType;
  in.Iteration = lc.Iteration;
  return in;
}

using Clock = std::chrono::steady_clock;

}  // namespace

LoggingChatModel::LoggingChatModel(std::shared_ptr<ChatModel> inner, std::string provider_id, std::string model_name,
                                   filestore::FileStore* store, std::shared_ptr<Runtime> runtime)
    : inner_(std::move(inner)),
      provider_id_(std::move(provider_id)),
      model_name_(std::move(model_name)),
      store_(store),
      rt_(std::move(runtime)) {}

std::shared_ptr<LoggingChatModel> NewLoggingChatModel(std::shared_ptr<ChatModel> inner, std::string provider_id,
                                                      std::string model_name, filestore::FileStore* store,
                                                      std::shared_ptr<Runtime> runtime) {
  return std::make_shared<LoggingChatModel>(std::move(inner), std::move(provider_id), std::move(model_name), store,
                                            std::move(runtime));
}

util::Result<ModelMessage> LoggingChatModel::Generate(const CallContext& ctx, const std::vector<ModelMessage>& msgs,
                                                      const std::vector<ModelCallOption>& opts) {
  LogContext lc = CopyLog(ctx);
  auto copy = deepCopyMessages(msgs);
  auto start = Clock::now();
  auto reply = inner_->Generate(ctx, msgs, opts);
  CallLogOutcome out;
  out.Duration = Clock::now() - start;
  if (reply) {
    out.Content = reply->Content;
    if (reply->Meta && reply->Meta->Usage) {
      const auto& u = *reply->Meta->Usage;
      out.PromptTokens = u.PromptTokens;
      out.CompletionTokens = u.CompletionTokens;
      out.TotalTokens = u.TotalTokens;
      out.CachedPromptTokens = u.CachedPromptTokens;
      util::Logf("[LoggingChatModel] Generate usage: prompt={}, completion={}, total={}, cached={}", u.PromptTokens,
                 u.CompletionTokens, u.TotalTokens, u.CachedPromptTokens);
    } else {
      util::LogLine("[LoggingChatModel] Generate: resp.ResponseMeta or Usage is nil");
    }
  } else {
    out.Error = reply.error().message;
  }
  out.PromptText = buildPromptText(copy);
  LogAICall(store_, MakeInput(lc, provider_id_, model_name_, std::move(copy)), out);
  return reply;
}

namespace {

// A streamed call's reader that writes the call-log entry. The pieces are seen as the caller reads
// them, on the caller's thread (no second reader and no hand-off per piece); once the stream has
// ended, the entry is written by a task of its own. A caller that closes the stream before its
// end leaves the rest to a task that reads it to the end for the entry, as a reader of its own
// would.
class LoggedStream : public ModelStream {
 public:
  LoggedStream(std::unique_ptr<ModelStream> source, std::shared_ptr<CallLogInput> in, filestore::FileStore* store,
               std::shared_ptr<Runtime> rt, Clock::time_point start)
      : st_(std::make_shared<State>()) {
    st_->source = std::move(source);
    st_->in = std::move(in);
    st_->store = store;
    st_->rt = std::move(rt);
    st_->start = start;
  }
  ~LoggedStream() override { Close(); }

  util::Result<std::optional<ModelMessage>> Recv() override {
    {
      util::MutexLock lk(st_->mu);
      if (st_->closed || st_->ended) return util::Fail("stream closed");
      st_->reading = true;
    }
    auto p = st_->source->Recv();
    bool closed = false, ended = false;
    {
      util::MutexLock lk(st_->mu);
      st_->reading = false;
      st_->Record(p);
      closed = st_->closed;
      ended = st_->ended;
    }
    if (ended) {
      Finish(st_, closed);
    } else if (closed) {
      // Closed while this piece was awaited: the rest is read for the entry.
      Drain(st_);
    }
    if (closed) return util::Fail("stream closed");
    return p;
  }

  void Close() override {
    bool drain = false, close_source = false;
    {
      util::MutexLock lk(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
      // A read under way finishes the hand-over itself once its piece is in.
      if (!st_->reading) {
        drain = !st_->ended;
        close_source = st_->ended;
      }
    }
    if (close_source) st_->source->Close();
    if (drain) Drain(st_);
  }

 private:
  struct State {
    std::unique_ptr<ModelStream> source;
    std::shared_ptr<CallLogInput> in;
    filestore::FileStore* store = nullptr;
    std::shared_ptr<Runtime> rt;
    Clock::time_point start;
    util::Mutex mu;
    bool closed GUARDED_BY(mu) = false;   // the caller closed its reader
    bool reading GUARDED_BY(mu) = false;  // the caller's Recv awaits a piece
    bool ended GUARDED_BY(mu) = false;    // the source gave its end mark or an error
    // What the entry records (touched only by the one thread that reads the source).
    std::string content, error;
    std::optional<ModelUsage> usage;

    void Record(const util::Result<std::optional<ModelMessage>>& p) REQUIRES(mu) {
      if (!p) {
        error = p.error().message;
        ended = true;
        return;
      }
      if (!*p) {
        ended = true;
        return;
      }
      const ModelMessage& m = **p;
      if (m.Meta && m.Meta->Usage) {
        if (m.Meta->Usage->CachedPromptTokens > 0)
          util::Logf("[LoggingChatModel] stream chunk has cached_tokens={}", m.Meta->Usage->CachedPromptTokens);
        usage = m.Meta->Usage;
      }
      // The log keeps no more of the answer than the bound.
      if (content.size() < kMaxAnswerBytes) content.append(util::utf8::CutBytes(m.Content, kMaxAnswerBytes - content.size()));
    }
    void WriteEntry(Clock::duration took) {
      CallLogOutcome out;
      out.Duration = took;
      out.Content = std::move(content);
      out.Error = std::move(error);
      if (usage) {
        out.PromptTokens = usage->PromptTokens;
        out.CompletionTokens = usage->CompletionTokens;
        out.TotalTokens = usage->TotalTokens;
        out.CachedPromptTokens = usage->CachedPromptTokens;
      }
      out.PromptText = buildPromptText(in->Messages);
      LogAICall(store, *in, out);
    }
  };

  // Runs fn on a task of the runtime, or here when the runtime takes no more tasks (it is
  // stopping: the stream ends at once).
  static void OnTask(const std::shared_ptr<State>& st, std::function<void()> fn) {
    if (!st->rt || !st->rt->Spawn(fn)) fn();
  }

  // The stream has ended: the entry is written (its time taken now), and the source is let go once
  // the caller has closed too.
  static void Finish(const std::shared_ptr<State>& st, bool closed) {
    if (closed) st->source->Close();
    const Clock::duration took = Clock::now() - st->start;
    OnTask(st, [st, took] { st->WriteEntry(took); });
  }

  static void Drain(const std::shared_ptr<State>& st) {
    OnTask(st, [st] {
      for (;;) {
        auto p = st->source->Recv();
        util::MutexLock lk(st->mu);
        st->Record(p);
        if (st->ended) break;
      }
      const Clock::duration took = Clock::now() - st->start;
      st->source->Close();
      st->WriteEntry(took);
    });
  }

  std::shared_ptr<State> st_;
};

}  // namespace

util::Result<std::unique_ptr<ModelStream>> LoggingChatModel::Stream(const CallContext& ctx,
                                                                    const std::vector<ModelMessage>& msgs,
                                                                    const std::vector<ModelCallOption>& opts) {
  LogContext lc = CopyLog(ctx);
  auto copy = deepCopyMessages(msgs);
  auto start = Clock::now();
  auto s = inner_->Stream(ctx, msgs, opts);
  if (!s) {
    CallLogOutcome out;
    out.Duration = Clock::now() - start;
    out.Error = s.error().message;
    out.PromptText = buildPromptText(copy);
    LogAICall(store_, MakeInput(lc, provider_id_, model_name_, std::move(copy)), out);
    return s;
  }
  auto in = std::make_shared<CallLogInput>(MakeInput(lc, provider_id_, model_name_, std::move(copy)));
  return std::unique_ptr<ModelStream>(std::make_unique<LoggedStream>(std::move(*s), std::move(in), store_, rt_, start));
}

util::Result<std::shared_ptr<ChatModel>> LoggingChatModel::WithTools(const std::vector<ToolDescription>& tools) {
  if (!inner_) return util::Fail("inner model does not support tool calling");
  auto bound = inner_->WithTools(tools);
  if (!bound) return util::Fail(bound.error());
  return std::shared_ptr<ChatModel>(NewLoggingChatModel(*bound, provider_id_, model_name_, store_, rt_));
}

}  // namespace ai
