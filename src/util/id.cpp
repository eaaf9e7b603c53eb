#include "util/id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace util {

namespace {

// Random bytes from the system, taken a few ids' worth at a time per thread (one call to the
// system gives sixteen ids); each byte is given out once.
class RandomBytes {
 public:
  void Take(uint8_t* out, size_t n) {
    if (at_ + n > sizeof buf_) Refill();
    std::memcpy(out, buf_ + at_, n);
    std::memset(buf_ + at_, 0, n);
    at_ += n;
  }

 private:
  void Refill() {
    size_t got = 0;
    while (got < sizeof buf_) {
      ssize_t n = getrandom(buf_ + got, sizeof buf_ - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Without a random source no id can be made; the operation in progress is abandoned.
        throw std::runtime_error("random source failed");
      }
      got += static_cast<size_t>(n);
    }
    at_ = 0;
  }

  uint8_t buf_[256];
  size_t at_ = sizeof buf_;
};

thread_local RandomBytes t_random;

}  // namespace

std::string GenerateID() {
  uint8_t b[16];
  t_random.Take(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

bool LooksLikeUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace util
