// The file manager's write side from the real binary: uploads, existence
// checks, create, rename, move and delete, with their codes, texts and
// user-log entries, as curl sees them; broken uploads; the office bridge
// against a loopback document server.
#include <gtest/gtest.h>

#include "write_docserver.h"
#include "write_harness.h"

#ifndef NV_OFFICE_TRUSTED_NET
// Drives a running service with curl and checks three things for a request: the answer, the files
// on disk and the service's log. The fixture starts one service for the suite and logs its
// accounts in once, while the folder tree is rebuilt before each test, so tests share sessions but
// not files. Paths from Win go into requests and configuration; paths from Native are what the
// test itself reads and writes. Many tests run a table of cases in order against the same tree, so
// a case may rely on what an earlier one did or left alone. The last test starts a service of its
// own, because it needs other settings.
#define NV_OFFICE_TRUSTED_NET ""
#endif

namespace writetest {
namespace {

// Holds the shared service and the helpers that turn a user, a route and form fields into a curl
// call. The service pointer is static because the suite-level set-up and tear-down are static and
// the service outlives the single test object.
class WriteE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointer is set before Start because the configuration callback below already asks the
    // service for its Win paths.
    svc_ = new Service;
    svc_->Start([](json& cfg) {
      Service& s = *svc_;
      // Five of the accounts share alice's folder, so a different answer comes from the account's
      // rights and not from its root. "readoff" is both read-only and switched off, which shows
      // the check that answers first. "multi" has two roots, joined by "|".
      cfg["user"] = json::array({
          Account("alice", "alicepw", s.Win("alice")),
          Account("reader", "readerpw", s.Win("alice"), /*readOnly=*/true),
          Account("nodel", "nodelpw", s.Win("alice"), false, /*noDelete=*/true),
          Account("switchoff", "switchoffpw", s.Win("alice"), false, false, /*fileSwitch=*/false),
          Account("readoff", "readoffpw", s.Win("alice"), true, false, false),
          Account("multi", "multipw", s.Win("m1") + "|" + s.Win("m2")),
      });
    });
    ASSERT_TRUE(svc_->Running()) << svc_->Output();
    // The login relies on the passwords above being the name plus "pw"; an account added there
    // needs the same pattern and a place in this list.
    for (const char* u : {"alice", "reader", "nodel", "switchoff", "readoff", "multi"})
      ASSERT_TRUE(svc_->Login(u, std::string(u) + "pw")) << u;
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    // This clears the accounts' root folders too, so they must be made again before a request.
    // "outside" is no account's root: it is the target for requests that have to be refused.
    fs::remove_all(svc_->Native());
    for (const char* d : {"alice", "m1", "m2", "outside"}) fs::create_directories(svc_->Native(d));
  }

  // A local file to send, with `content`.
  std::string Local(const std::string& name, const std::string& content) {
    // The sent files are kept in a folder of their own. They must stay out of the Native tree, or
    // the scan at the end of UploadRefusals would report them as written by the service.
    std::string p = svc_->Dir() + "/send/" + name;
    WriteText(p, content);
    return p;
  }
  // A multipart upload; the form field "path" before the file or after it.
  Reply Upload(const std::string& user, const std::string& route, const std::string& folder,
               const std::string& local, const std::string& sentName, bool pathFirst = true,
               const std::string& query = "") {
    // With --form-string curl sends the value literally, while -F would give a leading "@" or "<"
    // a special meaning.
    std::string path = "--form-string " + Sh("path=" + folder);
    // The filename option sets the name the service sees, so one local file can be sent as "..",
    // "dir/sub/b.txt" or any other name under test.
    std::string file = "-F " + Sh("file=@" + local + ";filename=" + sentName);
    // Curl sends the parts in argument order. With the file first, its bytes arrive before the
    // service can know the target folder, which is a different path through the upload code.
    std::string args = (pathFirst ? path + " " + file : file + " " + path) + " " + Sh(svc_->Url("/" + route + query));
    return user.empty() ? svc_->Curl(args, "127.0.0.2") : svc_->As(user, args);
  }
  Reply Post(const std::string& user, const std::string& route, const std::vector<std::string>& fields) {
    std::string args;
    // With "name=value" curl encodes just the part after the first "=", so slashes, spaces and
    // Chinese text in a value reach the service intact. The option also makes the request a POST.
    for (const std::string& f : fields) args += "--data-urlencode " + Sh(f) + " ";
    args += Sh(svc_->Url("/" + route));
    return user.empty() ? svc_->Curl(args, "127.0.0.2") : svc_->As(user, args);
  }
  static void ExpectReply(const Reply& r, int code, const std::string& msg) {
    json j = r.Json();
    // A failed ASSERT leaves this helper, not the calling test, so a table goes on with its next
    // case. It also keeps value() below from throwing on an answer that is not a JSON object.
    ASSERT_TRUE(j.is_object()) << r.status << " " << r.body;
    // Refusals in this JSON form come with status 200 as well; the outcome is in errCode. The
    // default of -1 below makes a missing errCode fail, since no case expects a negative code.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(j.value("errCode", -1), code) << r.body;
    EXPECT_EQ(j.value("errMsg", ""), msg) << r.body;
  }
  std::string Root() const { return svc_->Win("alice"); }
  std::vector<std::string> Names(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(svc_->Native(rel))) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(out.begin(), out.end());
    return out;
  }

  static Service* svc_;
};
Service* WriteE2E::svc_ = nullptr;

