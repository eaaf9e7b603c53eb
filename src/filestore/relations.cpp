/*
 * Decodes the relations that a character asset stores as JSON text, changes single entries in them
 * and builds family trees from them. A tree walk first loads the novel's characters into a Cast,
 * which decodes each text once, and then descends from a root. Parentage may be recorded on either
 * side, as "child" on the parent or as "father" or "mother" on the child, and the walk follows
 * both. A set of visited ids goes through the whole walk, so that a character is placed once and
 * circular relations come to an end.
 */
#include "filestore/relations.h"

#include <map>
#include <set>

#include "util/json.h"

namespace filestore {

namespace {

struct Known {
  // Not owned: it points into the list that ListAssets returned, which must stay alive and
  // unresized while the Cast is in use.
  const Asset* asset;
  std::vector<CharacterRelation> relations;
};

// The characters that take part in a walk, by id, with their decoded relations, and their ids in
// listing order (the order in which children found through parent relations are taken).
struct Cast {
  std::map<std::string, Known> by_id;
  std::vector<std::string> order;

  void Add(const Asset& a) {
    // For a repeated id the first asset is kept, and `order` holds the id just once.
    auto [it, inserted] = by_id.emplace(a.id, Known{&a, ParseRelations(a.relations)});
    if (inserted) order.push_back(a.id);
  }
  bool Has(const std::string& id) const { return by_id.count(id) != 0; }
};

bool IsParentWord(const std::string& w) { return w == "father" || w == "mother"; }

std::vector<std::string> FindChildrenByParent(const Cast& cast, const std::string& parent_id) {
  std::vector<std::string> ids;
  for (const auto& id : cast.order) {
    for (const auto& r : cast.by_id.at(id).relations) {
      if (IsParentWord(r.relation_type) && r.target_id == parent_id) {
        ids.push_back(id);
        // One matching entry is enough; without the break, a character naming the same parent
        // twice would be listed twice.
        break;
      }
    }
  }
  return ids;
}

// Depth-first, with the children named by the parent before those found through their own father
// or mother entries. Gives nothing for an id that was already placed or is not in the cast, and
// the caller then adds no node.
std::optional<FamilyTreeNode> BuildFamilyTree(const Cast& cast, const std::string& id, std::set<std::string>& visited) {
  // Marked before the descent: if A names B as child and B names A, the second visit to A stops
  // here instead of recursing without end.
  if (!visited.insert(id).second) return std::nullopt;
  auto it = cast.by_id.find(id);
  if (it == cast.by_id.end()) return std::nullopt;
  FamilyTreeNode node;
  node.asset = *it->second.asset;
  node.relations = it->second.relations;
  for (const auto& r : it->second.relations) {
    if (r.relation_type != "child") continue;
    if (auto child = BuildFamilyTree(cast, r.target_id, visited)) node.children.push_back(std::move(*child));
  }
  for (const auto& child_id : FindChildrenByParent(cast, id)) {
    // Where A lists B as child and B lists A as father, the loop above has already placed B.
    if (visited.count(child_id)) continue;
    if (auto child = BuildFamilyTree(cast, child_id, visited)) node.children.push_back(std::move(*child));
  }
  return node;
}

}  // namespace

std::vector<CharacterRelation> ParseRelations(std::string_view text, std::optional<util::Error>* error) {
  std::vector<CharacterRelation> out;
  if (text.empty()) return out;
  // Keeps just the first message. Decoding goes on after a bad entry or field, so the caller gets
  // what could be read along with the error.
  auto fail = [&](std::string msg) {
    if (error && !*error) *error = util::Error(std::move(msg));
  };
  auto doc = util::json::Parse(text);
  if (!doc) {
    fail(doc.error().message);
    return out;
  }
  if (!doc->is_array()) {
    fail("cannot unmarshal " + util::json::KindName(*doc) + " into a list of relations");
    return out;
  }
  for (const auto& e : *doc) {
    CharacterRelation r;
    if (e.is_object()) {
      util::json::Reader rd(e, "CharacterRelation");
      for (auto [key, field] : {std::pair<const char*, std::string*>{"target_id", &r.target_id},
                                {"relation_type", &r.relation_type},
                                {"note", &r.note}}) {
        const util::json::Value* v = rd.Find(key);
        // A missing or null field stays empty and is no error; a field of another kind stays empty
        // too, but is reported.
        if (!v || v->is_null()) continue;
        if (v->is_string()) {
          *field = v->get<std::string>();
        } else {
          fail(std::string("cannot unmarshal ") + util::json::KindName(*v) + " into relation field " + key);
        }
      }
    } else if (!e.is_null()) {
      fail("cannot unmarshal " + util::json::KindName(e) + " into a relation");
    }
    // Entries that are null or of a wrong kind still add an empty relation, so the result has as
    // many entries as the array.
    out.push_back(std::move(r));
  }
  return out;
}

std::string EncodeRelations(const std::vector<CharacterRelation>& relations) {
  util::json::Ordered list = util::json::Ordered::array();
  for (const auto& r : relations) {
    util::json::Ordered o = util::json::Ordered::object();
    o["target_id"] = r.target_id;
    o["relation_type"] = r.relation_type;
    o["note"] = r.note;
    list.push_back(std::move(o));
  }
  return util::json::Dump(list);
}

util::Status UpdateCharacterRelation(FileStore& fs, Asset& asset, const std::string& target_id,
                                     const std::string& relation_type, const std::string& note) {
  auto relations = ParseRelations(asset.relations);
  bool found = false;
  for (auto& r : relations) {
    // The target id alone identifies a relation: a new type replaces the old one in the first
    // match, and no second entry is added for that target.
    if (r.target_id == target_id) {
      r.relation_type = relation_type;
      r.note = note;
      found = true;
      break;
    }
  }
  if (!found) relations.push_back(CharacterRelation{target_id, relation_type, note});
  asset.relations = EncodeRelations(relations);
  return UpdateAsset(fs, asset);
}

util::Result<std::optional<FamilyTreeNode>> GetFamilyTree(FileStore& fs, const std::string& novel_id,
                                                          const std::string& root_id, bool include_inactive) {
  auto characters = ListAssets(fs, novel_id, "character");
  if (!characters) return std::unexpected(characters.error());
  Cast cast;
  for (const auto& a : *characters) {
    // Filtering happens before the walk, so an inactive character also cuts off descendants
    // reachable only through it. If the root itself is filtered out or unknown, the result is an
    // empty optional, not an error.
    if (include_inactive || a.is_active) cast.Add(a);
  }
  std::set<std::string> visited;
  return BuildFamilyTree(cast, root_id, visited);
}

util::Result<std::vector<FamilyTreeNode>> GetCompleteFamilyTree(FileStore& fs, const std::string& novel_id,
                                                                bool include_inactive) {
  auto characters = ListAssets(fs, novel_id, "character");
  if (!characters) return std::unexpected(characters.error());
  Cast cast;
  for (const auto& a : *characters) cast.Add(a);

  auto takes_part = [&](const Asset& a) { return include_inactive || a.is_active; };
  std::vector<std::string> roots;
  for (const auto& a : *characters) {
    if (a.is_family_founder && takes_part(a)) roots.push_back(a.id);
  }
  // Without founders to start from, a character is a root when none of its father or mother
  // entries leads to someone in the cast. A father who is not among the novel's characters does
  // not count.
  if (roots.empty()) {
    for (const auto& id : cast.order) {
      const Known& k = cast.by_id.at(id);
      if (!takes_part(*k.asset)) continue;
      bool has_parent = false;
      for (const auto& r : k.relations) {
        if (IsParentWord(r.relation_type) && cast.Has(r.target_id)) {
          has_parent = true;
          break;
        }
      }
      if (!has_parent) roots.push_back(id);
    }
  }
  std::vector<FamilyTreeNode> trees;
  // Shared by all the trees: a founder already placed below an earlier founder gets no second tree
  // of its own.
  std::set<std::string> visited;
  for (const auto& id : roots) {
    if (auto tree = BuildFamilyTree(cast, id, visited)) trees.push_back(std::move(*tree));
  }
  return trees;
}

}  // namespace filestore
