/*
 * Turns JSON trees into text and text into trees of bounded size. Writing is one recursive walk
 * that sends keys and strings through the escaping routine and leaves the other scalars to
 * nlohmann's dump; the compact and the indented form are the same walk with different arguments.
 * Reading lets nlohmann's SAX parser drive a counting handler, which passes each event on to the
 * tree builder until a bound is exceeded and then answers false, ending the parse. The handler's
 * flags tell the caller's error text apart afterwards.
 */
#include "base/core/json.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/core/text.h"

// The one instantiation behind the header's extern template; without it, sources that use
// non-inlined members of the type would fail to link.
template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace nv::base {
namespace {

void AppendU(std::string& out, unsigned v) {
  out += "\\u";
  AppendHexByte(out, static_cast<unsigned char>(v >> 8));
  AppendHexByte(out, static_cast<unsigned char>(v));
}

// The bytes that go into a string as they are: printable ASCII but for the
// quote, the backslash and "<", ">", "&". One look-up a byte.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  // The range takes in 0x7F, which JSON lets stand unescaped. Control bytes and everything from
  // 0x80 up stay false.
  for (unsigned c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

bool IsPlainAscii(unsigned char c) { return kPlainAscii[c]; }

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte sequences start at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;   // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // F0 with a second byte below 0x90 would be overlong, and F4 with one above 0x8F would pass
    // U+10FFFF, the last code point.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// `depth` is the level of j itself: children go on lines at depth + 1, and the closing bracket
// returns to depth. The recursion goes one call deeper per level and has no bound of its own, so a
// tree built in code must be kept shallow by its builder.
void Write(std::string& out, const json& j, std::string_view prefix, std::string_view indent,
           int depth, bool pretty) {
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; ++k) out += indent;
  };
  switch (j.type()) {
    case json::value_t::object: {
      // Answered before any line break is written, or the indented form would split the two braces
      // over two lines.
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
    // dump() would write a marker here that is not JSON.
    case json::value_t::discarded:
      out += "null";
      return;
    // Numbers, booleans and null hold no text to escape. dump() writes a NaN or an infinity as
    // null.
    default:
      out += j.dump();
      return;
  }
}

}  // namespace

// Each turn consumes a plain run, one ASCII byte, one invalid byte or one whole UTF-8 sequence, so
// i always moves on. `s` must not view into `out`, whose buffer may move as it grows.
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
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in script contexts.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The sequences are E2 80 A8 and E2 80 A9; the last bit picks between them, so A9 gives
      // 0x2029.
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

namespace {

// nlohmann's own tree builder behind a depth count: a start past the bound
// ends the parse there, so a text of a million brackets costs one scan of
// its first levels and never a deep tree.
class BoundedBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<json>;
  // dom_ builds straight into root, which must outlive the builder. The false makes dom_ report
  // syntax errors by its return value instead of throwing.
  BoundedBuilder(json& root, size_t max_depth, size_t max_values)
      : dom_(root, false), max_depth_(max_depth), max_values_(max_values) {}

  // Count runs first in each of these, so a value past the bound never reaches the tree.
  bool null() { return Count() && dom_.null(); }
  bool boolean(bool v) { return Count() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return Count() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Count() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return Count() && dom_.number_float(v, s); }
  bool string(json::string_t& v) { return Count() && dom_.string(v); }
  bool binary(json::binary_t& v) { return Count() && dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool start_object(size_t n) { return Count() && Enter() && dom_.start_object(n); }
  bool start_array(size_t n) { return Count() && Enter() && dom_.start_array(n); }
  // Undoes Enter, so depth_ counts the containers open now: "[[],[]]" reaches 2, not 3.
  bool end_object() { --depth_; return dom_.end_object(); }
  bool end_array() { --depth_; return dom_.end_array(); }
  template <class E>
  bool parse_error(size_t pos, const std::string& token, const E& e) { return dom_.parse_error(pos, token, e); }

  bool too_deep() const { return too_deep_; }
  bool too_many() const { return too_many_; }

 private:
  bool Count() {
    if (++values_ <= max_values_) return true;
    too_many_ = true;
    return false;
  }
  bool Enter() {
    // The bound itself is allowed: with max_depth_ 2, "[[" passes and a third bracket stops.
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }
  Dom dom_;
  size_t max_depth_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  size_t max_values_;
  size_t values_ = 0;
  bool too_many_ = false;
};

}  // namespace

size_t JsonValueBound(size_t text_bytes, const JsonLimits& limits) {
  // With the default limits a 2-byte text may have 4096 values, 1 MiB may have 262,144, and from 4
  // MiB up the cap of 1,048,576 holds. A smaller limits.values wins even over the free values.
  return std::min(limits.values, std::max(kJsonFreeValues, text_bytes / kJsonBytesPerValue));
}

Result<json> JsonParseBounded(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.bytes) return Status::Fail("json too large");
  json root;
  BoundedBuilder builder(root, limits.depth, JsonValueBound(text.size(), limits));
  bool ok = false;
  try {
    // The parser also requires the text to end after the value, so "1 2" fails, as does an empty
    // text.
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const json::exception&) {
    ok = false;  // sizes past what a container holds; nothing else throws here
  }
  // Asked before ok, because a bound that stops the parse leaves ok false too and would be
  // reported as invalid json.
  if (builder.too_deep()) return Status::Fail("json too deep");
  if (builder.too_many()) return Status::Fail("json too many values");
  if (!ok) return Status::Fail("invalid json");
  return root;
}

json JsonParse(std::string_view text, JsonLimits limits) {
  Result<json> r = JsonParseBounded(text, limits);
  // Discarded rather than null, since "null" is a valid text that parses to null.
  if (!r.ok()) return json(json::value_t::discarded);
  return std::move(*r);
}

}  // namespace nv::base