TEST_F(WriteE2E, UploadFileStoresAndReplaces) {
  for (bool pathFirst : {true, false}) {
    SCOPED_TRACE(pathFirst ? "path first" : "file first");
    // Without this the second round would find a.txt from the first, and its first upload would
    // test replacing instead of creating. b.txt is left in place, so the second round replaces
    // that one.
    fs::remove_all(svc_->Native("alice/a.txt"));
    Reply r = Upload("alice", "upload-file", Root(), Local("a.txt", "first"), "a.txt", pathFirst);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "upload successful");
    EXPECT_NE(r.headers.find("text/plain"), std::string::npos) << r.headers;
    EXPECT_EQ(ReadText(svc_->Native("alice/a.txt")), "first");
    // The local file is a2.txt but the sent name is a.txt: the service has to store under the sent
    // name and replace the old content.
    r = Upload("alice", "upload-file", Root(), Local("a2.txt", "second"), "a.txt", pathFirst);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(ReadText(svc_->Native("alice/a.txt")), "second");
    // Only the last component of the sent name counts.
    r = Upload("alice", "upload-file", Root(), Local("b.txt", "bee"), "dir/sub/b.txt", pathFirst);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(ReadText(svc_->Native("alice/b.txt")), "bee");
    // If the folders in the sent name had been used, "dir/sub/b.txt" would have left a "dir"
    // folder here.
    EXPECT_FALSE(fs::exists(svc_->Native("alice/dir")));
  }
  EXPECT_TRUE(svc_->Logged("alice", "upload file success(" + Root() + "/a.txt)"));
  // Nothing but the stored files is left in the folder.
  std::vector<std::string> names;
  // The exact list would show a temporary file left by any of the six uploads, which checks on the
  // single files would miss.
  for (const auto& e : fs::directory_iterator(svc_->Native("alice"))) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(WriteE2E, UploadFileOverFolders) {
  fs::create_directories(svc_->Native("alice/empty"));
  fs::create_directories(svc_->Native("alice/full"));
  WriteText(svc_->Native("alice/full/x"), "x");
  // The target name belongs to an empty folder, and the upload may take its place: afterwards the
  // path holds the file's data.
  Reply r = Upload("alice", "upload-file", Root(), Local("f", "data"), "empty");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(ReadText(svc_->Native("alice/empty")), "data");
  r = Upload("alice", "upload-file", Root(), Local("f", "data"), "full");
  // A folder with content is not replaced. This refusal has status 200 and an empty body, unlike
  // the 201 of a success, so the reason appears just in the log.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(fs::is_directory(svc_->Native("alice/full")));
  EXPECT_TRUE(svc_->Logged("alice", "upload file error, " + Root() + "/full is exist"));
}

TEST_F(WriteE2E, UploadFolderKeepsRelativePathsAndReplacesNothing) {
  // The names cover a plain name, nested folders that don't exist yet, backslashes as separators,
  // and a path with "./" and "//" that is stored as dir/four.txt. Each file's content is its own
  // sent name, so a mix-up between uploads shows. "top.txt" alone goes with the file before the
  // path field.
  for (const char* name : {"top.txt", "dir/one.txt", "dir/sub/two.txt", "dir\\sub\\three.txt", "./dir//four.txt"}) {
    SCOPED_TRACE(name);
    Reply r = Upload("alice", "upload-folder", Root(), Local("x", name), name, std::string(name) != "top.txt");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "upload success");
  }
  EXPECT_EQ(ReadText(svc_->Native("alice/top.txt")), "top.txt");
  EXPECT_EQ(ReadText(svc_->Native("alice/dir/one.txt")), "dir/one.txt");
  EXPECT_EQ(ReadText(svc_->Native("alice/dir/sub/two.txt")), "dir/sub/two.txt");
  EXPECT_EQ(ReadText(svc_->Native("alice/dir/sub/three.txt")), "dir\\sub\\three.txt");
  EXPECT_EQ(ReadText(svc_->Native("alice/dir/four.txt")), "./dir//four.txt");
  EXPECT_TRUE(svc_->Logged("alice", "upload folder success(" + Root() + "/dir/sub/two.txt)"));

  // Here upload-folder differs from upload-file: an existing file is kept, and the answer is 200
  // with an empty body instead of 201.
  Reply r = Upload("alice", "upload-folder", Root(), Local("x", "new"), "dir/one.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(ReadText(svc_->Native("alice/dir/one.txt")), "dir/one.txt");
  EXPECT_TRUE(svc_->Logged("alice", "upload folder error, " + Root() + "/dir/one.txt is exist"));
}

