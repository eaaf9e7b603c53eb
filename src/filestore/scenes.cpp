/*
 * Stores each scene as a Markdown file, with its fields in the front matter and its text in the
 * body, and finds which of a novel's active assets a text names. Every scene is read through
 * ReadSceneFile and written through WriteScene. ListScenes also feeds the listing with assets and
 * the index of a new scene, while UpdateScene reads the stored file before it writes.
 * ReorderScenes asks for the novel's mutex itself and does its reading and writing inside it.
 * ExtractSceneAssets lower-cases both the text and the names, because NamesIn compares plain
 * bytes.
 */
#include "filestore/scenes.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <unordered_map>

#include "filestore/fields.h"
#include "filestore/frontmatter.h"
#include "filestore/novels.h"
#include "util/fileio.h"
#include "util/utf8.h"

namespace filestore {

namespace {

namespace stdfs = std::filesystem;

util::Error SceneNotFound(const std::string& scene_id) {
  return util::Error("scene not found: " + scene_id, util::ErrorKind::kNotFound);
}

// Unicode lower case of every letter (simple case mapping).
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    util::utf8::Rune r = util::utf8::Decode(s, i);
    // A genuine U+FFFD in the text takes three bytes, so size 1 marks a byte that did not decode.
    if (r.cp == util::utf8::kReplacement && r.size == 1) {
      out.push_back(s[i]);  // keep an invalid byte as it is
    } else {
      // The lower-case letter may need fewer bytes: the Kelvin sign (three bytes) becomes "k"
      // (one). Offsets in the result therefore do not fit the source text.
      util::utf8::Append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.cp))));
    }
    i += r.size;
  }
  return out;
}

// On failure `out` is an empty scene, never a half-filled one. The body is trimmed here, so white
// space at its ends is gone once a scene is read and written back.
util::Status ReadSceneFile(const std::string& path, Scene& out) {
  auto parsed = ParseMarkdownFile(path);
  if (!parsed) {
    out = Scene{};
    return std::unexpected(parsed.error());
  }
  Scene s;
  fields::Decode(fields::SceneFields(), parsed->front_matter, s);
  s.content = std::string(util::utf8::TrimSpace(parsed->body));
  out = std::move(s);
  return {};
}

}  // namespace

std::string GetScenesPath(const FileStore& fs, std::string_view novel_id) {
  return util::JoinPath({fs.GetNovelPath(novel_id), "scenes"});
}

std::string GetScenePath(const FileStore& fs, std::string_view novel_id, std::string_view scene_id) {
  return util::JoinPath({GetScenesPath(fs, novel_id), std::string(scene_id) + ".md"});
}

// Both ids become parts of the path, so they are checked before it is built.
util::Status WriteScene(FileStore& fs, const Scene& scene) {
  if (!FileStore::ValidID(scene.novel_id)) return util::Fail("invalid novel id: " + scene.novel_id);
  if (!FileStore::ValidID(scene.id)) return util::Fail("invalid scene id: " + scene.id);
  FrontMatter fm = fields::Encode(fields::SceneFields(), scene);
  return WriteMarkdownFile(GetScenePath(fs, scene.novel_id, scene.id), fm, scene.content);
}

// An invalid novel id gives an empty list, not an error; only a folder that exists but cannot be
// listed fails.
util::Result<std::vector<Scene>> ListScenes(FileStore& fs, const std::string& novel_id) {
  std::vector<Scene> scenes;
  if (!FileStore::ValidID(novel_id)) return scenes;
  const std::string dir = GetScenesPath(fs, novel_id);
  if (!util::PathExists(dir)) return scenes;
  auto names = MarkdownFilesIn(dir);
  if (!names) return std::unexpected(names.error());
  scenes.reserve(names->size());
  for (const auto& name : *names) {
    Scene s;
    if (ReadSceneFile(dir + "/" + name, s)) scenes.push_back(std::move(s));
  }
  // Scenes that share an index keep the order in which MarkdownFilesIn gave their files.
  std::stable_sort(scenes.begin(), scenes.end(), [](const Scene& a, const Scene& b) { return a.index < b.index; });
  return scenes;
}

