/*
 * Answers a request to show one file with a player page, the file's own bytes or a 404 in JSON.
 * TryOpenFile opens the file before it chooses, so a path that cannot be opened gets the 404
 * whatever its extension. ServeOpenFile then works on that same descriptor, with no second lookup
 * of the path.
 */
#include "filemgr/oper/open.h"

#include <cctype>
#include <cerrno>

#include "base/io/file_util.h"
#include "base/http/form.h"
#include "base/http/request.h"
#include "base/core/text.h"
#include "base/core/json.h"
#include "console/controllers/reply.h"
#include "core/header/config.h"
#include "core/nvlog/nvlog.h"
#include "core/utils/utils.h"
#include "filemgr/oper/download.h"

namespace oper {
namespace {

using nv::base::json;

// The status is 404 whatever went wrong; only the errno in "Err" tells the cases apart, for
// example 2 for ENOENT and 21 for EISDIR.
void OpenFailed(http::Response& res, std::string_view path, int err) {
  json reply{{"err", {{"Op", "open"}, {"Path", path}, {"Err", err}}}, {"filePath", path}};
  res.Send(404, nv::base::JsonDump(reply), "application/json; charset=utf-8");
}

}  // namespace

int OpenForReading(const nv::platform::RootPath& path, nv::platform::Fd* fd) {
  return path.OpenRegular(fd, nullptr, true);
}

// An empty shareID selects the console's download route, else the share route. Path and shareID
// are encoded so that a "&" in a file name cannot end its parameter: "a&b.mkv" travels as
// "a%26b.mkv".
std::string PlayerAddress(std::string_view protocol, std::string_view host, std::string_view path,
                          std::string_view shareID) {
  std::string base = std::string(protocol) + "://" + std::string(host);
  if (shareID.empty()) return base + "/download-file?path=" + nv::base::PercentEncodeQuery(path);
  return base + "/share-fileManagement?path=" + nv::base::PercentEncodeQuery(path) + "&action=download&shareID=" + nv::base::PercentEncodeQuery(shareID);
}

void TryOpenFile(http::Request& req, http::Response& res, std::string_view user,
                 const std::optional<nv::platform::RootPath>& at, bool isLogin) {
  const std::string path = at ? at->text() : std::string();
  nvlog::Debug("open file user:{}, login:{}, path:{}", user, isLogin, path);
  nv::platform::Fd fd;
  // The test of `at` comes first because an unset path must not be dereferenced; it counts as
  // ENOENT.
  int err = !at || path.empty() ? ENOENT : OpenForReading(*at, &fd);
  if (err != 0) {
    nvlog::Error("open file({}) err:{}", path, base::OpenErrorText(err));
    return OpenFailed(res, path, err);
  }
  const std::string::size_type slash = path.find_last_of('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::string ext = utils::GetNameExt(name);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of a UTF-8 name can be.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "mkv") {
    // The page gets only an address, so the descriptor opened above closes unread on return.
    json data{{"fileName", name},
              {"urlAddr", PlayerAddress(header::gCurWebProtocol, req.Header("Host"), path, req.Query("shareID"))},
              {"playType", "video/mp4"}};
    return controllers::RenderPage(req, res, "onlinePlay.html", data);
  }
  // Both headers must be in place before ServeOpenFile, which may send the answer itself.
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Content-Security-Policy", "sandbox");
  base::Status st = ServeOpenFile(req, res, fd.get(), name);
  if (!st.ok()) {
    // A folder opens but is no file to serve.
    res.EraseHeader("X-Content-Type-Options");
    res.EraseHeader("Content-Security-Policy");
    nvlog::Error("open file({}) err:{}", path, st.text);
    OpenFailed(res, path, EISDIR);
  }
}

}  // namespace oper