TEST_F(WriteE2E, UploadRefusals) {
  // The text names the root the user is held to, not the path that was refused; the refused path
  // appears in the log.
  const std::string deny = "访问权限不足(" + Root() + ")";
  struct Case {
    const char* what;
    std::string user, route, folder, sentName;
    int code;
    std::string msg;
    std::string log;  // user-log text, "" for none
  };
  // The first four cases leave the root by the sent name or by the path field. "a/../../x.txt"
  // goes down one folder and up two, so it ends beside alice's root. "readoff" gets 1005 and not
  // 1001, which fixes the order: the read-only right is checked before the file switch. A request
  // without login gets code 1 with its own text.
  for (const Case& c : {
           Case{"name ..", "alice", "upload-file", Root(), "..", 1002, deny, ""},
           Case{"folder name ..", "alice", "upload-folder", Root(), "a/../../x.txt", 1002, deny, ""},
           Case{"outside", "alice", "upload-file", svc_->Win("outside"), "x.txt", 1002, deny,
                "upload file  failed, path permissions error(" + svc_->Win("outside") + ", " + Root() + ")"},
           Case{"climbing", "alice", "upload-folder", Root() + "/..", "x.txt", 1002, deny, ""},
           Case{"read-only", "reader", "upload-file", Root(), "x.txt", 1005, "权限为只读",
                "upload file error, user is readonly"},
           Case{"read-only folder", "reader", "upload-folder", Root(), "x.txt", 1005, "权限为只读",
                "upload folder error, user is readonly"},
           Case{"read-only before switch", "readoff", "upload-file", Root(), "x.txt", 1005, "权限为只读", ""},
           Case{"switch off", "switchoff", "upload-file", Root(), "x.txt", 1001, "未开启文件管理服务",
                "upload file error, file switch is off"},
           Case{"no login", "", "upload-file", Root(), "x.txt", 1, "上传失败，没有登陆", ""},
       }) {
    SCOPED_TRACE(c.what);
    Reply r = Upload(c.user, c.route, c.folder, Local("x.txt", "x"), c.sentName);
    ExpectReply(r, c.code, c.msg);
    if (!c.log.empty()) {
      EXPECT_TRUE(svc_->Logged(c.user, c.log)) << c.log;
    }
  }
  // After the refusals the tree must hold nothing but the top-level folders from SetUp. A file at
  // any depth, or a folder inside one of them, means that a refused upload still wrote something.
  for (const auto& e : fs::recursive_directory_iterator(svc_->Native()))
    if (!e.is_directory() || e.path().parent_path() != svc_->Native()) ADD_FAILURE() << "written: " << e.path();
}

TEST_F(WriteE2E, UploadWithAShareIdIsRefusedLikeAnUnknownLink) {
  // The two ids get different answers: the three-letter one "id error", the fifteen-letter one "id
  // unexist". The requests carry no session, so the log entries are looked up under an empty user
  // name.
  Reply r = Upload("", "upload-file", Root(), Local("x.txt", "x"), "x.txt", true, "?id=abc");
  ExpectReply(r, 1, "id error");
  r = Upload("", "upload-folder", Root(), Local("x.txt", "x"), "x.txt", true, "?id=abcdefghijklmno");
  ExpectReply(r, 1, "id unexist");
  EXPECT_TRUE(svc_->Logged("", "upload folder error, not found share ID:abcdefghijklmno"));
  // Post pastes the route into the URL as it is, so the id can travel in the query while the path
  // goes in the form body.
  r = Post("", "create-folder?id=abcdefghijklmno", {"path=" + Root() + "/x"});
  ExpectReply(r, 1, "id unexist");
  EXPECT_TRUE(svc_->Logged("", "create folder error, not found share ID:abcdefghijklmno"));
  EXPECT_FALSE(fs::exists(svc_->Native("alice/x")));
}

TEST_F(WriteE2E, UploadBodyErrors) {
  // A valid multipart body with the path field but no file part.
  Reply r = svc_->As("alice", "--form-string " + Sh("path=" + Root()) + " " + Sh(svc_->Url("/upload-file")));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "file err : http: no such file");
  EXPECT_TRUE(svc_->Logged("alice", "upload file error, file err: http: no such file"));
  // With -d curl sends a URL-encoded form, so the request fails on its content type before a file
  // part could be looked for.
  r = svc_->As("alice", "-d path=x " + Sh(svc_->Url("/upload-folder")));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "file err : request Content-Type isn't multipart/form-data");
  // Into a folder that does not exist.
  r = Upload("alice", "upload-file", Root() + "/nope", Local("x.txt", "x"), "x.txt");
  // The missing folder is not created. The message names the full target, folder plus sent name,
  // and not just the folder from the form.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "path unexist : " + Root() + "/nope/x.txt");
  EXPECT_TRUE(svc_->Logged("alice", "upload file error, path unexist : " + Root() + "/nope/x.txt"));
}

