#pragma once
// Routes that make records, run on a failing disk: a route is run once to learn its file calls, then
// once per call and error with that call failing, each time on a fresh fixture, and checked after
// its answer and again after the store is opened anew on the folder (as at a restart):
//  - the answer agrees with what is listed;
//  - the change is whole or absent (a failed route leaves the folder byte for byte as it was);
//  - nothing half made is left (no temporary file, no folder without its record, no id in an order
//    without its record);
//  - every earlier record is intact.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "filestore/chapters.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "filestore/volumes.h"
#include "support/file_calls.h"

namespace failing_disk {

namespace stdfs = std::filesystem;

// Every file and folder below root: a file's relative path with its bytes, a folder's with "/".
using Tree = std::map<std::string, std::string>;

inline Tree Snapshot(const std::string& root) {
  Tree t;
  std::error_code ec;
  if (!stdfs::exists(root, ec)) return t;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    if (it->is_directory()) {
      t[rel + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      t[rel] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  return t;
}

inline std::vector<std::string> Differences(const Tree& before, const Tree& after) {
  std::vector<std::string> out;
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end()) {
      out.push_back("gone: " + k);
    } else if (it->second != v) {
      out.push_back("changed: " + k);
    }
  }
  for (const auto& [k, v] : after) {
    if (!before.count(k)) out.push_back("new: " + k);
  }
  return out;
}

// What is half made in a novel's folder: temporary files, volume folders without "meta.md",
// chapter folders without "content.md", ids in the orders without their record.
inline std::vector<std::string> HalfMade(filestore::FileStore& fs, const std::string& novel_id) {
  std::vector<std::string> out;
  const std::string dir = fs.GetNovelPath(novel_id);
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(".tmp-") != std::string::npos) out.push_back("temporary " + it->path().string());
  }
  if (!stdfs::exists(dir + "/meta.md")) {
    if (stdfs::exists(dir)) out.push_back("novel folder without meta.md: " + dir);
    return out;
  }
  auto novel = filestore::GetNovel(fs, novel_id);
  if (!novel) return {"novel unreadable: " + novel.error().message};
  const std::string volumes = dir + "/volumes";
  for (const auto& id : novel->volume_orders) {
    if (!stdfs::exists(volumes + "/" + id + "/meta.md")) out.push_back("volume id without its volume: " + id);
  }
  if (!stdfs::exists(volumes)) return out;
  for (const auto& v : stdfs::directory_iterator(volumes)) {
    if (!stdfs::exists(v.path() / "meta.md")) {
      out.push_back("volume folder without meta.md: " + v.path().string());
      continue;
    }
    auto vol = filestore::GetVolume(fs, novel_id, v.path().filename().string());
    if (!vol) {
      out.push_back("volume unreadable: " + vol.error().message);
      continue;
    }
    for (const auto& id : vol->chapter_orders) {
      if (!stdfs::exists(v.path() / "chapters" / id / "content.md")) out.push_back("chapter id without its chapter: " + id);
    }
    if (!stdfs::exists(v.path() / "chapters")) continue;
    for (const auto& c : stdfs::directory_iterator(v.path() / "chapters")) {
      if (!stdfs::exists(c.path() / "content.md")) out.push_back("chapter folder without content.md: " + c.path().string());
    }
  }
  return out;
}

// The chapters listed, as "<id> <title>" in reading order.
inline std::vector<std::string> Listed(filestore::FileStore& fs, const std::string& novel_id) {
  std::vector<std::string> out;
  auto list = filestore::ListChapters(fs, novel_id);
  if (!list) return {"<" + list.error().message + ">"};
  for (const auto& c : *list) out.push_back(c.id + " " + c.title);
  return out;
}

// A file call of a route, named so that the same call of another run (with other ids and another
// temporary file) has the same name: ids known to the run by their names, other ids as "*".
struct Call {
  testing_support::FileOp op;
  std::string key;
  int nth = 1;  // among the calls of that op and key
};

inline std::string KeyOf(std::string path, const std::string& root, const std::map<std::string, std::string>& names) {
  if (path.starts_with(root)) path = path.substr(root.size());
  static const std::regex tmp(R"(\.tmp-[0-9]+-[0-9]+)");
  path = std::regex_replace(path, tmp, ".tmp");
  static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  std::string out;
  auto begin = std::sregex_iterator(path.begin(), path.end(), uuid);
  size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out += path.substr(at, static_cast<size_t>(it->position()) - at);
    auto n = names.find(it->str());
    out += n == names.end() ? "*" : "{" + n->second + "}";
    at = static_cast<size_t>(it->position() + it->length());
  }
  return out + path.substr(at);
}

}  // namespace failing_disk
