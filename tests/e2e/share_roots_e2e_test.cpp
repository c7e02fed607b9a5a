// Share links and favourites stay inside their owner's root, from the real
// binary: every spelling of a path (encoded once, twice, thrice, "%2f" with
// "..", the pages' own double encoding, names holding a literal "%2f",
// "%252f", "%2e", "%5c", "%00" or a trailing "%", a prefix sibling of the
// root) over the routes that make links and favourites and the visitors'
// routes; links resolved against their owner's current root and rights;
// download names as curl saves them; and the route table's path routes, each
// through the file step.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>

#include "app/router.h"
#include "base/http/router.h"
#include "console/controllers/access.h"
#include "write_harness.h"

namespace writetest {
namespace {

using e2e::UrlEncode;

// The texts that must never leave the service here.
constexpr const char* kSecrets[] = {"OUTSIDE-SECRET", "PREFIX-SECRET", "NOT-SHARED", "BESIDE-"};

constexpr const char* kVisitorAddr = "127.0.0.3";

// The percent-encoding of the pages' encodeURIComponent.
std::string Enc(const std::string& s) { return UrlEncode(s); }

// The rows of a list reply, kept by value for a range-for.
json Rows(const json& reply) { return reply.is_object() && reply.contains("data") ? reply["data"] : json::array(); }

// What a form field sent as `wire` holds once the server has read the form.
std::string FormValue(const std::string& wire) {
  std::string out;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '%' && i + 2 < wire.size() && std::isxdigit(static_cast<unsigned char>(wire[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(wire[i + 2]))) {
      out += static_cast<char>(std::stoi(wire.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += wire[i] == '+' ? ' ' : wire[i];
    }
  }
  return out;
}

// The route table as the program builds it, once.
const std::vector<controllers::Routes::Row>& Table() {
  static nv::base::http::Router* router = [] {
    auto* r = new nv::base::http::Router;
    routers::InitRouter(*r);
    return r;
  }();
  (void)router;
  return controllers::RegisteredRoutes();
}

class ShareRootsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new Service;
    svc_->Start([](json& cfg) {
      cfg["user"] = json::array({Account("bob", "bobpw123", svc_->Win("bob")),
                                 Account("rita", "ritapw12", svc_->Win("rita"), true)});
    });
    ASSERT_TRUE(svc_->Running()) << svc_->Output();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    const Service& s = *svc_;
    fs::remove_all(s.Native());
    WriteText(s.Native("bob/pub/a.txt"), "PUB-A");
    WriteText(s.Native("bob/pub/sub/b.txt"), "PUB-B");
    WriteText(s.Native("bob/pub/q%2f..%2fsib.txt"), "INNER");
    WriteText(s.Native("bob/pub/sib.txt"), "NOT-SHARED");
    WriteText(s.Native("bob/pubx/p.txt"), "NOT-SHARED pubx");
    for (const std::string& n : Names()) WriteText(s.Native("bob/names/" + n), "NAME " + n);
    WriteText(s.Native("x/secret"), "OUTSIDE-SECRET");
    WriteText(s.Native("secret.txt"), "OUTSIDE-SECRET top");
    WriteText(s.Native("bobx/secret.txt"), "PREFIX-SECRET");
    WriteText(s.Native("rita/pub/r.txt"), "RITA");
    ASSERT_EQ(Admin("/update-localFileUser", "username=bob&rootDir=" + Enc(s.Win("bob")))["errCode"], 0);
    ASSERT_EQ(Admin("/update-localFileUser", "username=rita&readOnly=yes&rootDir=" + Enc(s.Win("rita")))["errCode"], 0);
    ASSERT_TRUE(s.Login("bob", "bobpw123"));
    ASSERT_TRUE(s.Login("rita", "ritapw12"));
    for (const char* user : {"bob", "rita"})
      for (const json& l : Rows(Links(user))) Delete(user, l["NO"]);
  }

 public:
  // Names inside the root that decoding twice would change.
  static std::vector<std::string> Names() { return {"n%2fx", "n%252fx", "n%2ex", "n%5cx", "n%00x", "n%"}; }

 protected:

  // The administrator of the loopback login.
  json Admin(const std::string& route, const std::string& form) const {
    return svc_->Curl("--data " + Sh(form) + " " + Sh(svc_->Url(route))).Json();
  }
  // A POST of `body` as it goes on the wire.
  Reply Post(const std::string& user, const std::string& route, const std::string& body) const {
    return svc_->As(user, "--data " + Sh(body) + " " + Sh(svc_->Url(route)));
  }
  json Links(const std::string& user) const {
    return svc_->As(user, Sh(svc_->Url("/get-shareLink/api"))).Json();
  }
  json Favourites(const std::string& user) const {
    return svc_->As(user, Sh(svc_->Url("/get-collect/api"))).Json();
  }
  void Delete(const std::string& user, const std::string& id) const {
    Post(user, "/delete-shareLink", "id=" + id + "&name=" + user);
  }
  // The link of `user` to `win` (shared with the pages' double encoding).
  std::string Share(const std::string& user, const std::string& win) const {
    json r = Post(user, "/add-shareLink", "path=" + Enc(Enc(win))).Json();
    EXPECT_EQ(r["errCode"], 0) << r.dump();
    for (const json& l : Rows(Links(user)))
      if (l["Path"] == win) return l["NO"];
    ADD_FAILURE() << win << " not in " << Links(user).dump();
    return {};
  }
  json SetEdit(const std::string& user, const std::string& id, int edit) const {
    return Post(user, "/update-shareLink",
                "id=" + id + "&name=" + user + "&validTime=0&password=&edit=" + std::to_string(edit))
        .Json();
  }
  Reply Visit(const std::string& pathAndQuery, const std::string& extra = "") const {
    return svc_->Curl(extra + " " + Sh(svc_->Url(pathAndQuery)), kVisitorAddr);
  }
  // Everything outside bob's shared folder and names.
  std::string Outside() const {
    return TreeDigest(svc_->Native(), {svc_->Native("bob/pub"), svc_->Native("bob/names")});
  }
  static void ExpectNoSecret(const Reply& r) {
    for (const char* secret : kSecrets) EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body.substr(0, 300);
  }

  static Service* svc_;
};
Service* ShareRootsE2E::svc_ = nullptr;

// What one path form must give: a refusal in the route's own words, or the
// one object inside the root it names, or (inside the root, no such object)
// the route's "unexist".
enum class Want { kRefused, kInside, kUnexist };

struct Form {
  std::string label;
  std::string wire;  // the field's value as it goes on the wire
  Want want;
  std::string win;   // kInside: the object the link or favourite names
};

std::vector<Form> OwnerForms(const Service& s) {
  const std::string r = s.Win("bob");
  const std::string out = s.Win("x/secret");
  std::vector<Form> forms = {
      {"plain outside", Enc(out), Want::kRefused, ""},
      {"dot-dot", Enc(r + "/../x/secret"), Want::kRefused, ""},
      {"prefix sibling", Enc(s.Win("bobx/secret.txt")), Want::kRefused, ""},
      {"prefix sibling folder", Enc(s.Win("bobx")), Want::kRefused, ""},
      {"sibling by dot-dot", Enc(r + "/../bobx"), Want::kRefused, ""},
      {"once encoded", Enc(Enc(out)), Want::kRefused, ""},
      {"twice encoded", Enc(Enc(Enc(out))), Want::kRefused, ""},
      {"thrice encoded", Enc(Enc(Enc(Enc(out)))), Want::kRefused, ""},
      {"%2f with dot-dot", Enc(r + "%2f..%2fx%2fsecret"), Want::kRefused, ""},
      {"%2f and backslash", Enc(r + "%2f..\\x%2fsecret"), Want::kRefused, ""},
      {"the pages' double encoding", Enc(Enc(r + "/../x/secret")), Want::kRefused, ""},
      // The turn-over: "a%2fb" one part to one decoding, two to the next.
      {"turn-over", r + "%2fa%252fb/../../x/secret", Want::kUnexist, ""},
      {"turn-over, one level more", r + "%2fa%252fb%252fc/../../../x/secret", Want::kUnexist, ""},
      {"turn-over, the pages' encoding", Enc(Enc(r + "/a%2fb/../../x/secret")), Want::kRefused, ""},
      {"NUL", Enc(r + "/names%2f%00"), Want::kRefused, ""},
      {"broken escape", Enc(r + "%2fnames%2"), Want::kRefused, ""},
      {"a file through the pages", Enc(Enc(s.Win("bob/pub/q%2f..%2fsib.txt"))), Want::kInside,
       s.Win("bob/pub/q%2f..%2fsib.txt")},
      {"a folder, trailing slash", Enc(Enc(r + "/pub/")), Want::kInside, s.Win("bob/pub")},
  };
  for (const std::string& n : ShareRootsE2E::Names())
    forms.push_back({"name " + n, Enc(Enc(s.Win("bob/names/" + n))), Want::kInside, s.Win("bob/names/" + n)});
  return forms;
}

TEST_F(ShareRootsE2E, LinksAndFavouritesOnlyOfObjectsInsideTheRoot) {
  const std::string root = svc_->Win("bob");
  const std::string digest = Outside();
  struct Route {
    const char* route;
    const char* outsideText;  // the refusal's user-log entry
    std::function<json(const std::string& user)> list;
  };
  const Route routes[] = {
      {"/add-shareLink", "add share link failed, path permissions error", [&](auto& u) { return Links(u); }},
      {"/add-collect", "add collect file failed, path permissions error", [&](auto& u) { return Favourites(u); }},
  };
  for (const Route& route : routes) {
    for (const Form& f : OwnerForms(*svc_)) {
      SCOPED_TRACE(std::string(route.route) + " " + f.label + ": " + f.wire.substr(0, 200));
      Reply r = Post("bob", route.route, "path=" + f.wire);
      ExpectNoSecret(r);
      json j = r.Json();
      ASSERT_TRUE(j.is_object()) << r.status << " " << r.body;
      switch (f.want) {
        case Want::kRefused:
          EXPECT_EQ(j["errCode"], 1002) << r.body;
          EXPECT_EQ(j["errMsg"], "访问权限不足(" + root + ")");
          break;
        case Want::kUnexist:
          EXPECT_EQ(j["errCode"], 1) << r.body;
          EXPECT_NE(j["errMsg"].get<std::string>().find("unexist"), std::string::npos) << r.body;
          break;
        case Want::kInside:
          EXPECT_EQ(j["errCode"], 0) << r.body;
          break;
      }
      // Whatever the answer, every entry names an object inside the root,
      // and the page shows it as inside.
      for (const json& e : Rows(route.list("bob"))) {
        const std::string p = e["Path"];
        EXPECT_TRUE(p == root || p.rfind(root + "/", 0) == 0) << p;
        EXPECT_EQ(e["IsContain"], true) << p;
      }
      if (f.want == Want::kInside) {
        bool named = false;
        for (const json& e : Rows(route.list("bob"))) named = named || e["Path"] == f.win;
        EXPECT_TRUE(named) << route.list("bob").dump();
      }
    }
    EXPECT_TRUE(svc_->Logged("bob", route.outsideText));
  }
  EXPECT_EQ(Outside(), digest);
}

TEST_F(ShareRootsE2E, VisitorsGetExactlyTheSharedObject) {
  const std::string pub = svc_->Win("bob/pub");
  const std::string folder = Share("bob", pub);
  const std::string file = Share("bob", svc_->Win("bob/pub/q%2f..%2fsib.txt"));
  ASSERT_EQ(SetEdit("bob", folder, 1)["errCode"], 0);
  const std::string digest = Outside();

  // The link to the file whose name holds "%2f.." serves that file.
  EXPECT_EQ(Visit("/download-shareFile?id=" + file).body, "INNER");
  EXPECT_EQ(Visit("/online-shareFile?id=" + file).body, "INNER");
  EXPECT_EQ(Visit("/share-fileManagement/f?action=download&shareID=" + file).body, "INNER");

  const std::string r = svc_->Win("bob");
  struct Asked {
    std::string label;
    std::string wire;
  };
  const std::vector<Asked> outside = {
      {"dot-dot", Enc(pub + "/../sib.txt")},
      {"dot-dot out of the root", Enc(pub + "/../../x/secret")},
      {"sibling", Enc(svc_->Win("bob/pubx/p.txt"))},
      {"sibling folder", Enc(svc_->Win("bob/pubx"))},
      {"%2f with dot-dot", Enc(pub + "%2f..%2fsib.txt")},
      {"as the server receives a%2fb", Enc(pub + "/a%2fb/../../../x/secret")},
      {"turn-over", pub + "%2fa%252fb/../../../x/secret"},
      {"once encoded", Enc(Enc(pub + "/../sib.txt"))},
      {"twice encoded", Enc(Enc(Enc(pub + "/../sib.txt")))},
      {"thrice encoded", Enc(Enc(Enc(Enc(pub + "/../sib.txt"))))},
      {"NUL", Enc(pub + "/a.txt%2f%00")},
      {"outside the root", Enc(svc_->Win("x/secret"))},
  };
  const std::string refusal = json{{"errCode", 1}, {"errMsg", "访问权限不足(" + pub + ")"}}.dump();
  for (const Asked& a : outside) {
    SCOPED_TRACE(a.label + ": " + a.wire);
    for (const char* action : {"", "&action=download"}) {
      Reply got = Visit("/share-fileManagement/x?shareID=" + folder + action + "&path=" + a.wire);
      ExpectNoSecret(got);
      EXPECT_EQ(got.Json(), json::parse(refusal)) << got.body.substr(0, 300);
    }
    // The editing visitor writes nowhere outside the folder.
    const std::string local = svc_->Dir() + "/up.txt";
    WriteText(local, "UPLOADED");
    std::vector<Reply> writes = {
        Visit("/create-folder?id=" + folder, "--data " + Sh("path=" + a.wire + "%2fmade")),
        Visit("/create-file?id=" + folder, "--data " + Sh("path=" + a.wire + "%2fmade.txt")),
        Visit("/upload-file?id=" + folder,
              "--form-string " + Sh("path=" + FormValue(a.wire)) + " -F " + Sh("file=@" + local + ";filename=up.txt")),
    };
    for (const Reply& w : writes) {
      ExpectNoSecret(w);
      json j = w.Json();
      EXPECT_EQ(j["errCode"], 1002) << w.body;
      EXPECT_EQ(j["errMsg"], "访问权限不足(" + pub + ")") << w.body;
    }
    EXPECT_EQ(Outside(), digest);
  }
  // A link to one file admits that file alone, not the file the decoded
  // name would name.
  for (const std::string& beside : {svc_->Win("bob/pub/sib.txt"), svc_->Win("bob/pub/q/../sib.txt"), pub}) {
    SCOPED_TRACE(beside);
    Reply got = Visit("/share-fileManagement/x?action=download&shareID=" + file + "&path=" + Enc(beside));
    ExpectNoSecret(got);
    EXPECT_EQ(got.Json()["errMsg"], "访问权限不足(" + svc_->Win("bob/pub/q%2f..%2fsib.txt") + ")") << got.body;
  }
  // Inside, the same routes work.
  EXPECT_EQ(Visit("/share-fileManagement/x?action=download&shareID=" + folder + "&path=" + Enc(pub + "/sub/b.txt")).body,
            "PUB-B");
  EXPECT_EQ(Visit("/create-folder?id=" + folder, "--data " + Sh("path=" + Enc(pub + "/made"))).Json()["errCode"], 0);
  EXPECT_TRUE(fs::is_directory(svc_->Native("bob/pub/made")));
  Reply page = Visit("/share-fileManagement/x?shareID=" + folder);
  EXPECT_NE(page.body.find("a.txt"), std::string::npos);
  ExpectNoSecret(page);
}

// The editing tools of the visitor's folder page (its script names the
// button whatever the link allows).
constexpr std::string_view kNewFolderButton = "id=\"btn-newfolder\"";

TEST_F(ShareRootsE2E, ALinkServesOnlyWhileItLiesInItsOwnersRootAndRights) {
  const std::string pub = svc_->Win("bob/pub");
  const std::string folder = Share("bob", pub);
  const std::string file = Share("bob", svc_->Win("bob/pub/a.txt"));
  ASSERT_EQ(SetEdit("bob", folder, 1)["errCode"], 0);
  EXPECT_EQ(Visit("/download-shareFile?id=" + file).body, "PUB-A");
  EXPECT_NE(Visit("/share-fileManagement/x?shareID=" + folder).body.find(kNewFolderButton), std::string::npos);

  // The owner's root moves: the links serve nothing, the owner's page shows
  // them outside.
  ASSERT_EQ(Admin("/update-localFileUser", "username=bob&rootDir=" + Enc(svc_->Win("bob/names")))["errCode"], 0);
  Reply gone = Visit("/download-shareFile?id=" + file);
  EXPECT_EQ(gone.Json()["errCode"], 1) << gone.body;
  EXPECT_EQ(gone.Json()["errMsg"], "not file:" + svc_->Win("bob/pub/a.txt"));
  EXPECT_EQ(Visit("/online-shareFile?id=" + file).status, 404);
  EXPECT_EQ(Visit("/share-fileManagement/x?shareID=" + folder).Json()["errMsg"], "访问权限不足(" + pub + ")");
  EXPECT_EQ(Visit("/create-folder?id=" + folder, "--data " + Sh("path=" + Enc(pub + "/made"))).Json()["errCode"], 1002);
  EXPECT_FALSE(fs::exists(svc_->Native("bob/pub/made")));
  for (const json& l : Rows(Links("bob"))) EXPECT_EQ(l["IsContain"], false) << l.dump();

  // Back in the root, but read-only: visitors read and write nothing.
  ASSERT_EQ(Admin("/update-localFileUser", "username=bob&readOnly=yes&rootDir=" + Enc(svc_->Win("bob")))["errCode"], 0);
  EXPECT_EQ(Visit("/download-shareFile?id=" + file).body, "PUB-A");
  json w = Visit("/create-folder?id=" + folder, "--data " + Sh("path=" + Enc(pub + "/made"))).Json();
  EXPECT_EQ(w["errCode"], 1);
  EXPECT_EQ(w["errMsg"], "权限不足，权限为只读");
  EXPECT_FALSE(fs::exists(svc_->Native("bob/pub/made")));
  EXPECT_EQ(Visit("/share-fileManagement/x?shareID=" + folder).body.find(kNewFolderButton), std::string::npos);
  for (const json& l : Rows(Links("bob"))) EXPECT_EQ(l["Edit"], false) << l.dump();

  // An administrator's link keeps the whole machine.
  json made = svc_->Curl("--data " + Sh("path=" + Enc(Enc(svc_->Win("x/secret")))) + " " +
                         Sh(svc_->Url("/add-shareLink"))).Json();
  ASSERT_EQ(made["errCode"], 0) << made.dump();
  std::string adminLink;
  for (const json& l : Rows(svc_->Curl(Sh(svc_->Url("/get-shareLink/api"))).Json()))
    if (l["Path"] == svc_->Win("x/secret")) adminLink = l["NO"];
  EXPECT_EQ(Visit("/download-shareFile?id=" + adminLink).body, "OUTSIDE-SECRET");
  svc_->Curl("--data " + Sh("id=" + adminLink + "&name=nologin") + " " + Sh(svc_->Url("/delete-shareLink")));
}

TEST_F(ShareRootsE2E, AReadOnlyOwnersLinkIsNeverEditing) {
  const std::string id = Share("rita", svc_->Win("rita/pub"));
  json r = SetEdit("rita", id, 1);
  EXPECT_EQ(r["errCode"], 1) << r.dump();
  EXPECT_EQ(r["errMsg"], "权限为只读，分享链接不能开启编辑");
  EXPECT_TRUE(svc_->Logged("rita", "update share link(" + id + ") failed, owner(rita) is readonly"));
  // Nor through an administrator's change of it.
  EXPECT_EQ(svc_->Curl("--data " + Sh("id=" + id + "&name=rita&validTime=0&password=&edit=2") + " " +
                       Sh(svc_->Url("/update-shareLink"))).Json()["errCode"], 1);
  for (const json& l : Rows(Links("rita"))) EXPECT_EQ(l["Edit"], false);
  // The other changes still go.
  EXPECT_EQ(SetEdit("rita", id, 0)["errCode"], 0);
  const std::string local = svc_->Dir() + "/up.txt";
  WriteText(local, "UPLOADED");
  const std::string pub = svc_->Win("rita/pub");
  for (const Reply& w : {Visit("/create-folder?id=" + id, "--data " + Sh("path=" + Enc(pub + "/made"))),
                         Visit("/create-file?id=" + id, "--data " + Sh("path=" + Enc(pub + "/made.txt"))),
                         Visit("/upload-file?id=" + id, "--form-string " + Sh("path=" + pub) + " -F " +
                                                            Sh("file=@" + local + ";filename=up.txt"))}) {
    EXPECT_EQ(w.Json()["errMsg"], "权限不足，权限为只读") << w.body;
  }
  EXPECT_EQ(fs::directory_iterator(svc_->Native("rita/pub"))->path().filename(), "r.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(svc_->Native("rita/pub")), fs::directory_iterator()), 1);
}

// Names that a bare Content-Disposition filename would split, cut or turn
// into a parameter, as curl -OJ saves them (curl reads only the quoted
// filename and keeps neither '"' nor '\': those two are the browser test's).
TEST_F(ShareRootsE2E, DownloadsKeepTheirNamesInCurl) {
  const std::vector<std::string> names = {"a,b.txt", "a;b.txt", "résumé 中文.txt", "x; filename*=x.html",
                                          "tab\tname.txt"};
  const std::string into = svc_->Dir() + "/saved";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    WriteText(svc_->Native("bob/dl/" + name), "BODY " + name);
    const std::string win = svc_->Win("bob/dl/" + name);
    const std::string file = Share("bob", win);
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"download-file", "--interface 127.0.0.2 -b " + Sh(svc_->Jar("bob")) + " " +
                              Sh(svc_->Url("/download-file/?path=" + Enc(Enc(win))))},
        {"download-shareFile", "--interface " + std::string(kVisitorAddr) + " " +
                                   Sh(svc_->Url("/download-shareFile?id=" + file))},
        {"share page", "--interface " + std::string(kVisitorAddr) + " " +
                           Sh(svc_->Url("/share-fileManagement/f?action=download&shareID=" + file))},
    };
    for (const auto& [label, args] : routes) {
      SCOPED_TRACE(label);
      fs::remove_all(into);
      fs::create_directories(into);
      auto [rc, out] = RunCommand("cd " + Sh(into) + " && curl -s -OJ " + args + " 2>&1");
      EXPECT_EQ(rc, 0) << out;
      std::vector<std::string> saved;
      for (const auto& e : fs::directory_iterator(into)) saved.push_back(e.path().filename().string());
      // curl drops the control character the header cannot carry.
      std::string want = name;
      std::erase(want, '\t');
      EXPECT_EQ(saved, std::vector<std::string>{want});
      if (saved.size() == 1) {
        EXPECT_EQ(ReadText(into + "/" + saved[0]), "BODY " + name);
      }
    }
  }
}