TEST_F(WriteE2E, MutiFileExist) {
  WriteText(svc_->Native("alice/have.txt"), "12345");
  fs::create_directories(svc_->Native("alice/backup"));
  // Builds one entry of the request. An empty prev gives the root with a trailing slash, which the
  // answer returns unchanged; an empty backup names no backup folder.
  auto item = [&](const std::string& rel, const std::string& key, const std::string& prev, int64_t size,
                  const std::string& backup = "") {
    return json{{"path", Root() + "/" + rel}, {"key", key}, {"prevPath", Root() + "/" + prev},
                {"backupPath", backup}, {"size", size}};
  };
  // have.txt holds 5 bytes. k1 gives size 5 and matches; k2 gives 0 and matches as well; k3 gives
  // 9 and does not; k4 names a file that isn't there.
  json list = json::array({item("have.txt", "k1", "", 5), item("have.txt", "k2", "", 0),
                           item("have.txt", "k3", "", 9, Root() + "/backup"), item("new/a/b.txt", "k4", "new/a", 3)});
  // Sent as text/plain: the body is read as JSON whatever the type says.
  Reply r = svc_->As("alice", "-H 'Content-Type: text/plain' --data-binary " + Sh(list.dump()) + " " +
                                  Sh(svc_->Url("/muti-file-exist")));
  json j = r.Json();
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j["errCode"], 0);
  EXPECT_EQ(j["errMsg"], "返回成功");
  // The answer keeps the order and the keys of the request, and its path is the prevPath that was
  // sent, not the file's path.
  json want = json::array({{{"res", "file match"}, {"key", "k1"}, {"path", Root() + "/"}},
                           {{"res", "file match"}, {"key", "k2"}, {"path", Root() + "/"}},
                           {{"res", "file nomatch"}, {"key", "k3"}, {"path", Root() + "/"}},
                           {{"res", "file nomatch"}, {"key", "k4"}, {"path", Root() + "/new/a"}}});
  EXPECT_EQ(j["data"], want);
  // The check has a side effect: for k4 the missing prevPath folder was created.
  EXPECT_TRUE(fs::is_directory(svc_->Native("alice/new/a")));

  r = svc_->As("alice", "--data-binary '[]' " + Sh(svc_->Url("/muti-file-exist")));
  // An empty list is answered with null as data, not with an empty array.
  EXPECT_EQ(r.Json()["data"], nullptr) << r.body;
  ExpectReply(svc_->As("alice", "--data-binary '{oops' " + Sh(svc_->Url("/muti-file-exist"))), 1, "解析失败");
  ExpectReply(svc_->Curl("--data-binary '[]' " + Sh(svc_->Url("/muti-file-exist")), "127.0.0.2"), 1000, "未登录");
  ExpectReply(svc_->As("switchoff", "--data-binary '[]' " + Sh(svc_->Url("/muti-file-exist"))), 1001,
              "未开启文件管理服务");
  // The first entry is allowed and the second is not. One path outside the root refuses the whole
  // list, so the client gets an error and no partial result.
  json outside = json::array({item("have.txt", "k", "", 0), json{{"path", svc_->Win("outside/x")}, {"key", "o"},
                                                                  {"prevPath", svc_->Win("outside")}}});
  ExpectReply(svc_->As("alice", "--data-binary " + Sh(outside.dump()) + " " + Sh(svc_->Url("/muti-file-exist"))),
              1002, "访问权限不足(" + Root() + ")");
  EXPECT_TRUE(svc_->Logged("alice", "path permissions error(" + svc_->Win("outside") + ", " + Root() + ")"));
  // The file itself exists; the refusal comes from the backup folder, which does not.
  json noBackup = json::array({item("have.txt", "k", "", 0, Root() + "/nobackup")});
  ExpectReply(svc_->As("alice", "--data-binary " + Sh(noBackup.dump()) + " " + Sh(svc_->Url("/muti-file-exist"))),
              1, "目录不存在");
}

TEST_F(WriteE2E, FileAndFolderExist) {
  WriteText(svc_->Native("alice/f.txt"), "f");
  const std::string deny = "访问权限不足(" + Root() + ")";
  struct Case {
    std::string route, user, path;
    int code;
    std::string msg;
  };
  // Neither route looks at the kind of entry: file-exist says yes to a folder and folder-exist yes
  // to a file. A missing entry is code 1 for the first and 1003 for the second. "outside/none"
  // gets 1002 and not 1003, so the answer doesn't reveal what exists beyond the root. The texts
  // for a switched-off service differ between the routes too.
  for (const Case& c : {
           Case{"file-exist", "alice", Root() + "/f.txt", 0, "文件存在"},
           Case{"file-exist", "alice", Root(), 0, "文件存在"},
           Case{"file-exist", "alice", Root() + "/none", 1, "文件不存在"},
           Case{"file-exist", "alice", svc_->Win("outside"), 1002, deny},
           Case{"file-exist", "switchoff", Root(), 1001, "未开启文件管理服务"},
           Case{"folder-exist", "alice", Root(), 0, "目录存在"},
           Case{"folder-exist", "alice", Root() + "/f.txt", 0, "目录存在"},
           Case{"folder-exist", "alice", Root() + "/none", 1003, "目录不存在"},
           Case{"folder-exist", "alice", svc_->Win("outside/none"), 1002, deny},
           Case{"folder-exist", "switchoff", Root(), 1001, "未开启文件服务"},
           Case{"folder-exist", "", Root(), 1000, "未登录"},
       }) {
    SCOPED_TRACE(c.route + " " + c.user + " " + c.path);
    ExpectReply(Post(c.user, c.route, {"path=" + c.path}), c.code, c.msg);
  }
  EXPECT_TRUE(svc_->Logged("alice", "file(" + Root() + "/f.txt) exist"));
  EXPECT_TRUE(svc_->Logged("alice", "file(" + Root() + "/none) unexist"));
  // file-exist without a session shows the login page.
  Reply r = Post("", "file-exist", {"path=" + Root()});
  EXPECT_EQ(r.status, 200);
  // The same missing session gets JSON with code 1000 from folder-exist, so a caller can't treat
  // the two routes alike.
  EXPECT_NE(r.headers.find("text/html"), std::string::npos) << r.headers;
}

