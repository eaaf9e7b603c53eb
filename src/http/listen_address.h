#pragma once
// The address the server listens on, from the address it is given: an IP address stays as it is;
// a name (such as "localhost") is resolved when the server starts. Only the writer should reach
// the server, so a name with loopback addresses among its own is listened on at a loopback one
// (an IPv4 one before ::1), and a name without one must name exactly one address, which is then
// the one opened to the network.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace http {

// The address to listen on for `name` out of the addresses it resolved to (`found`, as text, in
// the resolver's order); fails with "lookup <name>: ..." when none fits.
util::Result<std::string> ChooseListenAddress(std::string_view name, const std::vector<std::string>& found);

// `host` itself when it is an IP address or empty (every address), the address inside the brackets
// for an IPv6 address in brackets ("[::1]", as a URL writes it), else the address chosen among
// those the system's resolver gives for the name; fails with "lookup <name>: <why>" when it gives
// none.
util::Result<std::string> ResolveListenAddress(const std::string& host);

}  // namespace http
