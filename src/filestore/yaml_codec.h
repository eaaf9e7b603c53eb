#pragma once
// The YAML of a record's front matter: a reader built on libyaml's event
// parser and a small writer of our own with exactly the layout the records use.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace filestore::yaml {

// Reads a YAML text whose top level is a mapping. Plain scalars are typed by
// the core schema (null, booleans, integers, reals); quoted and block scalars
// are always text, and so is a plain timestamp. An empty text (or one of only
// comments) gives an empty object. Bad syntax, a key given twice and a top
// level that is not a mapping fail with "yaml: line N: ...".
util::Result<util::json::Value> ReadMapping(std::string_view text);

// The two paths of ReadMapping. ReadWriterLayout reads only the layout that
// WriteMapping produces (plain keys, two-space steps, one-line quoted texts,
// literal blocks) and gives exactly what the general reader gives for it; for
// any other text, errors included, it gives nothing. ReadMappingGeneral is the
// libyaml reader that takes every text.
std::optional<util::json::Value> ReadWriterLayout(std::string_view text);
util::Result<util::json::Value> ReadMappingGeneral(std::string_view text);

// Writes an object as a YAML block mapping: sorted keys, two-space indent,
// text quoted where it would read back as something else, multi-line text as
// literal block scalars. The text ends with a line feed. Fails only for a value
// that is not an object or a key too long to stand as a key.
util::Result<std::string> WriteMapping(const util::json::Value& v);

// How a plain scalar is typed under the core schema: null, bool, integer,
// real, or text when none of them matches.
util::json::Value ResolvePlain(std::string_view s);

// True when the text, written plain, could be read as something other than
// this text by a YAML 1.2 or 1.1 reader (numbers, booleans, null, the 1.1 words
// such as yes/off, times).
bool IsAmbiguousPlain(std::string_view s);

}  // namespace filestore::yaml
