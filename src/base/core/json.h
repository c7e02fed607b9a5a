// The one JSON writer of stores and replies. Keys keep their order
// (ordered_json); "<", ">" and "&" are written as \u003c, \u003e and \u0026,
// U+2028 and U+2029 as \u2028 and \u2029; bytes that are not valid UTF-8 are
// written as \ufffd (file names on Linux need not be UTF-8). Never throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/core/status.h"

// The JSON tree type is compiled once, in json.cpp, not in every source
// that uses it (a large share of the build's time).
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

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
// stack of whichever thread touches the tree next; and a value in the tree
// costs 16 to about 64 bytes however short its text ("0," is two), so a text
// of many tiny values would cost twenty times its size. The values (every
// number, string, literal, list and object; keys not counted) are bounded in
// number, and on average by the text's size: a tree never costs more than
// about kJsonValueCost bytes a value beside the bytes of its strings.
inline constexpr size_t kJsonMaxDepth = 64;           // levels of nested lists and objects
inline constexpr size_t kJsonMaxBytes = 64u << 20;    // bytes of text (64 MiB)
inline constexpr size_t kJsonMaxValues = 1u << 20;    // values of one text (1,048,576)
inline constexpr size_t kJsonBytesPerValue = 4;       // bytes of text per value, on average, past the first kJsonFreeValues
inline constexpr size_t kJsonFreeValues = 4096;       // values any text may have, however short
inline constexpr size_t kJsonValueCost = 64;          // bytes a value costs in the tree at most (container slack included)

struct JsonLimits {
  size_t depth = kJsonMaxDepth;
  size_t bytes = kJsonMaxBytes;
  size_t values = kJsonMaxValues;
};

// The most values a text of `text_bytes` may have within `limits`.
size_t JsonValueBound(size_t text_bytes, const JsonLimits& limits);

// Parses text within `limits` in one pass that stops at the first level past
// the depth bound or the first value past the values' bound. Failures:
// {1, "json too large"}, {1, "json too deep"}, {1, "json too many values"},
// {1, "invalid json"}. Never throws; any thread.
Result<json> JsonParseBounded(std::string_view text, JsonLimits limits = {});

// The same with a discarded value on any failure.
json JsonParse(std::string_view text, JsonLimits limits = {});

}  // namespace nv::base