// ---- The route table: every route that takes a path goes through the step ---

struct PathRoute {
  const char* method;
  const char* pattern;
  bool ownAdmission;  // admitted by its own rule (office callers, peer tokens), not by the step
};

// clang-format off
const PathRoute kPathRoutes[] = {
    {"GET", "file-management/*t", false}, {"GET", "find-files/*t", false},
    {"GET", "download-file/*t", false}, {"GET", "download-folder", false}, {"POST", "gzip-folder", false},
    {"GET", "open-file/*p", false}, {"GET", "get-thumbnail/*p", false}, {"GET", "open-text/*t", false},
    {"POST", "save-text", false}, {"POST", "upload-file", false}, {"POST", "upload-folder", false},
    {"POST", "folder-exist", false}, {"POST", "file-exist", false}, {"POST", "muti-file-exist", false},
    {"POST", "create-folder", false}, {"POST", "create-file", false}, {"POST", "move-object", false},
    {"DELETE", "delete-object", false}, {"POST", "rename-object", false},
    {"POST", "add-collect", false}, {"POST", "add-shareLink", false},
    {"GET", "share-fileManagement/*p", false}, {"GET", "online-shareFile", false}, {"GET", "download-shareFile", false},
    {"POST", "save-file", true}, {"GET", "import-file", true},
    {"POST", "file-stat", true}, {"POST", "read-dir", true}, {"POST", "remove-all", true},
    {"POST", "mkdir-all", true}, {"POST", "upload-http-file", true},
};
// clang-format on

