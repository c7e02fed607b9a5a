// The one JSON writer of stores and replies. Keys keep their order
// (ordered_json); "<", ">" and "&" are written as \u003c, \u003e and \u0026,
// U+2028 and U+2029 as \u2028 and \u2029; bytes that are not valid UTF-8 are
// written as \ufffd (file names on Linux need not be UTF-8). Never throws.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nv::base {

using json = nlohmann::ordered_json;

// Compact form: no blanks at all.
std::string JsonDump(const json& j);

// Indented form: the first line carries no prefix; every later line begins
// with `prefix` and then `indent` once per level of nesting; a key is followed
// by ": "; an empty object or list stays "{}" or "[]"; no final line end.
std::string JsonDumpIndent(const json& j, std::string_view prefix, std::string_view indent);

// Appends `s` as a quoted JSON string with the escapes above.
void JsonAppendString(std::string& out, std::string_view s);

// Parses text; nullopt-like: returns a discarded value on failure (never throws).
json JsonParse(std::string_view text);

}  // namespace nv::base
