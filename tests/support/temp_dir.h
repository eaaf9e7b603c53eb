#pragma once
// Temporary folders for tests.
#include <filesystem>
#include <string>

namespace testing_support {

// A new empty folder under the system's temporary folder, kept after the test and removed when the
// test program ends.
std::string MakeTempDir(const std::string& prefix = "quillory-test");

// A new empty folder under the system's temporary folder, removed with all it holds when the
// object goes (its own rights are given back first, so a test may take them away).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quillory-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder: path() + "/" + rel.
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace testing_support
