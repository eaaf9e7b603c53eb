#pragma once
// The chapter-asset update pipeline: after a chapter is saved, a model reads
// it against the novel's assets; the characters it names get a new status and
// a history entry, the quests it names their progress, the factions, locations
// and items it names are created when missing, the chapter is linked to them
// all, and the novel's websocket clients are told. It runs only as the handler
// of the chapter-asset queue, one chapter at a time per novel.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/base/call_context.h"
#include "ai/base/model.h"
#include "filestore/assets.h"
#include "filestore/config.h"
#include "util/error.h"
#include "util/json.h"

namespace filestore {
class FileStore;
}

namespace ai {

class ModelCache;
class Notices;

// What the pipeline reaches outside the store: the model, the templates and the websocket.
struct AssetPipelineEnv {
  filestore::FileStore* store = nullptr;  // null: the pipeline does nothing
  // The default provider and its default model; none when no provider is configured.
  struct Choice {
    filestore::AIProvider provider;
    std::string model;
  };
  std::function<std::optional<Choice>()> resolve;
  // One non-streamed model call: the answer's text.
  std::function<util::Result<std::string>(const ai::CallContext&, const filestore::AIProvider&,
                                          const std::string&, const std::vector<ai::ModelMessage>&,
                                          const ai::GenerationOptions&)>
      chat;
  // A built-in template rendered with a text-keyed data object.
  std::function<util::Result<std::string>(const std::string&, const util::json::Value&)> render;
  std::function<void(const std::string&, const std::string&)> notify_refresh;
  std::function<void(const std::string&, const std::optional<std::vector<std::string>>&)> notify_done;
  // Every run's context is a child of this one, so cancelling it ends the runs' model calls
  // (the default environment gives the context that stopping the engine's runtime cancels).
  std::optional<ai::CallContext> parent;
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};
};

// The environment over the store, the engine's models (the default provider and its default
// model, the call log in the store) and its notices (none: nobody is told).
AssetPipelineEnv DefaultAssetPipelineEnv(filestore::FileStore* store, ModelCache* models, Notices* notices);

// Runs the pipeline for one chapter. Reports nothing; every failure ends in the log.
void updateChapterAssets(const AssetPipelineEnv& env, const std::string& novel_id, const std::string& content,
                         const std::string& title, int64_t chapter_index, const std::string& chapter_id);

// Asks a model for the profile of a character (or of an asset of another type) that the
// chapter shows and stores it as a new inactive asset first appearing in that chapter. None
// when nothing was stored; the log says why.
std::optional<filestore::Asset> autoCreateCharacter(const AssetPipelineEnv& env, const ai::CallContext& ctx,
                                                    const filestore::AIProvider& provider,
                                                    const std::string& model, const std::string& novel_id,
                                                    const std::string& name, const std::string& content,
                                                    const std::string& title, int64_t chapter);
std::optional<filestore::Asset> autoCreateOtherAsset(const AssetPipelineEnv& env, const ai::CallContext& ctx,
                                                     const filestore::AIProvider& provider,
                                                     const std::string& model, const std::string& novel_id,
                                                     const std::string& asset_type, const std::string& name,
                                                     const std::string& content, const std::string& title,
                                                     int64_t chapter);

// The kind label of an asset type in prompts and log lines ("角色", "势力", ...; else the type).
std::string AssetTypeLabel(const std::string& type);

}  // namespace ai
