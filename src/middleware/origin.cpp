#include "middleware/origin.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "util/mutex.h"

namespace middleware {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The host of an authority "host[:port]" or "[v6]:port", lower-cased; empty when malformed.
std::string HostOf(std::string_view authority) {
  if (authority.empty()) return {};
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return {};
    return Lower(authority.substr(0, close + 1));
  }
  size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    if (!AllDigits(authority.substr(colon + 1))) return {};
    authority = authority.substr(0, colon);
  }
  return Lower(authority);
}

util::Mutex address_mu;
std::string& ServerAddress() REQUIRES(address_mu) {
  static std::string address;
  return address;
}

bool IsLoopbackName(const std::string& name) {
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

}  // namespace

void SetServerAddress(std::string address) {
  std::string name = Lower(address);
  if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
  util::MutexLock lock(address_mu);
  ServerAddress() = std::move(name);
}

bool IsLocalHost(std::string_view host) {
  std::string name = HostOf(host);
  if (name.empty()) return false;
  if (IsLoopbackName(name)) return true;
  util::MutexLock lock(address_mu);
  return name == ServerAddress();
}

bool IsTrustedOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty() || origin == "null") return true;
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme = Lower(origin.substr(0, sep));
  if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      }))
    return false;
  if (scheme != "http" && scheme != "https") return true;  // the desktop shell's own schemes

  std::string_view authority = origin.substr(sep + 3);
  // An origin is scheme and authority only: no path, no credentials.
  if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos) return false;
  if (!host.empty() && Lower(authority) == Lower(host)) return true;
  std::string name = HostOf(authority);
  return IsLoopbackName(name);
}

}  // namespace middleware
