#pragma once
// The prompts of the two asset generation streams (POST /api/ai/generate/asset and
// POST /api/novels/:id/assets/generate).
#include <string>
#include <vector>

#include "ai/base/model.h"
#include "filestore/novels.h"
#include "filestore/store.h"

namespace api {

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

}  // namespace api
