// The file manager's main page and its keyword search: the folder listing
// (or the drives, or the parts of a multi-folder root) with sorting, paging
// under "/api", a folders-only mode and a breadcrumb below the user's root.
// FileManagementGet is also the page every administrator-only handler shows
// to a user who is not an administrator.
//
// The page data are built by FileListing and FileSearch, plain functions of
// the caller and the query that block on the disk (handler pool only); the
// route handlers add the session and the answer's form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/json.h"
#include "base/http/fwd.h"
#include "console/controllers/access.h"
#include "filemgr/header/fileInfo.h"
#include "filemgr/oper/file.h"

namespace controllers {

namespace http = nv::base::http;

using oper::PreDirInfo;

// The breadcrumb of `path` below `root`: every cumulative prefix of the path
// (written with a trailing "/") that the root, written with a trailing "/"
// unless it is "/", does not begin with.
std::vector<PreDirInfo> BuildPreDirs(std::string_view path, std::string_view root);

// The folder part of the requested path as the pages send it back: written
// with backslashes and cleaned ("D:/a/b" gives "D:\a", "D:/a" and "D:/" give
// "D:\", "/" gives "\").
std::string PrevPathText(std::string_view path);

// The sort code in force: "1" to "6", anything else "0".
std::string SortCode(std::string_view sort);

// Who asks, as the session and the request tell it.
struct FileCaller {
  std::string user;
  std::string root;
  bool isAdmin = false;
  bool isMobile = false;
  bool flagVersion = false;
};

// What a page handler answers: its data as the JSON reply or rendered into a
// template (kData), a JSON reply in both forms (kReply), or the error page.
// kData keeps the listing's rows apart from the other page data, so that the
// JSON reply writes them straight from the records.
struct FileAnswer {
  enum Kind { kData, kReply, kErrorPage } kind = kData;
  nv::base::json data;  // kData: the page data but "file"; kReply: the whole reply
  std::string text;     // kErrorPage: the message
  std::vector<header::FileInfo> rows;  // kData: the page data's "file" (null when empty)
  // kData of a listing asked for as its written reply: the whole JSON reply
  // (ReplyBody's bytes), its rows written as they were made; `rows` is empty.
  std::string reply;
};

// The whole page data of a kData answer, "file" included (for templates).
nv::base::json PageData(const FileAnswer& a);
// The JSON reply of a kData answer: the bytes JsonReply writes of PageData(a).
std::string ReplyBody(const FileAnswer& a);

// Writes the JSON reply of a listing while its rows are made (ReplyBody's
// bytes, "count" set in `data` as the rows' count): the head with the count
// of the rows that may come, each row as it comes, then the tail. A row that
// drops out after all changes the count, and the head is written again.
class ReplyWriter final : public oper::RowSink {
 public:
  explicit ReplyWriter(nv::base::json& data);
  void Begin(size_t most) override;
  void Take(const header::FileInfo& row) override;
  // The whole reply, once the listing is done.
  std::string Finish();

 private:
  static constexpr size_t kRowSlack = 48;    // bytes a row may have beyond the first one's
  static constexpr size_t kTailRoom = 1024;  // the keys after the rows
  nv::base::json& data_;
  std::string body_;
  size_t head_ = 0;
  size_t most_ = 0;
  size_t taken_ = 0;
};

// The listing page's data of `at` (resolved against caller.root by the
// route's step). `api` is the "/api" form; `page` its query "page" (rows =
// page * 20, cumulative; absent or not a number: all). `written`: the
// answer's data come as its written JSON reply (`reply`).
FileAnswer FileListing(const FileCaller& caller, bool api, const nv::platform::RootPath& at, std::string_view page,
                       std::string_view sort, std::string_view catalog, bool written = false);

// The search page's data for the keyword below `at`.
FileAnswer FileSearch(const FileCaller& caller, bool api, const nv::platform::RootPath& at, std::string_view keyword);

// The steps of the two pages: the path in the query "path", the root when
// it is empty.
inline constexpr FileStep kFileListing{
    .switchOffNote = "get file list failed, user file switch or globel file switch is off",
    .outsideNote = "get file list failed, path permissions error({}, {})",
    .emptyIsRoot = true,
    .outsidePage = true,
    .rootNilNote = "get file list error, rootDir is nil",
    .rootNil = "get file list error, rootDir is nil"};
inline constexpr FileStep kFileSearch{
    .switchOffNote = "find error, file switch is off",
    .outsideNote = "find failed, path permissions error({}, {})",
    .emptyIsRoot = true,
    .rootNilNote = "find error, rootDir is nil",
    .rootNil = "rootDir is nil"};

// GET "file-management/*t".
void FileManagementGet(http::Request& req, http::Response& res, const FileCall& call);
// The same page as the non-administrator fallback of every administrator
// page: the listing's step, then the listing.
void FileManagementPage(http::Request& req, http::Response& res);
// GET "find-files/*t".
void ShowFindFilesManagement(http::Request& req, http::Response& res, const FileCall& call);

}  // namespace controllers
