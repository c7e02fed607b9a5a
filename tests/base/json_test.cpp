#include "base/json.h"

#include <gtest/gtest.h>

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

TEST(JsonTest, IndentWithPrefix) {
  json j = json::object();
  j["a"] = json::object({{"b", 1}, {"c", json::array()}});
  j["d"] = json::object();
  j["e"] = json::array({1, 2});
  EXPECT_EQ(JsonDumpIndent(j, "  ", "  "),
            "{\n    \"a\": {\n      \"b\": 1,\n      \"c\": []\n    },\n    \"d\": {},\n"
            "    \"e\": [\n      1,\n      2\n    ]\n  }");
}

TEST(JsonTest, ParseNeverThrows) {
  EXPECT_TRUE(JsonParse("{").is_discarded());
  EXPECT_EQ(JsonParse(R"({"a":2})")["a"], 2);
}

}  // namespace
}  // namespace nv::base
