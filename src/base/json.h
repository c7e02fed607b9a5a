// The one JSON writer of stores and replies. Keys keep their order
// (ordered_json); "<", ">" and "&" are written as \u003c, \u003e and \u0026,
// U+2028 and U+2029 as \u2028 and \u2029; bytes that are not valid UTF-8 are
// written as \ufffd (file names on Linux need not be UTF-8). Never throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/status.h"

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

// Bounds of one parsed text. Every text from outside (a peer, a server, a
// browser, a file) goes through them: nlohmann copies, compares and writes
// values recursively, so an unbounded nesting from a peer would overflow the
// stack of whichever thread touches the tree next.
inline constexpr size_t kJsonMaxDepth = 64;         // levels of nested lists and objects
inline constexpr size_t kJsonMaxBytes = 64u << 20;  // bytes of text (64 MiB)

struct JsonLimits {
  size_t depth = kJsonMaxDepth;
  size_t bytes = kJsonMaxBytes;
};

// Parses text within `limits` in one pass that stops at the first level past
// the depth bound. Failures: {1, "json too large"}, {1, "json too deep"},
// {1, "invalid json"}. Never throws; any thread.
Result<json> JsonParseBounded(std::string_view text, JsonLimits limits = {});

// The same with a discarded value on any failure.
json JsonParse(std::string_view text, JsonLimits limits = {});

}  // namespace nv::base