TEST_F(WriteE2E, CreateFolderAndFile) {
  WriteText(svc_->Native("alice/keep.txt"), "keep");
  const std::string deny = "访问权限不足(" + Root() + ")";
  struct Case {
    std::string route, user, path;
    int code;
    std::string msg;
  };
  // The order matters: the first case makes "new", the second finds it taken, and create-file
  // later puts n.txt into it. "a/b" fails because "a" is missing, since create-folder makes one
  // level and no parents. "readoff" again gets the read-only answer before the switch is
  // considered.
  for (const Case& c : {
           Case{"create-folder", "alice", Root() + "/new", 0, "success"},
           Case{"create-folder", "alice", Root() + "/new", 1, Root() + "/new is exist"},
           Case{"create-folder", "alice", Root() + "/a/b", 1, "mkdir " + Root() + "/a/b: No such file or directory"},
           Case{"create-folder", "alice", svc_->Win("outside/x"), 1002, deny},
           Case{"create-folder", "reader", Root() + "/r", 1005, "权限为只读"},
           Case{"create-folder", "readoff", Root() + "/r", 1005, "权限为只读"},
           Case{"create-folder", "switchoff", Root() + "/r", 1001, "未开启文件管理服务"},
           Case{"create-folder", "", Root() + "/r", 1, "创建失败，没有登陆"},
           Case{"create-file", "alice", Root() + "/new/n.txt", 0, "success"},
           Case{"create-file", "alice", Root() + "/keep.txt", 1, Root() + "/keep.txt is exist"},
           Case{"create-file", "alice", svc_->Win("outside/x"), 1002, deny},
           Case{"create-file", "reader", Root() + "/r", 1005, "权限为只读"},
       }) {
    SCOPED_TRACE(c.route + " " + c.user + " " + c.path);
    ExpectReply(Post(c.user, c.route, {"path=" + c.path}), c.code, c.msg);
  }
  EXPECT_TRUE(fs::is_directory(svc_->Native("alice/new")));
  EXPECT_EQ(fs::file_size(svc_->Native("alice/new/n.txt")), 0u);
  // The refused create-file must not have emptied the existing file, as opening it for writing
  // would.
  EXPECT_EQ(ReadText(svc_->Native("alice/keep.txt")), "keep");
  EXPECT_FALSE(fs::exists(svc_->Native("alice/r")));
  EXPECT_FALSE(fs::exists(svc_->Native("outside/x")));
  for (const std::string& log : std::vector<std::string>{"create folder(" + Root() + "/new) success",
                                 "create folder(" + Root() + "/new) failed(" + Root() + "/new is exist)",
                                 "create folder  failed, path permissions error(" + svc_->Win("outside/x") + ", " +
                                     Root() + ")",
                                 "create folder error, user is readonly", "create file(" + Root() + "/new/n.txt) success",
                                 "ceate file error, user is readonly"})
    EXPECT_TRUE(svc_->Logged(log.find("readonly") != std::string::npos ? "reader" : "alice", log)) << log;
  EXPECT_TRUE(svc_->Logged("switchoff", "create folder error, file switch is off"));
}

TEST_F(WriteE2E, Delete) {
  fs::create_directories(svc_->Native("alice/tree/sub"));
  WriteText(svc_->Native("alice/tree/sub/f"), "f");
  WriteText(svc_->Native("alice/file"), "f");
  WriteText(svc_->Native("m1/x"), "x");
  const std::string deny = "访问权限不足(" + Root() + ")";
  auto del = [&](const std::string& user, const std::string& path) {
    // With -G the encoded path goes into the query string, and -X DELETE replaces the GET that -G
    // would otherwise send.
    std::string q = "-X DELETE -G --data-urlencode " + Sh("path=" + path) + " " + Sh(svc_->Url("/delete-object"));
    return user.empty() ? svc_->Curl(q, "127.0.0.2") : svc_->As(user, q);
  };
  struct Case {
    std::string user, path;
    int code;
    std::string msg;
  };
  // The root is refused in three spellings, with "tree/.." tried while "tree" still exists, and a
  // second account shows that one of several roots is protected too. The refusals on "file" come
  // before alice deletes it; placed later, they would have nothing to protect. A read-only account
  // gets the same code and text as one without the delete right.
  for (const Case& c : {
           Case{"alice", Root(), 1, "not delete root dir"},
           Case{"alice", Root() + "/", 1, "not delete root dir"},
           Case{"alice", Root() + "/tree/..", 1, "not delete root dir"},
           Case{"multi", svc_->Win("m1"), 1, "not delete root dir"},
           Case{"alice", Root() + "/none", 1, "not exist"},
           Case{"alice", svc_->Win("outside"), 1002, deny},
           Case{"nodel", Root() + "/file", 1005, "删除失败(权限不足)"},
           Case{"reader", Root() + "/file", 1005, "删除失败(权限不足)"},
           Case{"switchoff", Root() + "/file", 1001, "未开启文件管理服务"},
           Case{"alice", Root() + "/tree", 0, "success"},
           Case{"alice", Root() + "/file", 0, "success"},
       }) {
    SCOPED_TRACE(c.user + " " + c.path);
    ExpectReply(del(c.user, c.path), c.code, c.msg);
  }
  // "tree" had a subfolder with a file in it, so its deletion was recursive.
  EXPECT_FALSE(fs::exists(svc_->Native("alice/tree")));
  EXPECT_FALSE(fs::exists(svc_->Native("alice/file")));
  EXPECT_TRUE(fs::exists(svc_->Native("alice")));
  EXPECT_TRUE(fs::exists(svc_->Native("m1/x")));
  EXPECT_TRUE(svc_->Logged("alice", "delete " + Root() + "/tree success"));
  EXPECT_TRUE(svc_->Logged("alice", "delete " + Root() + " failed(not delete root dir)"));
  EXPECT_TRUE(svc_->Logged("nodel", "delete  error, permission denied!"));
  EXPECT_TRUE(svc_->Logged("alice", "delete  failed, path permissions error(" + svc_->Win("outside") + ", " + Root() + ")"));
  // Without a session the route answers with an HTML page and not with a JSON code, so ExpectReply
  // can't be used here.
  Reply r = del("", Root() + "/x");
  EXPECT_NE(r.headers.find("text/html"), std::string::npos) << r.headers << r.body;
}

