/*
 * Pins the exact text the JSON writer produces and the limits the bounded parser enforces. The
 * writer tests compare whole strings, so a change in escaping, key order or indentation shows at
 * once. The parser tests build their input with Nested, Zeros and Listing, sized around the
 * library's own constants, and tell the refusals apart by status text. The last test joins both
 * sides: a tree parsed at the depth bound must copy, compare and be written back as the same text.
 */
#include "base/core/json.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace nv::base {
namespace {

TEST(JsonTest, EscapesMarkupAndKeepsOrder) {
  json j = json::object();
  j["z"] = "<b>&</b>";
  j["a"] = 1;
  j["m"] = json::array({true, nullptr, "x\ny\"\\"});
  EXPECT_EQ(JsonDump(j), R"({"z":"\u003cb\u003e\u0026\u003c/b\u003e","a":1,"m":[true,null,"x\ny\"\\"]})");
}

TEST(JsonTest, ReplacesInvalidUtf8) {
  struct Case { std::string in; std::string want; };
  // The literal is split after \xff because the b would otherwise be read as a further hex digit.
  // Replacement goes byte by byte: a three-byte sequence cut to two gives two marks, and an
  // encoded surrogate gives three. U+2028 is valid UTF-8 and is still escaped.
  for (const Case& c : {Case{"ok", "\"ok\""}, Case{"a\xff" "b", "\"a\\ufffdb\""},
                        Case{"\xe4\xb8\xad", "\"\xe4\xb8\xad\""}, Case{"\xe4\xb8", "\"\\ufffd\\ufffd\""},
                        Case{"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, Case{"\x01", "\"\\u0001\""},
                        Case{"\xe2\x80\xa8", "\"\\u2028\""}}) {
    SCOPED_TRACE(c.in);
    std::string out;
    JsonAppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Every single byte, inside plain text: what goes in as it is, what is
// escaped and how, byte by byte.
TEST(JsonTest, EachByteAloneIsWrittenOrEscaped) {
  for (unsigned b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char c = static_cast<char>(b);
    std::string want;
    switch (c) {
      case '"': want = "\\\""; break;
      case '\\': want = "\\\\"; break;
      case '\n': want = "\\n"; break;
      case '\r': want = "\\r"; break;
      case '\t': want = "\\t"; break;
      case '<': want = "\\u003c"; break;
      case '>': want = "\\u003e"; break;
      case '&': want = "\\u0026"; break;
      default:
        if (b < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", b);
          want = hex;
        } else if (b < 0x80) {
          want = std::string(1, c);
        } else {
          want = "\\ufffd";  // a lone byte of a longer sequence, or none at all
        }
    }
    std::string out;
    // The neighbours show that a lead byte such as 0xe4 does not swallow the plain text after it.
    JsonAppendString(out, std::string("ab") + c + "cd");
    EXPECT_EQ(out, "\"ab" + want + "cd\"");
  }
}

TEST(JsonTest, IndentWithPrefix) {
  json j = json::object();
  j["a"] = json::object({{"b", 1}, {"c", json::array()}});
  j["d"] = json::object();
  j["e"] = json::array({1, 2});
  // The prefix goes before every line but the first: "a" stands at 2 + 2 spaces, "b" at 2 + 4, the
  // last brace at 2. Empty containers stay on one line.
  EXPECT_EQ(JsonDumpIndent(j, "  ", "  "),
            "{\n    \"a\": {\n      \"b\": 1,\n      \"c\": []\n    },\n    \"d\": {},\n"
            "    \"e\": [\n      1,\n      2\n    ]\n  }");
}

TEST(JsonTest, ParseNeverThrows) {
  EXPECT_TRUE(JsonParse("{").is_discarded());
  EXPECT_EQ(JsonParse(R"({"a":2})")["a"], 2);
}

std::string Nested(size_t levels, const char* open, const char* close, const char* inner = "") {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonTest, BoundedParseRefusesDeepAndLargeTexts) {
  struct Case {
    std::string name;
    std::string text;
    JsonLimits limits;
    std::string want;  // "" for success
  };
  // Each mixed pair opens two levels, hence half the bound. The unclosed text must fail for its
  // depth, not its syntax. ["0123"] is exactly 8 bytes and one more digit makes 9.
  const std::vector<Case> cases = {
      {"lists at the bound", Nested(kJsonMaxDepth, "[", "]"), {}, ""},
      {"lists past the bound", Nested(kJsonMaxDepth + 1, "[", "]"), {}, "json too deep"},
      {"objects past the bound", Nested(kJsonMaxDepth + 1, R"({"a":)", "}", "1"), {}, "json too deep"},
      {"mixed at the bound", Nested(kJsonMaxDepth / 2, R"({"a":[)", "]}", "2"), {}, ""},
      {"1e5 levels", Nested(100000, "[", "]"), {}, "json too deep"},
      {"1e6 levels, never closed", std::string(1000000, '['), {}, "json too deep"},
      {"a small bound", R"({"a":{"b":1}})", {1, kJsonMaxBytes}, "json too deep"},
      {"a text at the size bound", R"(["0123"])", {kJsonMaxDepth, 8}, ""},
      {"a text past the size bound", R"(["01234"])", {kJsonMaxDepth, 8}, "json too large"},
      {"cut short", R"({"a":[1,2)", {}, "invalid json"},
      {"trailing bytes", R"({"a":1} x)", {}, "invalid json"},
      {"empty", "", {}, "invalid json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> r = JsonParseBounded(c.text, c.limits);
    EXPECT_EQ(r.status().text, c.want);
    // The variant without a status has to refuse exactly the same texts.
    EXPECT_EQ(JsonParse(c.text, c.limits).is_discarded(), !c.want.empty());
  }
}

// "[0,0,...]" with `n` zeros: the tiniest values a text can have.
std::string Zeros(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// A listing as peers send it: about ten bytes of text a value.
std::string Listing(size_t entries) {
  std::string s = "[";
  for (size_t i = 0; i < entries; ++i) {
    s += i ? "," : "";
    s += R"({"name":"file-)" + std::to_string(i) + R"(.txt","size":1234,"modTime":1700000000,"isDir":false})";
  }
  return s + "]";
}

// Values are counted (keys not), in all and on average by the text's size,
// so a text of tiny values never builds a tree many times its size.
TEST(JsonTest, BoundedParseCountsValues) {
  struct Case {
    std::string name;
    std::string text;
    JsonLimits limits;
    std::string want;  // "" for success
  };
  // The container counts as well: Zeros(9) holds 10 values and Zeros(10) holds 11. The object with
  // three keys holds 4. A listing entry is 5 values, but its longer text earns it a higher bound.
  const std::vector<Case> cases = {
      {"at a count bound", Zeros(9), {kJsonMaxDepth, kJsonMaxBytes, 10}, ""},
      {"past a count bound", Zeros(10), {kJsonMaxDepth, kJsonMaxBytes, 10}, "json too many values"},
      {"containers count", Nested(11, "[", "]"), {kJsonMaxDepth, kJsonMaxBytes, 10}, "json too many values"},
      {"keys do not count", R"({"a":1,"b":2,"c":3})", {kJsonMaxDepth, kJsonMaxBytes, 4}, ""},
      {"a short text's free values", Zeros(kJsonFreeValues - 1), {}, ""},
      {"tiny values past the free ones", Zeros(4 * kJsonFreeValues), {}, "json too many values"},
      {"a large listing", Listing(20000), {}, ""},
      {"60 MB of tiny values", Zeros(30'000'000), {}, "json too many values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> r = JsonParseBounded(c.text, c.limits);
    EXPECT_EQ(r.status().text, c.want);
  }
  // The bound grows with the text's size between a floor and a cap; the three checks hit the cap,
  // the floor and the proportional part.
  EXPECT_EQ(JsonValueBound(60'000'000, {}), kJsonMaxValues);
  EXPECT_EQ(JsonValueBound(100, {}), kJsonFreeValues);
  EXPECT_EQ(JsonValueBound(1'000'000, {}), 1'000'000 / kJsonBytesPerValue);
}

TEST(JsonTest, TreeAtTheDepthBoundCopiesWritesAndDestroys) {
  const std::string text = Nested(kJsonMaxDepth / 2, R"({"k":[)", "]}", R"("leaf")");
  Result<json> r = JsonParseBounded(text);
  ASSERT_TRUE(r.ok()) << r.status().text;
  json copy = *r;  // a tree within the bound is safe to copy and compare
  EXPECT_EQ(copy, *r);
  EXPECT_EQ(JsonDump(copy), text);
  const json* at = &copy;
  size_t depth = 0;
  // Walks from the root to the leaf, counting containers. The lookups are on a const tree and
  // insert nothing, so "k" must exist in each object, as Nested provides.
  while (at->is_object() || at->is_array()) {
    at = at->is_object() ? &(*at)["k"] : &(*at)[0];
    ++depth;
  }
  EXPECT_EQ(depth, kJsonMaxDepth);
  EXPECT_EQ(*at, "leaf");
}

}  // namespace
}  // namespace nv::base
