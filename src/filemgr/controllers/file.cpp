/*
 * Answers folder listings and file searches, as JSON for the "/api" route and as an HTML page
 * otherwise. A handler collects the caller's data, FileListing or FileSearch turns it into a
 * FileAnswer, and Answer sends that by its kind. An API listing is written as text while its rows
 * arrive, through a ReplyWriter given to oper::FilesGet; pages and searches keep their rows and
 * join them to the page data afterwards. Both JSON ways share AppendReplyPart, so their keys come
 * out in the same order.
 */
#include "filemgr/controllers/file.h"

#include <algorithm>
#include <charconv>

#include "base/http/request.h"
#include "base/core/text.h"
#include "console/controllers/reply.h"
#include "console/controllers/session.h"
#include "filemgr/oper/filePermission.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"
#include "filemgr/oper/file.h"
#include "platform/root.h"

namespace controllers {
namespace {

using nv::base::json;

constexpr int64_t kRowsPerPage = 20;  // rows added by every further page of the "/api" listing

// BuildPreDirs splits at "/" only, so paths pass through here before they reach it.
std::string Slashed(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// The path with every trailing "/" removed, "/" itself kept.
std::string TrimPathText(std::string_view path) {
  if (path == "/") return "/";
  return std::string(nv::base::TrimTrailingSlashes(path));
}

// No rows give null, not [], matching what ReplyWriter::Finish writes for an empty listing.
json RowsOrNull(const std::vector<header::FileInfo>& rows) {
  if (rows.empty()) return nullptr;
  return json(rows);
}

// Where this key sorts among the others decides which keys AppendReplyPart puts before the rows
// and which after them.
constexpr std::string_view kRowsKey = "file";

json StepsOrNull(const std::vector<PreDirInfo>& steps) {
  if (steps.empty()) return nullptr;
  return json(steps);
}

// Joins the cleaned parts with backslashes. Leading ".." parts are asked to be kept only when the
// path has no leading separator; with no parts left the result is "\" for a rooted path and "."
// for others.
std::string WinClean(std::string_view p) {
  const bool rooted = !p.empty() && (p[0] == '/' || p[0] == '\\');
  const std::vector<std::string_view> parts =
      nv::base::CleanPathParts(p, {.backslash = true, .keep_top_dotdot = !rooted});
  std::string out = rooted ? "\\" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

// Lists the folders on the way to `path` that lie below `root`, each with its prefix up to and
// including a "/". For path "C:/data/sub" and root "C:/data", the prefixes "C:/" and "C:/data/"
// are skipped and only {"C:/data/sub/", "sub"} is kept.
std::vector<PreDirInfo> BuildPreDirs(std::string_view path, std::string_view root) {
  const std::string r = root == "/" ? std::string(root) : std::string(root) + "/";
  std::vector<PreDirInfo> out;
  std::string prefix;
  auto test = [&](std::string_view name) {
    // Both texts end in "/", so whole names are compared: "C:/dat/" is not taken for a start of
    // "C:/data/".
    if (!r.starts_with(prefix)) out.push_back({prefix, std::string(name)});
  };
  size_t at = 0;
  bool first = true;
  // The last part has no slash after it: `slash` becomes the size and `at` moves one past it,
  // which ends the loop.
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    // A leading "/" makes the first part empty: the prefix starts as "/" without a step, and
    // "/a/b" goes on to "/a/" and "/a/b/".
    if (first) {
      prefix = '/';
      if (!part.empty()) {
        prefix = std::string(part) + "/";
        test(part);
      }
      first = false;
    } else if (!part.empty()) {
      prefix += std::string(part) + "/";
      test(part);
    }
    at = slash + 1;
  }
  return out;
}

// Sets the drive aside, cuts after the last separator and cleans the rest: "C:/data/sub" becomes
// "C:" and "/data/", then "C:\data". "C:/" gives "C:\", and a path that ends in a separator gives
// that folder itself.
std::string PrevPathText(std::string_view path) {
  std::string volume;
  if (path.size() >= 2 && path[1] == ':') {
    volume = std::string(path.substr(0, 2));
    path.remove_prefix(2);
  }
  size_t last = path.find_last_of("/\\");
  std::string_view dir = last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1);
  return volume + WinClean(dir);
}

// Anything but a single digit from 1 to 6 becomes "0", so the result has exactly one character and
// FileListing may read code[0] unchecked.
std::string SortCode(std::string_view sort) {
  if (sort.size() == 1 && sort[0] >= '1' && sort[0] <= '6') return std::string(sort);
  return "0";
}

namespace {

// The reply's head or tail around the rows: the page data's keys in byte
// order (a reply is a map; the records inside stay as they are), "file"
// among them. The head is "{" and the keys before "file" up to its ":", the
// tail the keys after it and the "}".
void AppendReplyPart(std::string& body, const json& data, bool head) {
  // Holds pointers into `data`, which must stay unchanged until the part is written. The rows' key
  // gets a null pointer, which marks its place after the sort.
  std::vector<std::pair<std::string_view, const json*>> items;
  for (auto it = data.begin(); it != data.end(); ++it)
    if (it.key() != kRowsKey) items.emplace_back(it.key(), &it.value());
  items.emplace_back(kRowsKey, nullptr);
  std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const size_t rowsAt = static_cast<size_t>(
      std::find_if(items.begin(), items.end(), [](const auto& x) { return x.second == nullptr; }) - items.begin());
  const auto item = [&](size_t i) {
    // The tail starts at an index above 0, so its first key brings the comma that separates it
    // from the rows.
    if (i) body += ',';
    nv::base::JsonAppendString(body, items[i].first);
    body += ':';
    if (items[i].second) body += nv::base::JsonDump(*items[i].second);
  };
  if (head) {
    body += '{';
    for (size_t i = 0; i <= rowsAt; ++i) item(i);
  } else {
    for (size_t i = rowsAt + 1; i < items.size(); ++i) item(i);
    body += '}';
  }
}

}  // namespace

ReplyWriter::ReplyWriter(json& data) : data_(data) {}

// Must run before the first Take. The head is written before the number of rows is known, so it
// carries the upper bound `most` as count; head_ remembers where the head ends so that Finish can
// replace it.
void ReplyWriter::Begin(size_t most) {
  most_ = most;
  data_["count"] = most;
  AppendReplyPart(body_, data_, true);
  head_ = body_.size();
}

void ReplyWriter::Take(const header::FileInfo& row) {
  // The bracket comes with the first row, so without rows none is open and Finish can write null.
  body_ += taken_ == 0 ? '[' : ',';
  header::AppendJson(body_, row);
  if (++taken_ == 1 && most_ > 1) {
    // Rows of one folder differ mostly in their names: room for all of them
    // at the first row's size and some, its pages made ready at once.
    const size_t room = body_.size() + (most_ - 1) * (body_.size() - head_ + kRowSlack) + kTailRoom;
    // With a head of 400 bytes, 700 after the first row and most 1000, this is 700 + 999 * (300 +
    // kRowSlack) + kTailRoom. It is an estimate only: the string still grows if later rows are
    // longer. Reserving may move the buffer, so data() is taken afterwards.
    body_.reserve(room);
    oper::ReadyLargeBuffer(body_.data(), body_.capacity());
  }
}

std::string ReplyWriter::Finish() {
  data_["count"] = taken_;
  // Fewer rows came than announced. The new head may differ in length, as 1000 and 998 do, so
  // replace() swaps the old head_ bytes and shifts the rows.
  if (taken_ != most_) {
    std::string head;
    AppendReplyPart(head, data_, true);
    body_.replace(0, head_, head);
  }
  body_ += taken_ == 0 ? "null" : "]";
  AppendReplyPart(body_, data_, false);
  // The buffer is moved out, so the writer is finished after this call.
  return std::move(body_);
}

// With `written` the answer carries the finished reply text and no rows; without it the rows come
// back and the text stays empty.
FileAnswer FileListing(const FileCaller& caller, bool api, const nv::platform::RootPath& at,
                       std::string_view page, std::string_view sort, std::string_view catalog, bool written) {
  const std::string& user = caller.user;
  const std::string& root = caller.root;
  const std::string path = Slashed(at.text());
  nvlog::Debug("query filePath:{},  rootDir:{}", path, root);
  const nv::platform::Root rootSet(root);

  // Stays -1 for a page view, or when the page number is missing or malformed.
  int64_t count = -1;
  if (api && !page.empty()) {
    int64_t n = 0;
    // from_chars takes no leading "+", so it is stepped over: "3" gives 60 rows and "+2" gives 40.
    // "2x" is refused because parsing must reach the end of the text.
    auto [end, ec] = std::from_chars(page.data() + (page[0] == '+' ? 1 : 0), page.data() + page.size(), n);
    if (ec == std::errc() && end == page.data() + page.size()) count = n * kRowsPerPage;
  }
  const std::string code = SortCode(sort);
  const bool multi = at.kind() == nv::platform::RootPath::Kind::kVirtualTop;
  std::vector<PreDirInfo> steps;
  if (!multi) steps = BuildPreDirs(path, root);
  const bool top = at.kind() == nv::platform::RootPath::Kind::kDriveList;

  // The page data but the rows' count come first: a written reply needs them
  // before its first row.
  json data;
  data["isLogin"] = true;
  data["flagVersion"] = caller.flagVersion;
  data["loginUsername"] = user;
  data["isReadOnly"] = oper::IsUserReadOnly(user);
  // A placeholder, replaced by the writer or by the number of rows below.
  data["count"] = size_t{0};
  data["notTopDir"] = !top && !multi;
  data["prepath"] = StepsOrNull(steps);
  data["prevPath"] = PrevPathText(path);
  data["path"] = TrimPathText(path);
  data["fileMangementFlag"] = true;
  data["isMobile"] = caller.isMobile;
  data["isAdmin"] = caller.isAdmin;
  data["sort"] = code;
  // The first flags name the sorted column, the second tell whether the lower of its two codes is
  // used: "4" sets sortSizeFlag1 but not sortSizeFlag2, and "0" sets none.
  const char c = code[0];
  data["sortNameFlag1"] = c == '1' || c == '2';
  data["sortSizeFlag1"] = c == '3' || c == '4';
  data["sortTimeFlag1"] = c == '5' || c == '6';
  data["sortNameFlag2"] = c == '1';
  data["sortSizeFlag2"] = c == '3';
  data["sortTimeFlag2"] = c == '5';
  data["errCode"] = 0;
  data["errMsg"] = "success";

  // The head is rendered before the rows and the tail after them, both from the page data, so all
  // other keys must be set by now.
  ReplyWriter writer(data);
  oper::FileList list = oper::FilesGet(at, rootSet, count, code, catalog, written ? &writer : nullptr);
  if (list.code != 0) {
    userLog::SendUserLog(2, user, "get files error:" + list.message);
    if (api) return {FileAnswer::kReply, Reply(1003, "get files error:" + list.message), {}};
    return {FileAnswer::kErrorPage, {}, list.message};
  }
  if (written) {
    // Finish still needs the page data for the tail, so it runs before `data` is moved into the
    // answer.
    std::string reply = writer.Finish();
    return {FileAnswer::kData, std::move(data), {}, {}, std::move(reply)};
  }
  data["count"] = list.rows.size();
  return {FileAnswer::kData, std::move(data), {}, std::move(list.rows)};
}

FileAnswer FileSearch(const FileCaller& caller, bool api, const nv::platform::RootPath& at,
                      std::string_view keyword) {
  const std::string& user = caller.user;
  const std::string& root = caller.root;
  const std::string path = Slashed(at.text());
  nvlog::Debug("query filePath:{}", path);
  oper::FileList hits{0, "success", {}};
  // An empty keyword searches nothing and counts as complete.
  if (!keyword.empty()) hits = oper::FindFiles(at, keyword);
  // Only -1 is a failure; code 1 still sends its rows, with searchComplete false.
  if (hits.code == -1) {
    nvlog::Error("get files error:{}", hits.message);
    userLog::SendUserLog(2, user, "find error, get files error({}, {})", path, hits.message);
    if (api) return {FileAnswer::kReply, Reply(1, "get files error"), {}};
    return {FileAnswer::kErrorPage, {}, hits.message};
  }
  const std::string trimmed = TrimPathText(path);
  userLog::SendUserLog(2, user, "find (keyword:{}, path:{}) success", keyword, trimmed);
  json data;
  data["isLogin"] = true;
  data["loginUsername"] = user;
  data["isSearch"] = true;
  data["isReadOnly"] = oper::IsUserReadOnly(user);
  data["count"] = hits.rows.size();
  data["notTopDir"] = path != "/";
  data["keyword"] = keyword;
  data["prepath"] = StepsOrNull(BuildPreDirs(path, root));
  data["path"] = trimmed;
  data["searchComplete"] = hits.code != 1;
  data["sort"] = "0";
  data["fileMangementFlag"] = true;
  data["isMobile"] = caller.isMobile;
  data["isAdmin"] = caller.isAdmin;
  return {FileAnswer::kData, std::move(data), {}, std::move(hits.rows)};
}

json PageData(const FileAnswer& a) {
  json data = a.data;
  data[std::string(kRowsKey)] = RowsOrNull(a.rows);
  return data;
}

// A reply already written is returned as it is. Otherwise it is put together here, in a buffer
// sized by the rows: 1000 rows reserve 1024 + 320000 bytes.
std::string ReplyBody(const FileAnswer& a) {
  if (!a.reply.empty()) return a.reply;
  constexpr size_t kRowBytes = 320;  // about what a row takes, to size the buffer once
  std::string body;
  body.reserve(1024 + a.rows.size() * kRowBytes);
  oper::ReadyLargeBuffer(body.data(), body.capacity());
  AppendReplyPart(body, a.data, true);
  header::AppendJsonRowsOrNull(body, a.rows);
  AppendReplyPart(body, a.data, false);
  return body;
}

}  // namespace controllers

namespace controllers {
namespace {

// The folder that holds every row when each row's path is that folder, "/"
// and the row's name (a folder's listing); "" otherwise (a search, the drive
// list). The listing page then leaves the rows' paths out, a third of a
// long listing's bytes.
std::string RowFolder(const std::vector<header::FileInfo>& rows) {
  // A path needs at least one folder character and the "/" besides the name. "C:/data/a.txt" with
  // the name "a.txt" has 13 - 5 - 1 = 7 folder characters, "C:/data".
  if (rows.empty() || rows[0].Path.size() < rows[0].Name.size() + 2) return {};
  const std::string_view folder(rows[0].Path.data(), rows[0].Path.size() - rows[0].Name.size() - 1);
  for (const header::FileInfo& r : rows) {
    const std::string_view path = r.Path;
    // The length is compared first, which keeps the index at folder.size() inside the path. A
    // single row that does not fit makes the whole result empty.
    if (path.size() != folder.size() + 1 + r.Name.size() || !path.starts_with(folder) ||
        path[folder.size()] != '/' || !path.ends_with(r.Name))
      return {};
  }
  return std::string(folder);
}

FileCaller CallerOf(http::Request& req, const Session& s) {
  FileCaller c;
  c.user = s.username;
  c.root = s.root;
  c.isAdmin = IsAdmin(s.username);
  c.isMobile = IsMobile(req.Header("User-Agent"));
  c.flagVersion = header::gFlagVersion.load();
  return c;
}

// `a` is not const because a written reply is moved out of it; `page` matters only for HTML
// answers.
void Answer(http::Request& req, http::Response& res, bool api, FileAnswer& a, std::string_view page) {
  switch (a.kind) {
    case FileAnswer::kReply:
      return JsonReply(res, a.data);
    case FileAnswer::kErrorPage:
      return ErrorGet(req, res, a.text);
    case FileAnswer::kData:
      // A folder of thousands of files makes a page of megabytes.
      if (api)
        res.Send(200, a.reply.empty() ? ReplyBody(a) : std::move(a.reply), "application/json; charset=utf-8");
      else {
        json data = PageData(a);
        if (std::string folder = RowFolder(a.rows); !folder.empty()) data["rowFolder"] = std::move(folder);
        RenderPage(req, res, page, data);
      }
      // Works on the body set above, so it has to come last; the two error kinds have returned
      // before it.
      return CompressLarge(req, res);
  }
}

}  // namespace

void FileManagementGet(http::Request& req, http::Response& res, const FileCall& call) {
  const bool api = req.Param("t") == "/api";
  FileCaller caller = CallerOf(req, call.session);
  // `api` is also passed as `written`: only the JSON reply can be written row by row, as the page
  // needs the rows for its template data and for RowFolder.
  FileAnswer a = FileListing(caller, api, *call.path, req.Query("page"), req.Query("sort"), req.Query("catalog"), api);
  Answer(req, res, api, a, caller.isMobile ? "fileManagement.html" : "fileList.html");
}

void FileManagementPage(http::Request& req, http::Response& res) {
  if (std::optional<FileCall> call = RunFileStep(kFileListing, req, res)) FileManagementGet(req, res, *call);
}

void ShowFindFilesManagement(http::Request& req, http::Response& res, const FileCall& call) {
  const bool api = req.Param("t") == "/api";
  FileCaller caller = CallerOf(req, call.session);
  // A search has no written form, so its JSON is built from the rows in ReplyBody. Mobile callers
  // get the same page as others here.
  FileAnswer a = FileSearch(caller, api, *call.path, req.Query("keyword"));
  Answer(req, res, api, a, "fileList.html");
}

}  // namespace controllers
