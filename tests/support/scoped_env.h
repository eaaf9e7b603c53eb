#pragma once
// An environment variable set for a scope and put back as it was (unset when it was not set).
#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// HOME for a scope: where the last-data-path file and the default data folder are looked for.
class ScopedHome : public ScopedEnv {
 public:
  explicit ScopedHome(const std::string& home) : ScopedEnv("HOME", home) {}
};

}  // namespace testing_support
