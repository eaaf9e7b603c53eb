// multipart/form-data bodies: the boundary from the Content-Type, each part's
// headers, its Content-Disposition (name, filename, filename*) and its bytes.
#include <fmt/format.h>

#include "http/context.h"
#include "http/text.h"

namespace http {

namespace {

// Gives a view into the caller's text, so nothing is copied and the result holds only as long as
// that text does. Text of nothing but spaces and tabs comes out empty.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes A to Z only, whatever the locale, so bytes outside ASCII pass through untouched. Keys
// must have gone through it before they are compared with the lower-case names used below.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A header value of the form `type; key=value; key="quoted value"`: the type and the parameters
// (keys in lower case). Gives false when a quoted string does not end.
bool ParseParams(std::string_view value, std::string& type, std::vector<std::pair<std::string, std::string>>& params) {
  size_t semi = value.find(';');
  type = Lower(TrimSpace(value.substr(0, semi)));
  if (semi == std::string_view::npos) return true;
  std::string_view rest = value.substr(semi + 1);
  while (true) {
    rest = TrimSpace(rest);
    if (rest.empty()) return true;
    // Whichever of '=' and ';' comes first decides. In `a; b=c` the ';' at index 1 shows that `a`
    // has no value, so the scan drops `a;` and goes on with `b=c`.
    size_t eq = rest.find_first_of("=;");
    if (eq == std::string_view::npos || rest[eq] == ';') {
      // A parameter without a value: skip it.
      if (eq == std::string_view::npos) return true;
      rest.remove_prefix(eq + 1);
      continue;
    }
    std::string key = Lower(TrimSpace(rest.substr(0, eq)));
    rest = TrimSpace(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string. A backslash that is the very last character is kept as text, and the value then
        // fails as unclosed.
        if (c == '\\' && i + 1 < rest.size()) {
          val.push_back(rest[++i]);
        } else if (c == '"') {
          closed = true;
          ++i;
          break;
        } else {
          val.push_back(c);
        }
      }
      if (!closed) return false;
      rest.remove_prefix(i);
      // Anything between the closing quote and the next ';' is dropped. A ';' inside the quotes
      // was consumed by the loop above, so it does not split the value.
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      val = std::string(TrimSpace(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    params.emplace_back(std::move(key), std::move(val));
  }
}

// The first of several equal keys wins. The pointer leads into `params`, so it holds only while
// that vector is alive and unchanged.
const std::string* FindParam(const std::vector<std::pair<std::string, std::string>>& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

// An extended value (charset'language'percent-encoded), as in filename*=UTF-8''na%C3%AFve.txt.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  // In UTF-8''na%C3%AFve.txt the quotes stand at 5 and 6: the charset is the text before 5, the
  // language between them is empty, and decoding starts at 7. The language is ignored; another
  // charset gives nullopt, so the caller can fall back to the plain filename.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentDecode(v.substr(q2 + 1), false);
}

// The file name without any folder part a client may have sent.
std::string BaseName(std::string name) {
  // Both kinds of slash count, so `C:\docs\a.txt` and `docs/a.txt` both give `a.txt`. A name that
  // ends in a slash becomes empty.
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  return name;
}

// The next place from `from` where `delimiter` stands as a delimiter line, not just as text.
size_t DelimiterAt(const std::string& body, const std::string& delimiter, size_t from) {
  while (true) {
    size_t at = body.find(delimiter, from);
    if (at == std::string::npos) return at;
    size_t after = at + delimiter.size();
    // `after` is at most the body's size, where compare sees an empty rest and does not throw.
    // With the boundary `ab`, the text `--abc` fails both this test and the line-end test, so it
    // stays part of the data and the search goes on.
    if (body.compare(after, 2, "--") == 0) return at;
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
    if (body.compare(after, 2, "\r\n") == 0) return at;
    from = at + 1;
  }
}

}  // namespace

// Walks the body once with `pos`, which stands just behind a delimiter at the top of each round.
// Broken framing fails the whole form, while a well-framed part that is not a named form-data
// field is skipped.
util::Result<MultipartForm> Context::Multipart(size_t max_bytes) const {
  auto content_type = GetHeader("Content-Type");
  if (!content_type) return util::Fail("request Content-Type isn't multipart/form-data");
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseParams(*content_type, type, params) || type != "multipart/form-data") {
    return util::Fail("request Content-Type isn't multipart/form-data");
  }
  const std::string* boundary_param = FindParam(params, "boundary");
  // 70 characters is the longest boundary the multipart standard allows. An empty one would turn a
  // bare `--` into the delimiter.
  if (boundary_param == nullptr || boundary_param->empty() || boundary_param->size() > 70) {
    return util::Fail("no multipart boundary param in Content-Type");
  }
  const std::string& body = Body();
  if (body.size() > max_bytes) {
    return util::Fail(fmt::format("multipart: body of {} bytes is larger than the limit of {} bytes", body.size(),
                                  max_bytes));
  }
  const std::string delimiter = "--" + *boundary_param;
  const std::string inner_delimiter = "\r\n" + delimiter;

  // The first delimiter starts the body or follows a preamble ending in CRLF.
  size_t pos;
  // Only a delimiter at the very start may lack a CRLF before it. Everywhere else the CRLF belongs
  // to the delimiter, so a part's bytes do not end in a stray line break.
  if (body.compare(0, delimiter.size(), delimiter) == 0) {
    pos = delimiter.size();
  } else {
    size_t found = DelimiterAt(body, inner_delimiter, 0);
    if (found == std::string::npos) return util::Fail("multipart: no delimiter found (unexpected EOF)");
    pos = found + inner_delimiter.size();
  }

  MultipartForm form;
  while (true) {
    // After a delimiter: "--" ends the body, otherwise optional white space and CRLF.
    if (body.compare(pos, 2, "--") == 0) return form;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.compare(pos, 2, "\r\n") != 0) return util::Fail("multipart: malformed delimiter line");
    pos += 2;

    // The part's headers, up to an empty line.
    std::vector<std::pair<std::string, std::string>> headers;
    while (true) {
      size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) return util::Fail("multipart: unexpected end of part headers");
      std::string_view line(body.data() + pos, eol - pos);
      pos = eol + 2;
      // The empty line ends the headers, and `pos` is already past its CRLF, at the first byte of
      // the part's data.
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return util::Fail("multipart: malformed part header");
      headers.emplace_back(Lower(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
    }

    // The part's bytes, up to the next delimiter: CRLF, "--", the boundary, then "--" or a line end.
    size_t end = DelimiterAt(body, inner_delimiter, pos);
    if (end == std::string::npos) return util::Fail("multipart: part without a closing delimiter");
    // The search began at `pos`, so `end - pos` cannot wrap. It is zero for an empty part, whose
    // delimiter follows the headers' empty line directly.
    std::string_view data(body.data() + pos, end - pos);
    // Moves on before the part is judged: each `continue` below relies on `pos` already standing
    // behind the next delimiter.
    pos = end + inner_delimiter.size();

    const std::string* disposition = nullptr;
    const std::string* part_type = nullptr;
    for (const auto& [k, v] : headers) {
      if (k == "content-disposition" && disposition == nullptr) disposition = &v;
      if (k == "content-type" && part_type == nullptr) part_type = &v;
    }
    if (disposition == nullptr) continue;
    std::string disp_type;
    std::vector<std::pair<std::string, std::string>> disp_params;
    if (!ParseParams(*disposition, disp_type, disp_params)) return util::Fail("multipart: malformed Content-Disposition");
    if (disp_type != "form-data") continue;
    const std::string* name = FindParam(disp_params, "name");
    if (name == nullptr || name->empty()) continue;
    std::string filename;
    if (const std::string* ext = FindParam(disp_params, "filename*")) {
      if (auto decoded = DecodeExtValue(*ext)) filename = *decoded;
    }
    // The extended name is preferred; the plain one serves when that is absent, cannot be decoded
    // or is empty.
    if (filename.empty()) {
      if (const std::string* plain = FindParam(disp_params, "filename")) filename = *plain;
    }
    filename = BaseName(std::move(filename));
    // No file name is left for an ordinary field, nor for a file input submitted with nothing
    // chosen (`filename=""`), so both are stored as values. Repeated field names add to the same
    // list.
    if (filename.empty()) {
      form.values[*name].emplace_back(data);
    } else {
      MultipartFile file;
      file.field = *name;
      file.filename = std::move(filename);
      file.content_type = part_type != nullptr ? *part_type : "application/octet-stream";
      file.data = data;
      form.files.push_back(std::move(file));
    }
  }
}

}  // namespace http
