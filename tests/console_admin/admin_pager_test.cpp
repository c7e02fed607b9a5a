// The action-log pager, case by case: the five labels with their shown and
// current marks, the arrows and the first/last links, for the page text as
// sent and the number of stored entries.
#include <gtest/gtest.h>

#include <string>

#include "console/controllers/log.h"

namespace {

struct PagerCase {
  const char* page;
  int64_t total;
  const char* labels;   // "1 2 3 4 5"
  const char* shown;    // per button: 1 shown, 0 hidden
  const char* current;  // per button: 1 marked
  const char* prev;
  const char* next;
  bool fprev, fnext, fbeginend;
  const char* end;
};

std::string Row(const nv::base::json& j, const char* prefix, bool flags) {
  std::string out;
  for (int i = 1; i <= 5; ++i) {
    const auto& v = j[prefix + std::to_string(i)];
    if (flags) {
      out += v.get<bool>() ? "1" : "0";
    } else {
      out += (i > 1 ? " " : "") + v.get<std::string>();
    }
  }
  return out;
}

TEST(AdminPagerTest, LabelsMarksAndArrows) {
  const PagerCase cases[] = {
      // An empty store: one page, button 1 current, no arrows, no first/last links.
      {"1", 0, "1 2 3 4 5", "10000", "10000", "1", "2", false, false, false, "1"},
      {"1", 15, "1 2 3 4 5", "10000", "10000", "1", "2", false, false, false, "1"},
      {"1", 16, "1 2 3 4 5", "11000", "10000", "1", "2", false, true, false, "2"},
      {"2", 16, "1 2 3 4 5", "11000", "01000", "1", "2", true, false, false, "2"},
      // 60 entries: four pages, four buttons, no first/last links.
      {"4", 60, "1 2 3 4 5", "11110", "00010", "3", "4", true, false, false, "4"},
      {"3", 60, "1 2 3 4 5", "11110", "00100", "2", "4", true, true, false, "4"},
      // 100 entries: seven pages.
      {"1", 100, "1 2 3 4 5", "11111", "10000", "1", "2", false, true, true, "7"},
      {"4", 100, "1 2 3 4 5", "11111", "00010", "3", "5", true, true, true, "7"},
      {"5", 100, "3 4 5 6 7", "11111", "00100", "4", "6", true, true, true, "7"},
      {"6", 100, "3 4 5 6 7", "11111", "00010", "5", "7", true, true, true, "7"},
      {"7", 100, "3 4 5 6 7", "11111", "00001", "6", "7", true, false, true, "7"},
      {"9", 100, "1 2 3 4 5", "11111", "00000", "8", "10", true, true, true, "7"},
      // 150 entries: ten pages, the window in the middle.
      {"6", 150, "4 5 6 7 8", "11111", "00100", "5", "7", true, true, true, "10"},
      {"9", 150, "6 7 8 9 10", "11111", "00010", "8", "10", true, true, true, "10"},
      // Page texts that are not plain numbers: the marks compare texts.
      {"abc", 100, "1 2 3 4 5", "11111", "00000", "1", "2", true, true, true, "7"},
      {"0", 100, "1 2 3 4 5", "11111", "00000", "-1", "1", true, true, true, "7"},
      {"03", 100, "1 2 3 4 5", "11111", "00000", "2", "4", true, true, true, "7"},
      {"07", 100, "3 4 5 6 7", "11111", "00000", "6", "8", true, true, true, "7"},
  };
  for (const PagerCase& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " of " + std::to_string(c.total));
    nv::base::json j = controllers::LogPager(c.page, c.total);
    EXPECT_EQ(Row(j, "page", false), c.labels);
    EXPECT_EQ(Row(j, "fepage", true), c.shown);
    EXPECT_EQ(Row(j, "fpage", true), c.current);
    EXPECT_EQ(j["prevPage"], c.prev);
    EXPECT_EQ(j["nextPage"], c.next);
    EXPECT_EQ(j["fprevPage"], c.fprev);
    EXPECT_EQ(j["fnextPage"], c.fnext);
    EXPECT_EQ(j["fbeginendPage"], c.fbeginend);
    EXPECT_EQ(j["beginPage"], "1");
    EXPECT_EQ(j["endPage"], c.end);
  }
}

TEST(AdminPagerTest, PageNumbers) {
  struct Case {
    const char* text;
    int64_t want;
  };
  for (const Case& c : {Case{"1", 1}, Case{"03", 3}, Case{"abc", 1}, Case{"", 1}, Case{"0", 0}, Case{"-2", -2},
                        Case{"9223372036854775807", INT64_MAX}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(controllers::LogPageNumber(c.text), c.want);
  }
  // A page far past the end still gives a pager, with arrows around it.
  nv::base::json j = controllers::LogPager("9223372036854775807", 100);
  EXPECT_EQ(j["page1"], "1");
  EXPECT_EQ(j["prevPage"], "9223372036854775806");
  EXPECT_EQ(j["fnextPage"], true);
}

}  // namespace
