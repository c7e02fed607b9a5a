// The file routes' step: who calls with which root, the file switch, the one
// decode and resolve of the path, and each refusal in the route's words.
#include <mutex>

#include "base/core/json.h"
#include "base/core/text.h"
#include "base/http/request.h"
#include "console/controllers/access.h"
#include "console/controllers/console.h"
#include "console/controllers/session.h"
#include "core/header/config.h"
#include "filemgr/controllers/download.h"
#include "filemgr/controllers/file.h"
#include "filemgr/controllers/fileChange.h"
#include "filemgr/controllers/fileRoute.h"
#include "filemgr/controllers/fileUpload.h"
#include "filemgr/controllers/open.h"
#include "fixture.h"

namespace {

namespace http = nv::base::http;
using controllers::FileCall;
using controllers::FileStep;

// Runs FileRouteStep on hand-made requests, without a server. The accounts differ in just what the
// step decides on: alice may write, rob is read-only, carl has the file switch off and nobody has
// no root folder.
class FileRouteTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    controllers::InitSessionStore();
    MakeFile("share/a.txt", "a");
    // The name really contains the three characters "%2f". Decoding the path twice would turn it
    // into a separator and miss this file.
    MakeFile("share/a%2fb", "literal");
    // "sharex" begins with "share", so a root check that compared only leading text would let this
    // sibling folder through.
    MakeFile("sharex/s.txt", "sibling");
    // The base SetUp takes this same lock, so it is taken here only after that call has returned.
    std::lock_guard lock(header::gConfigLock);
    auto add = [](const char* name, const char* root, bool fileSwitch, bool readOnly) {
      header::UserInfo u;
      u.Username = name;
      u.LocalFileDir = root;
      u.LocalFileSwitch = fileSwitch;
      u.LocalFileReadOnly = readOnly;
      header::TotalData.UserInfo.push_back(u);
    };
    add("alice", "D:/share", true, false);
    add("rob", "D:/share", true, true);
    add("carl", "D:/share", false, false);
    add("nobody", "", true, false);
  }
  void TearDown() override {
    // The hooks outlive a test, and those set below capture loop variables by reference, so they
    // are cleared before another test can call them.
    controllers::SetShareVisitorHooks({});
    DriveFixture::TearDown();
  }

  // The session cookie of `user`, as a login would set it.
  static std::string CookieOf(const std::string& user) {
    // SetSession puts the cookie in a response. Only the part before the first ";" is kept, as a
    // browser sends back the name and value without the attributes.
    http::Request req("POST", "/login", 11, {}, {}, {}, false);
    http::Response res;
    controllers::SetSession(req, res, user);
    std::string cookie(res.Header("Set-Cookie"));
    return cookie.substr(0, cookie.find(';'));
  }

  // An empty call means the step refused the request; the reason is then in the response, as
  // errCode and errMsg when the reply is JSON.
  struct Answer {
    std::optional<FileCall> call;
    int status = 0;
    nv::base::json reply;  // discarded when not JSON
  };
  // The step of `step` for a request of `user` ("" none) with `path` in the
  // query or the form, as the step reads it; `query` adds to the target.
  static Answer Run(const FileStep& step, const std::string& user, const std::string& path, bool api = true,
                    const std::string& query = "") {
    http::Fields f;
    if (!user.empty()) f.Add("Cookie", CookieOf(user));
    const bool form = step.from == FileStep::kForm;
    std::string target = "/x?" + query;
    // This encoding is undone when the query is parsed, so the step receives the path exactly as
    // the test wrote it. Any percent sign in a test's path is therefore left for the step's own
    // decode.
    if (!form) target += "&path=" + nv::base::PercentEncodeQuery(path);
    std::string body = form ? "path=" + nv::base::PercentEncodeQuery(path) : "";
    if (form) {
      f.Add("Content-Type", "application/x-www-form-urlencoded");
      f.Add("Content-Length", std::to_string(body.size()));
    }
    http::Request req(form ? "POST" : "GET", target, 11, std::move(f), {}, {}, false);
    if (form) req.SetHeldBody(body, true);
    // Stands for the parameter the router would fill in. With "/api" the refusals come as JSON,
    // which the checks on errCode need.
    if (api) req.params().emplace_back("t", "/api");
    http::Response res;
    Answer a;
    a.call = controllers::FileRouteStep(step, req, res);
    a.status = res.status();
    a.reply = nv::base::JsonParse(res.body());
    return a;
  }
};

