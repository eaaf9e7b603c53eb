#pragma once
// The chapter writing streams: write a whole chapter, continue it, polish it, write its skeleton
// and flesh a skeleton out into prose, each as an event stream of the chapter agent's work
// ("content", "content_reset", "tool_call", "tool_result", then "error" when the run failed, and
// "done" last). Only the skeleton is stored, and only a run that ended with a skeleton text.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/base/agent_event.h"
#include "ai/base/model.h"
#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "http/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/mutex.h"

namespace filestore {
class FileStore;
}

namespace api {

class SerialSSEWriter;

// The keys of the four request bodies (each handler reads the ones its body has).
struct ChapterWritingRequest {
  std::string provider_id;
  std::string model;
  std::string custom_prompt;                 // generate, continue, polish
  ai::GenerationOptions options;
  std::vector<std::string> asset_ids;        // generate, skeleton, flesh-out
  std::string skeleton;                      // flesh-out
};

// Every key that can be read (of the right kind) is taken, the others stay empty: a body that is
// not JSON gives an empty request.
ChapterWritingRequest ReadChapterWritingRequestLenient(std::string_view body);
// The flesh-out body: a body that is not a JSON object, or a value of the wrong kind, fails.
util::Result<ChapterWritingRequest> ReadFleshOutRequest(std::string_view body);

// The 1-based place of the chapter in the novel's reading order; 0 when the listing fails or does
// not hold it.
int64_t ChapterPosition(filestore::FileStore& fs, const std::string& novel_id, const std::string& chapter_id);

// What is left to write of the planned length: words_per_chapter minus the code points of the
// trimmed text, never below 0 (0 when no length is planned).
int64_t ContinueWordCount(int64_t words_per_chapter, std::string_view text);

// The given ids and the asset ids of the chapter's scenes, each once (the given ids first, then
// the scenes' in their order). A chapter that cannot be read gives the given ids; a scene that
// cannot be read is skipped.
std::vector<std::string> mergeChapterAssetIDs(filestore::FileStore& fs, const std::string& novel_id,
                                              const std::string& chapter_id,
                                              const std::vector<std::string>& asset_ids);

// The relay of agent events into one event stream. Calls may come from several tasks at once:
// each event is written whole, one at a time. The skeleton variant keeps the skeleton text (the
// streamed pieces, replaced by the closing reset's cleaned answer) and relays every reset.
class ChapterRelay {
 public:
  ChapterRelay(SerialSSEWriter& out, bool skeleton) : out_(out), skeleton_(skeleton) {}
  void operator()(const std::string& type, const std::string& content, const util::json::Ordered& data);
  ai::AgentEventCallback Callback();
  std::string Skeleton() const;

 private:
  SerialSSEWriter& out_;
  const bool skeleton_;
  mutable util::Mutex mu_;  // also keeps the events in order
  std::string buffer_ GUARDED_BY(mu_);
};

// POST /api/novels/:id/chapters/:chapter_id/{generate,continue,polish,skeleton,flesh-out}.
void generateChapter(http::Context& c);
void continueChapter(http::Context& c);
void polishChapter(http::Context& c);
void generateSkeleton(http::Context& c);
void fleshOutChapter(http::Context& c);

}  // namespace api
