#pragma once
#include <string>

namespace util {
// A new random version-4 UUID (RFC 4122 variant) in its 36-character lower-case text form.
std::string GenerateID();
// True when the text has the form of such an id (any version).
bool LooksLikeUUID(const std::string& s);
}  // namespace util