TEST_F(WriteE2E, RenameAndMove) {
  WriteText(svc_->Native("alice/a.txt"), "a");
  WriteText(svc_->Native("alice/b.txt"), "b");
  fs::create_directories(svc_->Native("alice/dst"));
  WriteText(svc_->Native("alice/dst/b.txt"), "old b");
  const std::string deny = "访问权限不足(" + Root() + ")";
  struct Case {
    std::string route, user;
    std::vector<std::string> fields;
    int code;
    std::string msg;
  };
  // The cases form a chain. The refused renames leave a.txt in place, the last rename turns it
  // into c.txt, and the moves work on that. For move-object "path" is the folder, "name" the entry
  // in it, and destPath is taken relative to the folder. In the case with destPath ".." the folder
  // and the target both lie within the root, but the name climbs from dst to "outside", so the
  // name has to be checked as well.
  for (const Case& c : {
           Case{"rename-object", "alice", {"path=" + Root() + "/a.txt", "rename=b.txt"}, 1, "file exist"},
           Case{"rename-object", "alice", {"path=" + Root() + "/none", "rename=c.txt"}, 1, "not exist"},
           Case{"rename-object", "alice", {"path=" + Root() + "/a.txt", "rename=../up.txt"}, 1002, deny},
           Case{"rename-object", "alice", {"path=" + Root(), "rename=renamed"}, 1002, deny},
           Case{"rename-object", "reader", {"path=" + Root() + "/a.txt", "rename=c.txt"}, 1005, "权限为只读"},
           Case{"rename-object", "switchoff", {"path=" + Root() + "/a.txt", "rename=c.txt"}, 1001,
                "未开启文件管理服务"},
           Case{"rename-object", "alice", {"path=" + Root() + "/a.txt", "rename=c.txt"}, 0, "success"},
           Case{"move-object", "alice", {"path=" + Root(), "destPath=./dst", "name=b.txt"}, 1,
                Root() + "/./dst/b.txt ,exist"},
           Case{"move-object", "alice", {"path=" + Root() + "/none", "destPath=./dst", "name=c.txt"}, 1,
                Root() + "/none ,folder unexist"},
           Case{"move-object", "alice", {"path=" + Root(), "destPath=./dst", "name=zz"}, 1,
                Root() + "/zz ,file unexist"},
           Case{"move-object", "alice", {"path=" + Root(), "destPath=../outside", "name=c.txt"}, 1002, deny},
           Case{"move-object", "alice", {"path=" + Root() + "/dst", "destPath=..", "name=../../outside"}, 1002, deny},
           Case{"move-object", "reader", {"path=" + Root(), "destPath=./dst", "name=c.txt"}, 1005, "权限为只读"},
           Case{"move-object", "alice", {"path=" + Root(), "destPath=./dst", "name=c.txt"}, 0, "success"},
       }) {
    // Both routes are called with at least two fields in the table, so the first two can be used
    // in the trace.
    SCOPED_TRACE(c.route + " " + c.user + " " + c.fields[0] + " " + c.fields[1]);
    ExpectReply(Post(c.user, c.route, c.fields), c.code, c.msg);
  }
  // The "a" written to a.txt has gone through the rename to c.txt and the move into dst. The two
  // b.txt files still differ, so neither refused request overwrote its target.
  EXPECT_EQ(ReadText(svc_->Native("alice/dst/c.txt")), "a");
  EXPECT_EQ(ReadText(svc_->Native("alice/b.txt")), "b");
  EXPECT_EQ(ReadText(svc_->Native("alice/dst/b.txt")), "old b");
  EXPECT_FALSE(fs::exists(svc_->Native("up.txt")));
  EXPECT_TRUE(svc_->Logged("alice", "rename (" + Root() + "/a.txt->c.txt) success"));
  EXPECT_TRUE(svc_->Logged("alice", "rename (" + Root() + "/a.txt->b.txt) failed(file exist)"));
  // The log shows the destination joined as it was sent, with "./" kept, so the expected text must
  // not be tidied.
  EXPECT_TRUE(svc_->Logged("alice", "move (" + Root() + "->" + Root() + "/./dst) success"));
  EXPECT_TRUE(svc_->Logged("reader", "rename  error, user is readonly"));
  EXPECT_TRUE(svc_->Logged("reader", "move  error, user is readonly"));
  for (const char* route : {"/rename-object", "/move-object"}) {
    // Most of the needed fields are missing, yet the answer is the HTML page: the session is
    // checked before the fields.
    Reply r = svc_->Curl("-d path=x " + Sh(svc_->Url(route)), "127.0.0.2");
    EXPECT_NE(r.headers.find("text/html"), std::string::npos) << route << r.headers;
  }
}

TEST_F(WriteE2E, LoopbackUserMayWriteAnywhere) {
  // 127.0.0.1 is the administrator "nologin" with the root "/".
  ExpectReply(svc_->Curl("-d " + Sh("path=" + svc_->Win("outside/n")) + " " + Sh(svc_->Url("/create-folder"))), 0,
              "success");
  EXPECT_TRUE(fs::is_directory(svc_->Native("outside/n")));
  // This administrator's root is "/", so path permissions alone would not stop the request. The
  // root is refused under both spellings, "/" and "C:/". The requests go to the live service, so
  // take care when changing that check.
  ExpectReply(svc_->Curl("-X DELETE " + Sh(svc_->Url("/delete-object?path=/"))), 1, "not delete root dir");
  ExpectReply(svc_->Curl("-X DELETE " + Sh(svc_->Url("/delete-object?path=C:/"))), 1, "not delete root dir");
}

