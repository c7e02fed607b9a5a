/*
 * Turns a JSON tree into text by walking it recursively and appending to one string. Compact and
 * indented output share that walk and differ only in line breaks and the blank after a colon. Keys
 * and string values pass through one escaping routine, which checks UTF-8 itself.
 */
#include "base/json.h"

#include <cstdint>

namespace nv::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// False for each byte JsonAppendString must handle singly; those from 0x80 on go to the UTF-8
// check.
bool IsPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, so they fall through to 0, as do stray continuation
  // bytes.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;   // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // F0 followed by less than 90 is overlong; F4 followed by more than 8F lies past U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void Write(std::string& out, const json& j, std::string_view prefix, std::string_view indent,
           int depth, bool pretty) {
  // `d` is the level of the line being started: members use depth + 1, the closing bracket returns
  // to depth.
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; ++k) out += indent;
  };
  switch (j.type()) {
    case json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        JsonAppendString(out, it.key());
        out += pretty ? ": " : ":";
        Write(out, it.value(), prefix, indent, depth + 1, pretty);
      }
      if (pretty) newline(depth);
      out += '}';
      return;
    }
    case json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        Write(out, v, prefix, indent, depth + 1, pretty);
      }
      if (pretty) newline(depth);
      out += ']';
      return;
    }
    case json::value_t::string:
      JsonAppendString(out, j.get_ref<const std::string&>());
      return;
    case json::value_t::discarded:
      out += "null";
      return;
    default:
      // Strings never get here, which matters because dump() throws on invalid UTF-8.
      out += j.dump();
      return;
  }
}

}  // namespace

void JsonAppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of printable ASCII that need no escape go in whole.
    size_t plain = i;
    while (plain < s.size() && IsPlainAscii(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) {
            AppendU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      // Only one byte is skipped, so a valid character right after a bad byte survives; a cut-off
      // E2 82 gives two replacements.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in script contexts.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two differ in the last bit of the third byte: for E2 80 A9 the mask gives A8, and
      // 0x2028 | 1 is 0x2029.
      AppendU(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string JsonDump(const json& j) {
  std::string out;
  Write(out, j, "", "", 0, false);
  return out;
}

std::string JsonDumpIndent(const json& j, std::string_view prefix, std::string_view indent) {
  std::string out;
  Write(out, j, prefix, indent, 0, true);
  return out;
}

json JsonParse(std::string_view text) {
  // The final false turns exceptions off: malformed text yields a discarded value, which Write
  // prints as null.
  return json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace nv::base
