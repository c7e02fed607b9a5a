/*
 * Builds the action-log page from the "page" query text. The text is used twice: read as a number
 * it selects the entries to fetch, and together with the stored total it shapes the pager. The
 * pager's numbers follow the parsed value, while its highlight and end flags compare the text
 * itself. The pager keys, the rows and the session's name then go to the template as one object.
 */
#include "console/controllers/log.h"

#include <charconv>
#include <ctime>

#include "base/core/text.h"
#include "console/controllers/console.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "core/userLog/log.h"

namespace controllers {

namespace {

// Wrapping arithmetic: a page text near the 64-bit limit must not overflow.
int64_t Add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

std::string LevelName(int64_t level) {
  switch (level) {
    case 0:
      return "DEBUG";
    case 1:
      return "INFO";
    case 2:
      return "WARN";
    case 3:
      return "ERROR";
    default:
      // An unlisted level keeps its number, so 7 shows as "LEVEL(7)".
      return "LEVEL(" + std::to_string(level) + ")";
  }
}

}  // namespace

int64_t LogPageNumber(std::string_view p) {
  std::string_view digits = p;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Catches an empty text and a bare sign, which also makes p[0] below valid to read.
  if (digits.empty()) return 1;
  int64_t v = 0;
  // from_chars takes a minus but no plus, hence the skipped "+". "+7" gives 7 and "-3" stays -3,
  // while "7x" and a number beyond 64 bits give 1.
  auto [ptr, ec] = std::from_chars(p.data() + (p[0] == '+' ? 1 : 0), p.data() + p.size(), v);
  if (ec != std::errc() || ptr != p.data() + p.size()) return 1;
  return v;
}

json LogPager(std::string_view page_text, int64_t total) {
  const std::string P(page_text);
  const int64_t d = LogPageNumber(P);
  // Rounds up, with one page for an empty log: 30 entries make 2 pages, 31 make 3.
  const int64_t E = total <= 0 ? 1 : (total + kLogPageSize - 1) / kLogPageSize;
  const std::string end = std::to_string(E);
  int64_t first = 1;
  bool all_shown = E >= 5;
  // Five labels slide with the page. Of 10 pages, page 4 shows 1 to 5, page 6 shows 4 to 8, and
  // pages 9 and 10 both show 6 to 10; a page past the end shows 1 to 5.
  if (all_shown) {
    if (d < 5 || d > E)
      first = 1;
    else if (d <= E - 2)
      first = d - 2;
    else if (d == E - 1)
      first = d - 3;
    else
      first = d - 4;
  }
  json j = json::object();
  for (int i = 0; i < 5; ++i) {
    std::string label = std::to_string(first + i);
    std::string n = std::to_string(i + 1);
    j["page" + n] = label;
    // Compares text, so "03" moves the pager to page 3 but highlights no label.
    j["fpage" + n] = P == label;
    // With fewer than five pages the labels are still filled in, and this flag tells which of them
    // exist.
    j["fepage" + n] = all_shown || i + 1 <= E;
  }
  std::string prev, next;
  // Tested before the end page, so a single-page log gets next "2"; fnextPage is false there for
  // the text "1".
  if (d == 1) {
    prev = "1";
    next = "2";
  } else if (P == end) {
    prev = std::to_string(Add(d, -1));
    next = P;
  } else {
    prev = std::to_string(Add(d, -1));
    next = std::to_string(Add(d, 1));
  }
  j["prevPage"] = prev;
  j["nextPage"] = next;
  j["fprevPage"] = P != "1";
  j["fnextPage"] = P != end;
  j["fbeginendPage"] = all_shown;
  j["beginPage"] = "1";
  j["endPage"] = end;
  return j;
}

void UserLog(http::Request& req, http::Response& res) {
  const Session s = GetSession(req);
  userLog::SendUserLog(0, s.username, "get log list");
  std::string P = req.Query("page");
  // The default is put into the text, not just the number, so that fpage1 is set and fprevPage is
  // cleared.
  if (P.empty()) P = '1';
  userLog::UserLogPage page = userLog::GetUserLog(LogPageNumber(P), kLogPageSize);
  json data = LogPager(P, page.total);
  json rows = json::array();
  for (const auto& e : page.logs) {
    json row = json::object();
    row["Level"] = LevelName(e.Level);
    row["Time"] = base::LocalTimeText(e.Time, base::kDateTimeFormat);
    row["Username"] = e.Username;
    row["Content"] = e.Content;
    rows.push_back(std::move(row));
  }
  data["isLogin"] = true;
  data["isAdmin"] = true;
  data["loginUsername"] = s.username;
  data["logFlag"] = true;
  data["flagVersion"] = header::gFlagVersion.load();
  data["count"] = page.total;
  data["data"] = std::move(rows);
  data["errCode"] = 0;
  data["errMsg"] = "success";
  RenderPage(req, res, "log.html", data);
}

}  // namespace controllers