TEST_F(FileRouteTest, ResolvesOnceOrRefusesInTheRoutesWords) {
  struct Case {
    const char* user;
    const FileStep* step;
    std::string path;
    const char* win;  // the path handed over, or nullptr
    int code;         // else the refusal
    const char* text;
  };
  // The cases keep a pointer into this string, so it has to outlive them.
  const std::string outside = "访问权限不足(D:/share)";
  // The "x%252fy" case tells one decode from two. Decoded once, "x%2fy" is a single folder name,
  // so the two ".." climb out of D:/share and the path ends in D:/sharex, which is refused.
  // Decoded twice it would be two folders, the path would end in D:/share/sharex, and it would
  // wrongly be admitted.
  const std::vector<Case> cases = {
      {"alice", &controllers::kDownloadFile, "D:/share/a.txt", "D:/share/a.txt", 0, ""},
      // Decoded once: "%252f" is the literal "%2f" of a name, never a separator.
      {"alice", &controllers::kDownloadFile, "D:%2Fshare%2Fa%252fb", "D:/share/a%2fb", 0, ""},
      {"alice", &controllers::kDownloadFile, "D:%2Fshare%2Fx%252fy%2F..%2F..%2Fsharex%2Fs.txt", nullptr, 1002, outside.c_str()},
      {"alice", &controllers::kDownloadFile, "D:/share/../sharex/s.txt", nullptr, 1002, outside.c_str()},
      {"alice", &controllers::kDownloadFile, "D:/sharex/s.txt", nullptr, 1002, outside.c_str()},
      {"alice", &controllers::kDownloadFile, "D:/share/a.txt%2f%00", nullptr, 1002, outside.c_str()},
      {"alice", &controllers::kDownloadFile, "D:%2Fshare%2Fa%2", nullptr, 1002, outside.c_str()},
      {"alice", &controllers::kSaveText, "D:%2Fshare%2Fa.txt", "D:/share/a.txt", 0, ""},
      {"carl", &controllers::kDownloadFile, "D:/share/a.txt", nullptr, 1001, "未开启文件管理服务"},
      {"carl", &controllers::kFolderExist, "D:/share", nullptr, 1001, "未开启文件服务"},
      {"nobody", &controllers::kDownloadFile, "", nullptr, 1002, "访问权限不足()"},
      {"nobody", &controllers::kFileListing, "", nullptr, 1, "get file list error, rootDir is nil"},
      {"nobody", &controllers::kFileSearch, "", nullptr, 1, "rootDir is nil"},
      {"alice", &controllers::kFileListing, "", "D:/share", 0, ""},
      {"alice", &controllers::kFileListing, "D:\\share\\..\\sharex", nullptr, 1002, outside.c_str()},
      // Writes: a read-only account is refused before the switch and the path.
      {"rob", &controllers::kCreateFolder, "D:/share/new", nullptr, 1005, "权限为只读"},
      {"rob", &controllers::kCreateFolder, "D:/sharex/new", nullptr, 1005, "权限为只读"},
      {"alice", &controllers::kCreateFolder, "D:/share/new", "D:/share/new", 0, ""},
      {"alice", &controllers::kCreateFolder, "D:/sharex/new", nullptr, 1002, outside.c_str()},
      {"", &controllers::kCreateFolder, "D:/share/new", nullptr, 1, "创建失败，没有登陆"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.path);
    Answer a = Run(*c.step, c.user, c.path);
    // An admitted case must hand over the resolved path, the user and the root; the refusal checks
    // below do not apply to it.
    if (c.win != nullptr) {
      ASSERT_TRUE(a.call.has_value()) << a.reply.dump();
      ASSERT_TRUE(a.call->path.has_value());
      EXPECT_EQ(a.call->path->win(), c.win);
      EXPECT_EQ(a.call->session.username, c.user);
      EXPECT_EQ(a.call->root, "D:/share");
      continue;
    }
    EXPECT_FALSE(a.call.has_value());
    EXPECT_EQ(a.reply["errCode"], c.code) << a.reply.dump();
    EXPECT_EQ(a.reply["errMsg"], c.text);
  }
  // Without "/api" the listing's refusals are the error page.
  EXPECT_FALSE(Run(controllers::kFileListing, "alice", "D:/sharex", false).call.has_value());
}

TEST_F(FileRouteTest, AnEditingVisitorWritesOnlyWhereTheLinkAndItsOwnerMay) {
  // An empty root stands for a link whose folder is not inside its owner's root. The refusal then
  // names the link's own path, D:/old.
  struct Link {
    const char* name;
    int edit;
    bool ownerMayWrite;
    std::optional<std::string> root;
    int code;  // 0: admitted with `root`
    const char* text;
  };
  const std::vector<Link> links = {
      {"editing", 1, true, "D:/share", 0, ""},
      {"read-only link", 0, true, "D:/share", 1, "权限不足，权限为只读"},
      {"read-only owner", 3, false, "D:/share", 1, "权限不足，权限为只读"},
      {"outside its owner's root", 1, true, std::nullopt, 1002, "访问权限不足(D:/old)"},
  };
  for (const Link& l : links) {
    SCOPED_TRACE(l.name);
    controllers::ShareVisitorHooks hooks;
    // Every id counts as found, so a refusal can only come from the link's edit value, its owner's
    // right to write or the root. The lambda refers to the current link and is replaced on the
    // next round.
    hooks.check = [&](http::Request&, const std::string&) {
      controllers::ShareLinkCheck c;
      c.found = true;
      c.edit = l.edit;
      c.path = "D:/old";
      c.root = l.root;
      c.ownerMayWrite = l.ownerMayWrite;
      return c;
    };
    controllers::SetShareVisitorHooks(hooks);
    // No user means no cookie is sent; the id in the query is what makes this request a share
    // visitor's.
    Answer a = Run(controllers::kCreateFolder, "", "D:/share/new", true, "id=123456789012345");
    if (l.code == 0) {
      ASSERT_TRUE(a.call.has_value()) << a.reply.dump();
      EXPECT_EQ(a.call->root, "D:/share");
      EXPECT_EQ(a.call->path->win(), "D:/share/new");
      EXPECT_EQ(a.call->shareID, "123456789012345");
      EXPECT_TRUE(a.call->session.username.empty());
      // The visitor's path is held to the shared folder like any other.
      EXPECT_FALSE(Run(controllers::kCreateFolder, "", "D:/sharex/new", true, "id=123456789012345").call);
      continue;
    }
    EXPECT_FALSE(a.call.has_value());
    EXPECT_EQ(a.reply["errCode"], l.code) << a.reply.dump();
    EXPECT_EQ(a.reply["errMsg"], l.text);
  }
}

}  // namespace
