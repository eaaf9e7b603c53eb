/*
 * Decides which Host and Origin header values are accepted, and writes the matching framing
 * policy. HostOf reduces an authority to a lower-cased host without its port, and both checks
 * compare that host with the loopback names. The server address and the named origins are shared
 * settings, each behind its own mutex; their setters normalize a value before storing it, so
 * lookups can compare for plain equality.
 */
#include "middleware/origin.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "util/mutex.h"

namespace middleware {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool AllDigits(std::string_view s) {
  // Empty text is not a number, so a bare trailing colon as in "localhost:" makes the authority
  // malformed.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The host of an authority "host[:port]" or "[v6]:port", lower-cased; empty when malformed.
std::string HostOf(std::string_view authority) {
  if (authority.empty()) return {};
  if (authority.front() == '[') {
    // "[::1]:8080" gives "[::1]", brackets kept; anything after the bracket but a colon and digits
    // gives empty.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return {};
    return Lower(authority.substr(0, close + 1));
  }
  size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    // An IPv6 address without brackets fails here: "::1" leaves ":1" after its first colon.
    if (!AllDigits(authority.substr(colon + 1))) return {};
    authority = authority.substr(0, colon);
  }
  return Lower(authority);
}

util::Mutex address_mu;
// The reference is valid to use only while the mutex is held.
std::string& ServerAddress() REQUIRES(address_mu) {
  static std::string address;
  return address;
}

util::Mutex trusted_mu;
std::vector<std::string>& TrustedOrigins() REQUIRES(trusted_mu) {
  static std::vector<std::string> origins;
  return origins;
}

bool IsNamedOrigin(std::string_view origin) {
  std::string name = Lower(origin);
  util::MutexLock lock(trusted_mu);
  const auto& list = TrustedOrigins();
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool IsLoopbackName(const std::string& name) {
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

}  // namespace

void SetServerAddress(std::string address) {
  std::string name = Lower(address);
  // A bare IPv6 address gets brackets, "::1" becoming "[::1]", to match the form HostOf returns.
  if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
  util::MutexLock lock(address_mu);
  ServerAddress() = std::move(name);
}

void SetTrustedOrigins(std::string_view list) {
  std::vector<std::string> origins;
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Without a comma substr takes the whole rest, and the next line then empties the list to end
    // the loop.
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t b = item.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
    // "app://quillory/" names the same origin as "app://quillory"; "file://" keeps its slashes.
    if (item.size() > 1 && item.back() == '/' && !item.ends_with("://")) item.remove_suffix(1);
    origins.push_back(Lower(item));
  }
  util::MutexLock lock(trusted_mu);
  TrustedOrigins() = std::move(origins);
}

std::string FrameAncestorsPolicy() {
  std::string policy =
      "frame-ancestors 'self' http://localhost:* http://127.0.0.1:* http://[::1]:* https://localhost:* "
      "https://127.0.0.1:* https://[::1]:*";
  std::vector<std::string> origins;
  {
    util::MutexLock lock(trusted_mu);
    origins = TrustedOrigins();
  }
  for (const std::string& origin : origins) {
    size_t sep = origin.find("://");
    if (sep == std::string::npos || sep == 0) continue;  // "null" and other opaque origins
    // Only what a source expression may hold: no blanks, no list or policy separators.
    if (!std::all_of(origin.begin(), origin.end(), [](unsigned char c) {
          // The origin goes into a header value, where a blank or ";" would start another source
          // or directive.
          return std::isalnum(c) ||
                 std::string_view("+-.:/[]_~%*").find(static_cast<char>(c)) != std::string_view::npos;
        }))
      continue;
    policy += ' ';
    policy += sep + 3 == origin.size() ? origin.substr(0, sep + 1) : origin;
  }
  return policy;
}

bool IsLocalHost(std::string_view host) {
  std::string name = HostOf(host);
  // Must come before the address comparison: an address not yet set is empty and would equal a
  // malformed host.
  if (name.empty()) return false;
  if (IsLoopbackName(name)) return true;
  util::MutexLock lock(address_mu);
  return name == ServerAddress();
}

bool IsTrustedOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  if (IsNamedOrigin(origin)) return true;
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme = Lower(origin.substr(0, sep));
  if (!std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      }))
    return false;
  if (scheme != "http" && scheme != "https") return false;  // extension and file pages, unless named

  std::string_view authority = origin.substr(sep + 3);
  // An origin is scheme and authority only: no path, no credentials.
  if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos) return false;
  // Compares the port as well, unlike the loopback test below, which accepts "localhost:3000" on
  // any port.
  if (!host.empty() && Lower(authority) == Lower(host)) return true;
  std::string name = HostOf(authority);
  return IsLoopbackName(name);
}

}  // namespace middleware
