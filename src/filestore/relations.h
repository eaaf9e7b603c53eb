#pragma once
// Character relations (a JSON text in the character's `relations`) and the
// family trees built from them on every call.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/assets.h"
#include "filestore/store.h"
#include "util/error.h"

namespace filestore {

struct CharacterRelation {
  std::string target_id;
  std::string relation_type;  // what the target is to this character; "child", "father", "mother" shape trees
  std::string note;
  bool operator==(const CharacterRelation&) const = default;
};

struct FamilyTreeNode {
  Asset asset;
  std::vector<CharacterRelation> relations;
  std::vector<FamilyTreeNode> children;
};

// The relations of a relation text: the empty text has none. On a text that does not decode
// whole, the relations decoded so far are given and *error (when given) is set.
std::vector<CharacterRelation> ParseRelations(std::string_view text, std::optional<util::Error>* error = nullptr);
// The compact JSON text of a relation list, keys in the order target_id, relation_type, note.
std::string EncodeRelations(const std::vector<CharacterRelation>& relations);

// Sets (or appends) the relation to the target in the asset's relation text and saves the asset
// as UpdateAsset does, under the novel's mutex.
util::Status UpdateCharacterRelation(FileStore& fs, Asset& asset, const std::string& target_id,
                                     const std::string& relation_type, const std::string& note);

// The tree below one character; none when the root is no known character. Inactive characters
// take part only when include_inactive is set.
util::Result<std::optional<FamilyTreeNode>> GetFamilyTree(FileStore& fs, const std::string& novel_id,
                                                          const std::string& root_id, bool include_inactive);
// Every family tree of the novel: from the founders when any takes part, else from the characters
// without a parent among the novel's characters. Each character appears at most once.
util::Result<std::vector<FamilyTreeNode>> GetCompleteFamilyTree(FileStore& fs, const std::string& novel_id,
                                                                bool include_inactive);

}  // namespace filestore