TEST(PathRouteTable, EveryPathRouteHasTheFileStep) {
  std::set<std::pair<std::string, std::string>> stepped, listed;
  for (const auto& row : Table())
    if (row.file) stepped.insert({row.method, row.pattern});
  for (const PathRoute& p : kPathRoutes) {
    SCOPED_TRACE(std::string(p.method) + " " + p.pattern);
    if (p.ownAdmission) {
      EXPECT_FALSE(stepped.count({p.method, p.pattern}));
      continue;
    }
    listed.insert({p.method, p.pattern});
    EXPECT_TRUE(stepped.count({p.method, p.pattern})) << "a path route registered without the file step";
  }
  for (const auto& key : stepped) EXPECT_TRUE(listed.count(key)) << key.first << " " << key.second << " is not listed";
}

// Beside the root lies a file whose name holds "%2f" (the root "r" and the
// file "r%2fdata"): a path that names it reaches, once decoded, the file
// "r/data" inside the root. Every route of the table that an account may
// call, sent that path in each path field, acts on the inside file or
// refuses; none reads, lists or changes the one beside.
TEST_F(ShareRootsE2E, EveryRouteActsOnThePathItChecked) {
  const Service& s = *svc_;
  WriteText(s.Native("r/data"), "INSIDE-FILE");
  WriteText(s.Native("r/dir/in.txt"), "INSIDE-DIR");
  WriteText(s.Native("r%2fdata"), "BESIDE-FILE");
  WriteText(s.Native("r%2fdir/in.txt"), "BESIDE-DIR");
  ASSERT_EQ(Admin("/update-localFileUser", "username=bob&rootDir=" + Enc(s.Win("r")))["errCode"], 0);
  ASSERT_TRUE(s.Login("bob", "bobpw123"));
  const std::string data = s.Win("r%2fdata"), dir = s.Win("r%2fdir");
  const std::string beside = TreeDigest(s.Native(), {s.Native("r")});

  // Where the answer shows which file was used: the checked one inside.
  EXPECT_EQ(s.As("bob", Sh(s.Url("/download-file/?path=" + Enc(data)))).body, "INSIDE-FILE");
  EXPECT_EQ(s.As("bob", Sh(s.Url("/open-file/d?path=" + Enc(data)))).body, "INSIDE-FILE");
  EXPECT_EQ(s.As("bob", Sh(s.Url("/open-text/api?path=" + Enc(data)))).Json()["content"], "INSIDE-FILE");
  EXPECT_EQ(Post("bob", "/file-exist", "path=" + Enc(data)).Json()["errMsg"], "文件存在");
  ASSERT_EQ(Post("bob", "/add-shareLink", "path=" + Enc(data)).Json()["errCode"], 0);
  EXPECT_EQ(Links("bob")["data"][0]["Path"], s.Win("r/data"));
  ASSERT_EQ(Post("bob", "/add-collect", "path=" + Enc(dir)).Json()["errCode"], 0);
  EXPECT_EQ(Favourites("bob")["data"][0]["Path"], s.Win("r/dir"));
  const std::string id = Links("bob")["data"][0]["NO"];
  EXPECT_EQ(Visit("/download-shareFile?id=" + id).body, "INSIDE-FILE");

  // Every route an account may call, every path field set.
  const std::set<std::string> skipped = {"restart-proccess", "logout", "logout/api", "user-logout", "login",
                                         "close-fileservice", "delete-object", "rename-object"};
  const std::string fields = "path=" + Enc(data) + "&destPath=" + Enc(dir) + "&name=" + Enc("r%2fdata") +
                             "&rename=x&content=CHANGED&keyword=in&shareID=" + id + "&id=" + id;
  for (const auto& row : Table()) {
    if (row.access.who == controllers::Access::kAdmin || skipped.count(row.pattern)) continue;
    std::string path = "/" + row.pattern;
    if (size_t star = path.find('*'); star != std::string::npos) path.erase(star);
    SCOPED_TRACE(row.method + " " + path);
    Reply r = row.method == "GET"    ? s.As("bob", Sh(s.Url(path + "?" + fields)))
              : row.method == "POST" ? s.As("bob", "--data " + Sh(fields) + " " + Sh(s.Url(path + "?" + fields)))
                                     : s.As("bob", "-X " + row.method + " " + Sh(s.Url(path + "?" + fields)));
    EXPECT_EQ(r.body.find("BESIDE-"), std::string::npos) << r.body.substr(0, 300);
    EXPECT_EQ(TreeDigest(s.Native(), {s.Native("r")}), beside);
    ASSERT_TRUE(s.Running()) << s.Output();
  }
  // The deletion last: it takes the inside file.
  EXPECT_EQ(s.As("bob", "-X DELETE " + Sh(s.Url("/delete-object?path=" + Enc(data)))).Json()["errCode"], 0);
  EXPECT_FALSE(fs::exists(s.Native("r/data")));
  EXPECT_EQ(ReadText(s.Native("r%2fdata")), "BESIDE-FILE");
}

}  // namespace
}  // namespace writetest
