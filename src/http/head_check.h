#pragma once
// What a request's head alone says about it, for the checks that refuse a request before any of
// its body is read or held (the Host, the Origin, the fetch site). The server's connections ask
// them as a head arrives; the same check, on the same facts, refuses the request in the engine.
#include <functional>
#include <optional>
#include <string_view>

namespace http {

struct HeadFacts {
  std::string_view method;
  std::string_view path;  // percent-decoded, without the query; empty when the target is no path
  // The first field of each name, as sent (blanks around the value taken off).
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
};

// True: the request is refused from its head.
using HeadCheck = std::function<bool(const HeadFacts&)>;

}  // namespace http
