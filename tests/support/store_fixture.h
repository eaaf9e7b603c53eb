#pragma once
// A fresh data folder with its own store for each test (optionally with a novel in
// it), and helpers to read and write record files by hand. Header only: the test program links the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "filestore/assets.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "filestore/volumes.h"
#include "support/temp_dir.h"
#include "util/fileio.h"
#include "util/id.h"

namespace testing_support {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Sub("data");
    auto fs = filestore::FileStore::Open(root_);
    ASSERT_TRUE(fs) << fs.error().message;
    fs_ = std::move(*fs);
  }

  filestore::FileStore& fs() { return *fs_; }
  std::filesystem::path Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string NovelDir(const std::string& id) const { return root_ + "/novels/" + id; }

  // Writes a file by hand, making its folders.
  void Put(const std::string& path, const std::string& text) {
    std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_TRUE(util::MakeDirs(dir));
    ASSERT_TRUE(util::WriteFileAtomic(path, text));
  }
  // A file's text, "<missing>" when it cannot be read.
  static std::string Read(const std::string& path) {
    auto t = util::ReadFile(path);
    return t ? *t : std::string("<missing>");
  }
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  TempDir tmp_{"quillory-store"};
  std::string root_;  // the store's data folder, inside tmp_
  std::unique_ptr<filestore::FileStore> fs_;
};

// The store with one novel made for each test (its id in novel_).
class NovelTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    filestore::Novel n;
    n.title = "书";
    ASSERT_TRUE(filestore::CreateNovel(fs(), n));
    novel_ = n.id;
  }
  filestore::Volume MakeVolume(const std::string& title) {
    filestore::Volume v;
    v.novel_id = novel_;
    v.title = title;
    EXPECT_TRUE(filestore::CreateVolume(fs(), v));
    return v;
  }

  std::string novel_;
};

// The store and a novel for assets and scenes: only its "meta.md" is made (assets are made only
// for a novel that is there).
class AssetTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    novel_ = util::GenerateID();
    Put(NovelDir(novel_) + "/meta.md", "---\nid: " + novel_ + "\ntitle: 书\n---\n");
  }
  filestore::Asset MakeAsset(const std::string& type, const std::string& name, bool active = true) {
    filestore::Asset a;
    a.novel_id = novel_;
    a.type = type;
    a.name = name;
    a.is_active = active;
    EXPECT_TRUE(filestore::CreateAsset(fs(), a));
    return a;
  }

  std::string novel_;
};

}  // namespace testing_support