TEST_F(WriteE2E, InterruptedUploadLeavesTheOldFile) {
  WriteText(svc_->Native("alice/doc.bin"), "the old content");
  const std::string big = svc_->Dir() + "/part.bin";
  // The stream is a temporary and closes at the end of this statement, so the byte is on file
  // before resize_file extends it with zeros to 64 MiB.
  std::ofstream(big, std::ios::binary).put('x');
  fs::resize_file(big, 64 << 20);
  for (bool pathFirst : {true, false}) {
    SCOPED_TRACE(pathFirst ? "path first" : "file first (spooled)");
    std::string path = "--form-string " + Sh("path=" + svc_->Win("alice"));
    std::string file = "-F " + Sh("file=@" + big + ";filename=doc.bin");
    // curl gives up half-way: the body stops and the connection closes.
    Reply r = svc_->As("alice", "--limit-rate 8M --max-time 2 " +
                                    (pathFirst ? path + " " + file : file + " " + path) + " " +
                                    Sh(svc_->Url("/upload-file")));
    // curl gives up before any answer (it may report the 100 Continue it saw).
    EXPECT_TRUE(r.status == 0 || r.status == 100) << r.status;
    // The service notices the broken connection in its own time, so the clean-up is waited for.
    // Comparing the whole folder catches a leftover under any name.
    const bool clean = e2e::WaitUntil([&] { return Names("alice") == std::vector<std::string>{"doc.bin"}; });
    EXPECT_TRUE(clean) << "temporary files left";
    // The new bytes must not go straight into doc.bin: at 8 MiB a second for 2 seconds about 16 of
    // the 64 MiB were sent, which would have replaced the old text.
    EXPECT_EQ(ReadText(svc_->Native("alice/doc.bin")), "the old content");
  }
  EXPECT_TRUE(svc_->Running());
  fs::remove(big);
}

// The bridge's trusted block is a build setting; the office tests run the
// trusted-caller cases when it is a loopback block (the test build's).
std::string TrustedPeer() {
  std::string block = NV_OFFICE_TRUSTED_NET;
  if (!block.starts_with("127.")) return "";
  std::string net = block.substr(0, block.find('/'));
  return net.substr(0, net.rfind('.')) + ".5";
}

TEST_F(WriteE2E, OfficeImportFile) {
  WriteText(svc_->Native("alice/doc.docx"), "document bytes");
  WriteText(svc_->Native("outside/o.docx"), "outside bytes");
  // With a user the request goes through that session and the from address is ignored; without
  // one, from decides who the caller is.
  auto get = [&](const std::string& path, const std::string& from, const std::string& user = "") {
    std::string args = "-G --data-urlencode " + Sh("path=" + path) + " " + Sh(svc_->Url("/import-file"));
    return user.empty() ? svc_->Curl(args, from) : svc_->As(user, args);
  };
  const std::string trusted = TrustedPeer();
  if (!trusted.empty()) {
    // The trusted caller has no session and still reads a file that lies outside alice's root.
    Reply r = get(svc_->Win("outside/o.docx"), trusted);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "outside bytes");
    r = get(svc_->Win("outside\\o.docx"), trusted);
    EXPECT_EQ(r.body, "outside bytes");
    // Bytes 0 to 7 are eight bytes: the seven letters of "outside" and the space after them.
    r = svc_->Curl("-r 0-7 -G --data-urlencode " + Sh("path=" + svc_->Win("outside/o.docx")) + " " +
                       Sh(svc_->Url("/import-file")),
                   trusted);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "outside ");
    EXPECT_EQ(get(svc_->Win("outside"), trusted).body, R"({"error":404})");
    EXPECT_EQ(get(svc_->Win("none"), trusted).body, R"({"error":404})");
  } else {
    std::printf("trusted block %s is not on loopback: trusted-caller cases not run\n", NV_OFFICE_TRUSTED_NET);
  }
  // No session from another address; headers never count.
  Reply r = svc_->Curl("-H 'X-Forwarded-For: " + (trusted.empty() ? std::string("172.17.0.5") : trusted) +
                           "' -G --data-urlencode " + Sh("path=" + svc_->Win("alice/doc.docx")) + " " +
                           Sh(svc_->Url("/import-file")),
                       "127.0.0.2");
  EXPECT_EQ(r.body, R"({"error":401})");
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return svc_->Output().find("file permission denied:127.0.0.2") != std::string::npos; }));
  // A session is held to its root.
  EXPECT_EQ(get(svc_->Win("alice/doc.docx"), "", "alice").body, "document bytes");
  EXPECT_EQ(get(svc_->Win("outside/o.docx"), "", "alice").body, R"({"error":401})");
  // The loopback login admits a document server on this machine.
  EXPECT_EQ(get(svc_->Win("outside/o.docx"), "").body, "outside bytes");
}

