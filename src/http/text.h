#pragma once
// Small text helpers of the HTTP layer: percent-decoding, query parsing and
// letter-case-blind comparison.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Decodes "%XX" escapes (and "+" as a space when `plus_as_space`); none when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

// The pairs of a query string ("a=1&b=2"), decoded, in order. Pairs whose escapes are malformed
// are left out; a key without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

bool EqualFold(std::string_view a, std::string_view b);

// True when the text is an IPv4 or IPv6 address.
bool IsIPAddress(std::string_view s);

// The standard reason phrase of a status code ("OK", "Not Found"); "Unknown" for others.
const char* StatusText(int code);

}  // namespace http
