#include "base/core/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace nv::base {
namespace {

// Texts, numbers and flags come out as the JSON writer writes the same
// object: escapes, markup, control bytes, bytes that are not UTF-8, line
// separators, the ends of the number range; and no field at all.
TEST(JsonFieldsTest, WritesWhatTheJsonWriterWrites) {
  const std::string texts[] = {"",       "plain ascii",     "quote\" back\\slash", "<b>&amp;</b>", "tab\tnl\ncr\r\x01\x1f",
                               "a\xff" "b", "\xe4\xb8\xad\xe6\x96\x87", "\xe2\x80\xa8\xe2\x80\xa9", "\xe4\xb8", "\x7f~"};
  const int64_t numbers[] = {0, -1, 1, 1099511627776, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max()};
  for (const std::string& t : texts) {
    for (int64_t n : numbers) {
      for (bool b : {false, true}) {
        SCOPED_TRACE(t + " " + std::to_string(n));
        std::string out = "prefix,";
        JsonFields f(out);
        f.Text("Name", t).Int("Size", n).Bool("IsDir", b).Text("z", t).Bool("a", !b);
        f.End();
        json want = json::object();
        want["Name"] = t;
        want["Size"] = n;
        want["IsDir"] = b;
        want["z"] = t;
        want["a"] = !b;
        EXPECT_EQ(out, "prefix," + JsonDump(want));
      }
    }
  }
  std::string none;
  JsonFields(none).End();
  EXPECT_EQ(none, JsonDump(json::object()));
}

}  // namespace
}  // namespace nv::base