TEST_F(WriteE2E, OfficeSaveFile) {
  // "/edited" delivers a new document and "/gone" a 404. The server lives until the end of the
  // test, so its URLs stay valid for all the saves below.
  DocServer docs({{"/edited", {200, "edited document", false}}, {"/gone", {404, "", false}}});
  const std::string doc = svc_->Win("alice/doc.docx");
  auto save = [&](const std::string& path, const std::string& body, const std::string& from,
                  const std::string& user = "") {
    std::string args = "-H 'Content-Type: application/json' --data-binary " + Sh(body) + " " +
                       Sh(svc_->Url("/save-file?path=" + path));
    return user.empty() ? svc_->Curl(args, from) : svc_->As(user, args);
  };
  // Builds the document server's notice. The status says what happened to the document and the url
  // where the edited version can be fetched.
  auto callback = [&](int status, const std::string& url) {
    return json{{"key", "k1"}, {"status", status}, {"url", url}, {"users", {"u1"}},
                {"actions", {{{"type", 0}, {"userid", "u1"}}}}}
        .dump();
  };
  const std::string trusted = TrustedPeer();
  const std::string from = trusted.empty() ? "" : trusted;  // else the loopback administrator
  struct Case {
    const char* what;
    int status;
    std::string url;
    std::string want;
    std::string content;  // the file afterwards
  };
  WriteText(svc_->Native("alice/doc.docx"), "original");
  // Status 2 is the one here that leads to a save; 1 and 4 leave the file alone although their URL
  // works. A failed download is also answered with error 0, so the file's content is what tells
  // success from failure. "ready" has to come last, because the cases before it expect "original".
  for (const Case& c : {
           Case{"editing", 1, docs.Url("/edited"), R"({"error":0})", "original"},
           Case{"closed unchanged", 4, docs.Url("/edited"), R"({"error":0})", "original"},
           Case{"download fails", 2, docs.Url("/gone"), R"({"error":0})", "original"},
           Case{"no server", 2, "http://127.0.0.1:1/x", R"({"error":0})", "original"},
           Case{"ready", 2, docs.Url("/edited"), R"({"error":0})", "edited document"},
       }) {
    SCOPED_TRACE(c.what);
    Reply r = save(doc, callback(c.status, c.url), from);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(ReadText(svc_->Native("alice/doc.docx")), c.content);
  }
  Reply r = save(doc, "not json", from);
  // A body that isn't JSON is the one save in this test answered with status 400 and error 1.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":1})");
  // A save never creates a file, nor writes over a folder.
  r = save(svc_->Win("alice/new.docx"), callback(2, docs.Url("/edited")), from);
  EXPECT_EQ(r.body, R"({"error":0})");
  EXPECT_FALSE(fs::exists(svc_->Native("alice/new.docx")));
  r = save(svc_->Win("alice"), callback(2, docs.Url("/edited")), from);
  EXPECT_EQ(r.body, R"({"error":0})");
  EXPECT_TRUE(fs::is_directory(svc_->Native("alice")));
  // Sessions: the root and the write right count.
  WriteText(svc_->Native("outside/o.docx"), "outside");
  // These refused saves carry status 2 and a working URL, so nothing but the caller's rights
  // stands in their way: a path outside the root, a read-only account, and an address without a
  // session.
  EXPECT_EQ(save(svc_->Win("outside/o.docx"), callback(2, docs.Url("/edited")), "", "alice").body,
            R"({"error":401})");
  EXPECT_EQ(save(doc, callback(2, docs.Url("/edited")), "", "reader").body, R"({"error":401})");
  EXPECT_EQ(save(doc, callback(2, docs.Url("/edited")), "127.0.0.2").body, R"({"error":401})");
  EXPECT_EQ(ReadText(svc_->Native("outside/o.docx")), "outside");
  // The file already holds "edited document" from the table above. Without new content here, a
  // save that did nothing would pass the check below.
  WriteText(svc_->Native("alice/doc.docx"), "again");
  EXPECT_EQ(save(doc, callback(2, docs.Url("/edited")), "", "alice").body, R"({"error":0})");
  EXPECT_EQ(ReadText(svc_->Native("alice/doc.docx")), "edited document");
}

// A service with the loopback login and the file service switched off: the
// bridge then admits only the trusted block.
TEST(WriteE2EOffice, TrustedBlockOnlyWhenSessionsCannotPass) {
  // A separate service, since these settings are read from the configuration at start and would
  // break the tests that share the other one.
  Service svc;
  svc.Start([&svc](json& cfg) {
    cfg["admin"]["loAuthLogin"] = false;
    cfg["admin"]["FileSwitch"] = false;
    cfg["user"] = json::array({Account("alice", "alicepw", svc.Win("alice"))});
  });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  // The login itself still works with the file switch off, so the 401 answers below are about the
  // bridge's own check and not about a missing session.
  ASSERT_TRUE(svc.Login("alice", "alicepw"));
  WriteText(svc.Native("alice/doc.docx"), "document bytes");
  const std::string args =
      "-G --data-urlencode " + Sh("path=" + svc.Win("alice/doc.docx")) + " " + Sh(svc.Url("/import-file"));
  // The loopback caller has no login now; the user's session fails the switch.
  EXPECT_EQ(svc.Curl(args).body, R"({"error":401})");
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return svc.Output().find("file permission denied:127.0.0.1") != std::string::npos; }));
  EXPECT_EQ(svc.As("alice", args).body, R"({"error":401})");
  // Status 1 asks for no download, so no document server is needed and the answer shows just
  // whether the caller was admitted: 401 if not, 0 if so.
  const std::string save = "--data-binary " + Sh(R"({"key":"k","status":1})") + " " +
                           Sh(svc.Url("/save-file?path=" + svc.Win("alice/doc.docx")));
  EXPECT_EQ(svc.As("alice", save).body, R"({"error":401})");
  const std::string trusted = TrustedPeer();
  if (!trusted.empty()) {
    EXPECT_EQ(svc.Curl(args, trusted).body, "document bytes");
    EXPECT_EQ(svc.Curl(save, trusted).body, R"({"error":0})");
  }
  // An admitted notice with status 1 must leave the document as it was.
  EXPECT_EQ(ReadText(svc.Native("alice/doc.docx")), "document bytes");
}

}  // namespace
}  // namespace writetest
