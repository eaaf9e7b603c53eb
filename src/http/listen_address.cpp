/*
 * Turns the configured host into one address to listen on. Literal addresses, bracketed IPv6 ones
 * and the empty host return without a lookup; other text goes through getaddrinfo, and its
 * results, as text, to the choice between them. That choice does no I/O and depends only on the
 * list it is given.
 */
#include "http/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace http {

namespace {

bool IsIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool IsLoopback(const std::string& text) {
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return ::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// Another address family leaves the buffer empty, and ChooseListenAddress skips empty text.
std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

util::Result<std::string> ChooseListenAddress(std::string_view name, const std::vector<std::string>& found) {
  std::vector<std::string> distinct;
  for (const auto& a : found) {
    if (!a.empty() && std::find(distinct.begin(), distinct.end(), a) == distinct.end()) distinct.push_back(a);
  }
  const std::string lookup = "lookup " + std::string(name) + ": ";
  if (distinct.empty()) return util::Fail(lookup + "no address found");
  for (bool v4 : {true, false}) {
    for (const auto& a : distinct) {
      if (IsLoopback(a) && IsIPv4(a) == v4) return a;
    }
  }
  if (distinct.size() == 1) return distinct.front();
  std::string list;
  for (const auto& a : distinct) list += (list.empty() ? "" : ", ") + a;
  return util::Fail(lookup + "the name has several addresses (" + list +
                    ") and none of them is a loopback address: give the one address to listen on");
}

util::Result<std::string> ResolveListenAddress(const std::string& host) {
  if (host.empty() || IsIPv4(host) || IsIPv6(host)) return host;
  // An IPv6 address as a URL writes it ("[::1]").
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inside = host.substr(1, host.size() - 2);
    if (IsIPv6(inside)) return inside;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, so it is read before any other call can change it.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return util::Fail("lookup " + host + ": " + why);
  }
  std::vector<std::string> found;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addr) found.push_back(AddressText(ai->ai_addr));
  }
  ::freeaddrinfo(res);
  return ChooseListenAddress(host, found);
}

}  // namespace http
