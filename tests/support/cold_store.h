#pragma once
// A store opened afresh on a copy of a data folder whose own store lives on: what a restart would
// read, while the live store keeps the folder (a data folder has one store at a time, so a second
// store on the folder itself is refused). The copy keeps the files' modification times. Header
// only: the test program links the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "filestore/store.h"
#include "support/temp_dir.h"

namespace testing_support {

class ColdStore {
 public:
  explicit ColdStore(const std::string& data_dir) : path_(tmp_.Sub("data")) {
    namespace fsys = std::filesystem;
    std::error_code ec;
    fsys::copy(data_dir, path_, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks, ec);
    EXPECT_FALSE(ec) << "copying " << data_dir << ": " << ec.message();
    // Folders last, so that copying their entries does not change their times again.
    std::vector<std::pair<fsys::path, fsys::file_time_type>> dirs;
    for (auto it = fsys::recursive_directory_iterator(data_dir, ec);
         !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink()) continue;
      const fsys::path copy = fsys::path(path_) / fsys::relative(it->path(), data_dir);
      std::error_code tec;
      auto t = fsys::last_write_time(it->path(), tec);
      if (tec) continue;
      if (it->is_directory()) {
        dirs.emplace_back(copy, t);
      } else {
        fsys::last_write_time(copy, t, tec);
      }
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) fsys::last_write_time(it->first, it->second, ec);
    auto fs = filestore::FileStore::Open(path_);
    EXPECT_TRUE(fs) << fs.error().message;
    if (fs) fs_ = std::move(*fs);
  }
  explicit operator bool() const { return fs_ != nullptr; }
  filestore::FileStore& operator*() const { return *fs_; }
  filestore::FileStore* operator->() const { return fs_.get(); }
  const std::string& Path() const { return path_; }

 private:
  TempDir tmp_{"quillory-cold"};
  std::string path_;
  std::unique_ptr<filestore::FileStore> fs_;
};

}  // namespace testing_support
