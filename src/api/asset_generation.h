#pragma once
// The prompts of the two asset generation streams (POST /api/ai/generate/asset and
// POST /api/novels/:id/assets/generate).
#include <string>
#include <string_view>
#include <vector>

#include "ai/base/model.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "http/context.h"

namespace api {

// The body of POST /api/ai/generate/asset; no key is required.
struct GenerateAssetRequest {
  std::string novel_id, asset_type, provider_id, model, context;
  ai::GenerationOptions options;
};
// The body of POST /api/novels/:id/assets/generate; "type" is required.
struct GenerateNovelAssetRequest {
  std::string type, context, custom_prompt, provider_id, model, existing_data;
  ai::GenerationOptions options;
};
// Read from a JSON body (keys without regard to letter case); the failure's text is the answer's.
util::Result<GenerateAssetRequest> ReadGenerateAssetRequest(std::string_view body);
util::Result<GenerateNovelAssetRequest> ReadGenerateNovelAssetRequest(std::string_view body);

// The user message of the free-text proposal: the novel's facts, the extra request, the asset type's
// numbered list of points.
std::string buildAssetPrompt(const filestore::Novel& novel, const std::string& asset_type,
                             const std::string& extra_request);
// The system message of the free-text proposal: the "system/asset_generate" template, or the novel's
// role line and the type's sentence when it cannot be rendered.
std::string getSystemPromptForAsset(const std::string& asset_type, const filestore::Novel& novel);
// The system message of the per-novel proposal (same template, its own fallback sentences).
std::string getSystemPromptForAssetType(const std::string& asset_type, const filestore::Novel& novel);

// [system, user] of the per-novel proposal: the novel's facts, the names of its assets of the type,
// the completion paragraph when existing data is given, the requests and the type's JSON answer
// format. The existing assets are listed with ListAssets under the novel's id.
std::vector<ai::ModelMessage> buildNovelAssetMessages(filestore::FileStore& fs, const filestore::Novel& novel,
                                                      const std::string& asset_type,
                                                      const std::string& extra_request,
                                                      const std::string& further_request,
                                                      const std::string& existing_data);

// POST /api/ai/generate/asset and POST /api/novels/:id/assets/generate (login required): one
// streamed model call relayed as "content" events.
void generateAsset(http::Context& c);
void generateAssetForNovel(http::Context& c);

}  // namespace api
