#pragma once
// A fresh data folder with its own store for each test, and helpers to write
// record files by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "filestore/store.h"
#include "util/fileio.h"
#include "util/id.h"

namespace filestore::testing {

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (std::filesystem::temp_directory_path() / ("records-test-" + util::GenerateID())).string();
    auto fs = FileStore::Open(root_);
    ASSERT_TRUE(fs) << fs.error().message;
    fs_ = std::move(*fs);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  FileStore& fs() { return *fs_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string NovelDir(const std::string& id) const { return root_ + "/novels/" + id; }

  // Writes a file by hand, making its folders.
  void Put(const std::string& path, const std::string& text) {
    std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_TRUE(util::MakeDirs(dir));
    ASSERT_TRUE(util::WriteFileAtomic(path, text));
  }
  std::string Read(const std::string& path) {
    auto t = util::ReadFile(path);
    return t ? *t : std::string("<missing>");
  }
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string root_;
  std::unique_ptr<FileStore> fs_;
};

}  // namespace filestore::testing
