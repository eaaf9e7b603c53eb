#pragma once
// Loopback ports that a test keeps from every other program for as long as it needs them.
#include <cstdint>

namespace testing_support {

// A port of 127.0.0.1 held bound, and never listened on, while the object lives. Nothing answers
// on it (a connection is refused), and the system gives it to no program that asks for a free
// port, to bind or to connect from, until the object goes.
//
// kNothingListens: no other socket can bind it either.
// kForAServer: a server told to listen on the port (one that binds with SO_REUSEADDR, as ours
// does) can still bind it and listen, beside the held socket, which never takes a connection; so a
// test starts a server on a port of its choosing that no program can have taken before it.
class HeldPort {
 public:
  enum class Kind { kNothingListens, kForAServer };
  explicit HeldPort(Kind kind = Kind::kNothingListens);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testing_support