util::Result<std::vector<SceneWithAssets>> ListScenesWithAssets(FileStore& fs, const std::string& novel_id) {
  auto scenes = ListScenes(fs, novel_id);
  if (!scenes) return std::unexpected(scenes.error());
  std::vector<Asset> active;
  // When the assets cannot be listed, the scenes are still returned, with empty asset lists.
  if (auto a = ListAssetsByActiveStatus(fs, novel_id, true)) active = std::move(*a);
  // Follows the order of the ids and skips those without an active asset: ids b, x, a with only a
  // and b active give b, a. An id listed twice gives its asset twice.
  auto pick = [&](const std::vector<std::string>& ids) {
    std::vector<Asset> out;
    for (const auto& id : ids) {
      for (const auto& a : active) {
        if (a.id == id) {
          out.push_back(a);
          break;
        }
      }
    }
    return out;
  };
  std::vector<SceneWithAssets> result;
  result.reserve(scenes->size());
  for (auto& s : *scenes) {
    SceneWithAssets sw;
    sw.characters = pick(s.character_ids);
    sw.locations = pick(s.location_ids);
    sw.factions = pick(s.faction_ids);
    sw.quests = pick(s.quest_ids);
    sw.items = pick(s.item_ids);
    // Moved last, since the picks above still read the id lists of `s`.
    sw.scene = std::move(s);
    result.push_back(std::move(sw));
  }
  return result;
}

// An invalid id is reported like a missing scene, while a file that exists but cannot be read
// gives its own error.
util::Result<Scene> GetScene(FileStore& fs, const std::string& novel_id, const std::string& scene_id) {
  if (!FileStore::ValidID(novel_id) || !FileStore::ValidID(scene_id)) return std::unexpected(SceneNotFound(scene_id));
  const std::string path = GetScenePath(fs, novel_id, scene_id);
  if (!FileExists(path)) return std::unexpected(SceneNotFound(scene_id));
  Scene s;
  auto st = ReadSceneFile(path, s);
  if (!st) return std::unexpected(st.error());
  return s;
}

util::Status CreateScene(FileStore& fs, Scene& scene) {
  if (!FileStore::ValidID(scene.novel_id)) return util::Fail("invalid novel id: " + scene.novel_id);
  if (scene.id.empty()) scene.id = GenerateID();
  if (!FileStore::ValidID(scene.id)) return util::Fail("invalid scene id: " + scene.id);
  util::Time now = util::Time::Now();
  scene.created_at = now;
  scene.updated_at = now;
  // The new index comes from the number of readable scenes, not from the highest index: with 1, 2
  // and 5 stored it is 4. A listing that fails counts as none and gives 1.
  if (scene.index == 0) {
    int64_t count = 0;
    if (auto list = ListScenes(fs, scene.novel_id)) count = static_cast<int64_t>(list->size());
    scene.index = count + 1;
  }
  if (auto st = EnsureDir(GetScenesPath(fs, scene.novel_id)); !st) return st;
  return WriteScene(fs, scene);
}

util::Status UpdateScene(FileStore& fs, Scene& scene) {
  // This read also proves that the scene exists, which keeps an update from creating a file.
  auto stored = GetScene(fs, scene.novel_id, scene.id);
  if (!stored) return std::unexpected(stored.error());
  scene.created_at = stored->created_at;
  scene.updated_at = util::Time::Now();
  if (scene.index == 0) scene.index = stored->index;
  return WriteScene(fs, scene);
}

util::Status ReorderScenes(FileStore& fs, const std::string& novel_id, const std::vector<std::string>& scene_ids) {
  return fs.WithNovelLock(novel_id, [&]() -> util::Status {
    int64_t position = 0;
    // With ids b, x, a and no scene x, b gets 1 and a gets 3. An id listed twice ends with its
    // later position, scenes not listed keep their index, and files written before a failure stay
    // written.
    for (const auto& id : scene_ids) {
      ++position;
      auto scene = GetScene(fs, novel_id, id);
      if (!scene) continue;  // no such scene, or an unreadable file: its position is used up
      scene->id = id;  // the file read is the one written back, whatever ids it holds
      scene->novel_id = novel_id;
      scene->index = position;
      if (auto st = UpdateScene(fs, *scene); !st) return st;
    }
    return {};
  });
}

