#pragma once
// What a request in flight asked to be told when its connection closes: the client went away,
// whatever the answer has sent so far. The server fires it from the connection's network thread.
#include <functional>
#include <mutex>
#include <vector>

namespace http {

class CloseWatch {
 public:
  // Runs fn when the watch fires, at once when it has fired already.
  void Add(std::function<void()> fn);
  // Runs every fn added, once; later ones run as they are added.
  void Fire();

 private:
  std::mutex mu_;
  bool fired_ = false;
  std::vector<std::function<void()>> fns_;
};

}  // namespace http