namespace {

// Copying the bytes allows a load from any address. The value depends on the machine's byte order,
// but text and names are loaded alike, so equal bytes give equal keys.
uint32_t Load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Which of the names occur in the text, byte for byte. Names of four bytes or more are found in one
// pass over the text through their first four bytes; a shorter name is searched for on its own.
std::vector<bool> NamesIn(std::string_view text, const std::vector<std::string>& names) {
  std::vector<bool> found(names.size());
  std::unordered_map<uint32_t, std::vector<size_t>> by_prefix;
  constexpr size_t kFilterBits = 1 << 16;
  std::vector<uint64_t> filter(kFilterBits / 64);
  // The shift leaves 16 bits, 0 to 65535, which is exactly the range of kFilterBits; the two must
  // change together. Slot 70 is bit 6 of word 1.
  auto slot = [](uint32_t key) { return (key * 2654435761u) >> 16; };
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    if (name.size() < 4) {
      // An empty name counts as not found, although `find` would match it anywhere.
      found[k] = !name.empty() && text.find(name) != std::string_view::npos;
      continue;
    }
    uint32_t key = Load4(name.data());
    by_prefix[key].push_back(k);
    filter[slot(key) / 64] |= uint64_t{1} << (slot(key) % 64);
  }
  if (by_prefix.empty() || text.size() < 4) return found;
  const char* t = text.data();
  const size_t n = text.size();
  for (size_t i = 0; i + 4 <= n; ++i) {
    uint32_t key = Load4(t + i);
    // A clear bit proves that no name starts with these four bytes, which spares most lookups in
    // the map. A set bit may come from another key with the same slot, so the map decides.
    if (!(filter[slot(key) / 64] >> (slot(key) % 64) & 1)) continue;
    auto it = by_prefix.find(key);
    if (it == by_prefix.end()) continue;
    for (size_t k : it->second) {
      const std::string& name = names[k];
      // The length is tested before the bytes, so the comparison stays inside the text: with 5
      // bytes left, a name of 6 is passed over. Names with the same start are tested separately,
      // so "annabel" in the text finds both "anna" and "annabel". Word limits play no part.
      if (!found[k] && name.size() <= n - i && std::memcmp(t + i + 4, name.data() + 4, name.size() - 4) == 0) {
        found[k] = true;
      }
    }
  }
  return found;
}

}  // namespace

util::Result<ExtractedSceneAssets> ExtractSceneAssets(FileStore& fs, const std::string& novel_id,
                                                      std::string_view text) {
  auto active = ListAssetsByActiveStatus(fs, novel_id, true);
  if (!active) return std::unexpected(active.error());
  ExtractedSceneAssets out;
  // The assets that can be named, with their lists; then every name looked for at once, without
  // regard to letter case.
  std::vector<std::vector<std::string>*> lists;
  // These point into `active`, and `lists` points into `out`; neither may be moved or resized
  // before the last loop has run. Entry k of `lists`, `ids` and `names` belongs to one asset.
  std::vector<const std::string*> ids;
  std::vector<std::string> names;
  for (const auto& a : *active) {
    if (a.name.empty()) continue;  // a nameless asset names nothing
    std::vector<std::string>* list = nullptr;
    if (a.type == "character") {
      list = &out.character_ids;
    } else if (a.type == "location") {
      list = &out.location_ids;
    } else if (a.type == "faction") {
      list = &out.faction_ids;
    } else if (a.type == "quest") {
      list = &out.quest_ids;
    } else if (a.type == "item") {
      list = &out.item_ids;
    } else {
      continue;
    }
    lists.push_back(list);
    ids.push_back(&a.id);
    names.push_back(LowerText(a.name));
  }
  std::vector<bool> found = NamesIn(LowerText(text), names);
  for (size_t k = 0; k < names.size(); ++k) {
    // Each list keeps the order of `active`, and two assets with the same name are both reported.
    if (found[k]) lists[k]->push_back(*ids[k]);
  }
  return out;
}

}  // namespace filestore
