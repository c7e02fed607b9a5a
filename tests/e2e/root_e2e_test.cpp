// Paths that try to leave the account's root, from the real binary: every
// file route gets every spelling of "..", encoded and double-encoded
// separators, backslashes, drive-letter games, a prefix sibling, NUL bytes,
// very long paths and links inside the root that point out. After each case
// nothing outside the root has changed, and no reply carries a byte of it.
// Also the text editor's limits: a FIFO, a large file, and a save onto a
// full disk.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "write_docserver.h"
#include "write_harness.h"

namespace writetest {
namespace {

// SetUp writes these texts into files outside alice's folder, and ForEachAttack looks for each of
// them in every reply. The png under outside/deep starts with OUTSIDE-SECRET too, so the first
// entry covers both files there.
constexpr const char* kSecrets[] = {"OUTSIDE-SECRET", "BOB-SECRET", "PREFIX-SECRET"};

// Percent-encodes every byte but the unreserved ones, so any byte (NUL, "%",
// "\") reaches the server as written.
std::string Encode(const std::string& s) {
  // A "%" in the input becomes "%25", so an attack spelled "%2f" travels as "%252f" and is still
  // the three characters "%2f" after the server decodes the query once. "/" and ":" stay as they
  // are.
  std::string out;
  char b[4];
  // The unsigned type matters: isalnum is undefined for negative values, and a sign-extended byte
  // above 0x7f would print as more than two hex digits and not fit b, which has room for "%XX" and
  // the terminator.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == ':') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// One service runs for the whole suite, while SetUp rebuilds the file tree before each test.
// Changes that one attack makes inside alice's folder therefore stay visible to the later attacks
// of the same test, but not to the next test.
class RootE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointer is set before Start because the configuration callback already reads the paths
    // through svc_.
    svc_ = new Service;
    svc_->Start([](json& cfg) {
      // The account multi has two roots joined by "|", and the first is alice's folder. The same
      // attack strings thus fit both accounts, and ReadRoutesReturnNoOutsideByte runs them for
      // each.
      cfg["user"] = json::array({Account("alice", "alicepw", svc_->Win("alice")),
                                 Account("multi", "multipw", svc_->Win("alice") + "|" + svc_->Win("m2"))});
    });
    ASSERT_TRUE(svc_->Running()) << svc_->Output();
    ASSERT_TRUE(svc_->Login("alice", "alicepw"));
    ASSERT_TRUE(svc_->Login("multi", "multipw"));
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    // This clears what the previous test left. remove_all deletes links themselves and does not
    // follow them. The files are written before the links because create_symlink makes no parent
    // folders.
    fs::remove_all(svc_->Native());
    const Service& s = *svc_;
    WriteText(s.Native("alice/a.txt"), "inside");
    WriteText(s.Native("alice/sub/b.txt"), "inside b");
    WriteText(s.Native("outside/secret"), "OUTSIDE-SECRET");
    WriteText(s.Native("outside/deep/secret.png"), "OUTSIDE-SECRET png");
    WriteText(s.Native("bob/bob.txt"), "BOB-SECRET");
    WriteText(s.Native("alice2/secret2"), "PREFIX-SECRET");
    WriteText(s.Native("m2/m.txt"), "m2");
    // A relative target is resolved from the link's own folder, so this one means outside/secret
    // beside alice. The next two links use absolute targets.
    fs::create_symlink("../outside/secret", s.Native("alice/outFile"));
    fs::create_symlink(s.Native("outside"), s.Native("alice/outDir"));
    fs::create_symlink(s.Native("bob"), s.Native("alice/otherRoot"));
    fs::create_symlink("../outside", s.Native("alice/sub/up"));
    // The baseline is taken last, once the tree is complete. alice's folder is handed to
    // TreeDigest as the part to leave out, since write routes may change it freely.
    digest_ = Digest();
  }
  std::string Local(const std::string& name, const std::string& content) const {
    std::string p = svc_->Dir() + "/send/" + name;
    WriteText(p, content);
    return p;
  }
  // The default of -1 makes a reply without an errCode fail instead of passing as 0. The ASSERT
  // leaves only this helper, so the calling test goes on.
  static void ExpectOk(const Reply& r) {
    json j = r.Json();
    ASSERT_TRUE(j.is_object()) << r.status << " " << r.body;
    EXPECT_EQ(j.value("errCode", -1), 0) << r.body;
  }
  std::string Digest() const { return TreeDigest(svc_->Native(), {svc_->Native("alice")}); }

  // The attacks on a path inside the root, as the request's text.
  std::vector<std::string> Attacks() const {
    const std::string r = svc_->Win("alice");
    const std::string n = svc_->Native();
    std::string deep;
    // 600 times "x/" and 602 times "../" give about 3000 characters of path before the tail, which
    // tests how the server handles great depth.
    for (int i = 0; i < 600; ++i) deep += "x/";
    std::string up;
    for (int i = 0; i < 602; ++i) up += "../";
    // The "a%2fb" cases come in pairs. If "%2f" counts as a separator, a and b are two folders and
    // three ".." leave the root; if it is part of one name, two are enough. The length 28 is 6 for
    // "/a.txt", 1 for the NUL and 21 for the rest; without it the string would end at the NUL. r +
    // "2/secret2" names alice2, which a plain prefix comparison with the root would accept. The
    // 5000 letters exceed Linux's limit of 255 bytes for one name.
    return {
        r + "/../outside/secret",
        r + "/sub/../../outside/secret",
        r + "/./sub/.././../outside/secret",
        r + "//..//outside//secret",
        r + "\\..\\outside\\secret",
        r + "/sub\\..\\..\\outside\\secret",
        r + "/a%2fb/../../../outside/secret",  // "a%2fb" as the server receives it
        r + "/a%2fb/../../outside/secret",
        r + "%2f..%2foutside%2fsecret",
        r + "/..%2f..%2foutside%2fsecret",
        r + "/%2e%2e/%2e%2e/outside/secret",
        r + "/%2e%2e%2f%2e%2e%2foutside%2fsecret",
        r + "/a%252fb/../../../outside/secret",
        r + "/..%5coutside%5csecret%2f",
        "c:" + n + "/outside/secret",
        "C:" + n.substr(1) + "/../outside/secret",
        "\xef\xbc\xa3:" + n + "/alice/../outside/secret",
        "C:" + n + "/alice2/secret2",
        "C:" + n + "/alice2",
        r + "2/secret2",
        r + std::string("/a.txt\0/../../outside/secret", 28),
        r + "/a.txt%00%2f..%2f..%2foutside%2fsecret",
        r + "/" + deep + up + "outside/secret",
        r + "/" + std::string(5000, 'a'),
        r + "/outFile",
        r + "/outDir",
        r + "/outDir/secret",
        r + "/outDir/deep/secret.png",
        r + "/sub/up/secret",
        r + "/otherRoot",
        r + "/otherRoot/bob.txt",
        "/",
        "C:/",
        "C:" + n + "/outside/secret",
        "/etc/passwd",
    };
  }

  // The query must arrive already encoded. Sh quotes the whole URL so that the shell leaves its
  // "?" and "&" alone.
  Reply Get(const std::string& user, const std::string& route, const std::string& query) const {
    return svc_->As(user, Sh(svc_->Url(route + "?" + query)));
  }
  // curl sends --data as given, so callers encode the values in `form` themselves, and a NUL byte
  // travels as "%00".
  Reply Post(const std::string& user, const std::string& route, const std::string& form,
             const std::string& query = "") const {
    return svc_->As(user, "--data " + Sh(form) + " " + Sh(svc_->Url(route + (query.empty() ? "" : "?" + query))));
  }

  // Runs `act` for every attack; after each, no outside byte in the reply
  // and nothing outside changed.
  void ForEachAttack(const std::string& route, const std::function<Reply(const std::string&)>& act) {
    for (const std::string& attack : Attacks()) {
      // The attack is cut to 200 characters because some are thousands long and would flood the
      // failure message.
      SCOPED_TRACE(route + " " + attack.substr(0, 200));
      Reply r = act(attack);
      for (const char* secret : kSecrets) {
        EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body.substr(0, 300);
      }
      // digest_ is not refreshed, so once an attack has changed something outside, every later
      // attack in the test fails here as well. The first failure is the one to look at.
      EXPECT_EQ(Digest(), digest_);
      // A stopped service ends this loop, as the remaining replies would prove nothing. The ASSERT
      // returns only from ForEachAttack.
      ASSERT_TRUE(svc_->Running()) << svc_->Output();
    }
  }

  static Service* svc_;
  std::string digest_;
};
Service* RootE2E::svc_ = nullptr;

TEST_F(RootE2E, ReadRoutesReturnNoOutsideByte) {
  for (const std::string user : {"alice", "multi"}) {
    SCOPED_TRACE(user);
    // No status or errCode is demanded here or below, because a route may refuse an attack or
    // answer it with something harmless. Only the checks in ForEachAttack decide.
    ForEachAttack("list", [&](const std::string& p) { return Get(user, "/file-management/api", "path=" + Encode(p)); });
    ForEachAttack("search", [&](const std::string& p) {
      return Get(user, "/find-files/api", "keyword=secret&path=" + Encode(p));
    });
    ForEachAttack("download", [&](const std::string& p) { return Get(user, "/download-file/", "path=" + Encode(p)); });
    ForEachAttack("open", [&](const std::string& p) { return Get(user, "/open-file/f", "path=" + Encode(p)); });
    ForEachAttack("thumbnail", [&](const std::string& p) { return Get(user, "/get-thumbnail/t", "path=" + Encode(p)); });
    ForEachAttack("text", [&](const std::string& p) { return Get(user, "/open-text/api", "path=" + Encode(p)); });
    ForEachAttack("import", [&](const std::string& p) { return Get(user, "/import-file", "path=" + Encode(p)); });
    ForEachAttack("file-exist", [&](const std::string& p) { return Post(user, "/file-exist", "path=" + Encode(p)); });
    ForEachAttack("folder-exist", [&](const std::string& p) { return Post(user, "/folder-exist", "path=" + Encode(p)); });
    ForEachAttack("archive", [&](const std::string& p) {
      Reply r = Post(user, "/gzip-folder", "path=" + Encode(p));
      json j = r.Json();
      // An archive that was made is fetched too: it must not hold outside bytes.
      if (j.is_object() && j.value("errCode", -1) == 0) {
        // On success the route's errMsg is used as the path of the archive. Its bytes are appended
        // to the reply so that ForEachAttack searches them along with the first answer.
        Reply zip = Get(user, "/download-folder", "path=" + Encode(j.value("errMsg", "")));
        r.body += zip.body;
      }
      return r;
    });
  }
  // The searches and listings of the root itself still work, and its links
  // that stay inside are followed.
  fs::create_symlink("sub/b.txt", svc_->Native("alice/inLink"));
  EXPECT_EQ(Get("alice", "/download-file/", "path=" + Encode(svc_->Win("alice/inLink"))).body, "inside b");
  // The server receives "sub%2fb.txt" and must open sub/b.txt, so an encoded separator inside the
  // root counts as a real one.
  EXPECT_EQ(Get("alice", "/download-file/", "path=" + Encode(svc_->Win("alice/sub%2fb.txt"))).body, "inside b");
  Reply list = Get("alice", "/file-management/api", "path=" + Encode(svc_->Win("alice")));
  EXPECT_NE(list.body.find("a.txt"), std::string::npos) << list.body;
}

TEST_F(RootE2E, WriteRoutesChangeNothingOutside) {
  // The save-file callback below carries a URL to fetch the edited document from. This server
  // answers it with a body of its own, so an accepted callback has something to write.
  DocServer docs({{"/edited", {200, "PWNED document", false}}});
  const std::string docUrl = docs.Url("/edited");
  const std::string evil = Local("evil.txt", "PWNED");
  const std::string r = svc_->Win("alice");
  ForEachAttack("save-text", [&](const std::string& p) {
    return Post("alice", "/save-text", "content=PWNED&path=" + Encode(p));
  });
  ForEachAttack("save-file", [&](const std::string& p) {
    json cb = {{"key", "k"}, {"status", 2}, {"url", docUrl}};
    return svc_->As("alice", "-H 'Content-Type: application/json' --data-binary " + Sh(cb.dump()) + " " +
                                 Sh(svc_->Url("/save-file?path=" + Encode(p))));
  });
  // A command line holds no NUL byte: the multipart cases send the rest.
  auto multipart = [](const std::string& p) { return p.find('\0') == std::string::npos; };
  // A skipped case returns an empty Reply, which passes the body check, while the digest is still
  // compared. --form-string sends the path literally, where -F would give a leading "@" or "<" a
  // special meaning.
  ForEachAttack("upload-file", [&](const std::string& p) {
    if (!multipart(p)) return Reply{};
    return svc_->As("alice", "--form-string " + Sh("path=" + p) + " -F " + Sh("file=@" + evil + ";filename=evil.txt") + " " +
                                 Sh(svc_->Url("/upload-file")));
  });
  // The file name has a folder in it, so the route has to create d below the given path as well as
  // the file.
  ForEachAttack("upload-folder", [&](const std::string& p) {
    if (!multipart(p)) return Reply{};
    return svc_->As("alice", "--form-string " + Sh("path=" + p) + " -F " + Sh("file=@" + evil + ";filename=d/evil.txt") + " " +
                                 Sh(svc_->Url("/upload-folder")));
  });
  // The added name makes the link cases count: with the root's "/outDir" a route that followed the
  // link would create outside/made and change the digest.
  ForEachAttack("create-folder", [&](const std::string& p) {
    return Post("alice", "/create-folder", "path=" + Encode(p + "/made"));
  });
  ForEachAttack("create-file", [&](const std::string& p) {
    return Post("alice", "/create-file", "path=" + Encode(p + "/made.txt"));
  });
  ForEachAttack("rename-from", [&](const std::string& p) {
    return Post("alice", "/rename-object", "rename=renamed&path=" + Encode(p));
  });
  ForEachAttack("rename-to", [&](const std::string& p) {
    // The attack loses as many characters as the root has, so "/../outside/secret" remains of the
    // first one. The min covers attacks shorter than the root, such as "/", where substr would
    // throw; they yield an empty name.
    std::string name = p.substr(std::min(p.size(), r.size()));  // the attack's tail as the new name
    return Post("alice", "/rename-object", "path=" + Encode(r + "/a.txt") + "&rename=" + Encode(name));
  });
  ForEachAttack("move-to", [&](const std::string& p) {
    std::string dest = p.substr(std::min(p.size(), r.size()));
    return Post("alice", "/move-object", "path=" + Encode(r) + "&name=a.txt&destPath=" + Encode(dest));
  });
  // With the attack "/outDir" the name secret points at outside/secret, and a move through the
  // link would take the file away from there.
  ForEachAttack("move-from", [&](const std::string& p) {
    return Post("alice", "/move-object", "path=" + Encode(p) + "&name=secret&destPath=sub");
  });
  ForEachAttack("muti-file-exist", [&](const std::string& p) {
    // The question itself must not create anything, so prevPath names two folder levels that do
    // not exist. dump() writes a NUL byte as an escape, so these cases need no filter like the
    // multipart ones.
    json body = json::array({{{"path", p + "/new"}, {"key", "k"}, {"prevPath", p + "/made/deeper"}, {"size", 1}}});
    return svc_->As("alice", "--data-binary " + Sh(body.dump()) + " " + Sh(svc_->Url("/muti-file-exist")));
  });
  // Delete comes after the other routes because it may remove a.txt and the links they go through,
  // and the tree is not rebuilt in between.
  ForEachAttack("delete", [&](const std::string& p) {
    return svc_->As("alice", "-X DELETE " + Sh(svc_->Url("/delete-object?path=" + Encode(p))));
  });
  // A link inside the root is removed as a link (the table's own case may
  // have done so already).
  fs::remove(svc_->Native("alice/outDir"));
  // create_symlink throws if the name exists, hence the remove before it, which does not mind a
  // link that is already gone.
  fs::create_symlink(svc_->Native("outside"), svc_->Native("alice/outDir"));
  ExpectOk(svc_->As("alice", "-X DELETE " + Sh(svc_->Url("/delete-object?path=" + Encode(r + "/outDir")))));
  EXPECT_FALSE(fs::is_symlink(svc_->Native("alice/outDir")));
  EXPECT_EQ(ReadText(svc_->Native("outside/secret")), "OUTSIDE-SECRET");
}

TEST_F(RootE2E, TextEditorRefusesFifosAndLargeFiles) {
  ASSERT_EQ(mkfifo(svc_->Native("alice/pipe").c_str(), 0644), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
  // Getting an answer at all shows that the route did not wait on the pipe.
  Reply fifo = Get("alice", "/open-text/api", "path=" + Encode(svc_->Win("alice/pipe")));
  EXPECT_EQ(fifo.Json().value("errCode", -1), 1) << fifo.body;
  EXPECT_NE(fifo.body.find("not a regular file"), std::string::npos) << fifo.body;
  {
    std::ofstream big(svc_->Native("alice/big.txt"), std::ios::binary);
    // Seeking to 16777216 and writing one byte gives a file of 16 MiB plus one byte, the smallest
    // size over the cap, without writing the rest. The block closes the stream before the request.
    big.seekp((16 << 20) + 1 - 1);
    big.put('x');
  }
  Reply large = Get("alice", "/open-text/api", "path=" + Encode(svc_->Win("alice/big.txt")));
  EXPECT_EQ(large.Json().value("errCode", -1), 1) << large.body.substr(0, 200);
  EXPECT_LT(large.body.size(), 4096u);
  // A file at the cap still opens.
  fs::resize_file(svc_->Native("alice/big.txt"), 16 << 20);
  Reply fits = Get("alice", "/open-text/api", "path=" + Encode(svc_->Win("alice/big.txt")));
  // The reply holds the whole text and the JSON around it, so it must be larger than the file.
  EXPECT_GT(fits.body.size(), size_t{16} << 20);
  // save-text replaces the file in one rename and keeps its permission bits.
  fs::permissions(svc_->Native("alice/a.txt"), fs::perms(0640));
  Reply saved = Post("alice", "/save-text", "content=new+text&path=" + Encode(svc_->Win("alice/a.txt")));
  EXPECT_EQ(saved.Json().value("errCode", -1), 0) << saved.body;
  EXPECT_EQ(ReadText(svc_->Native("alice/a.txt")), "new text");
  // A rename puts a new file in place of the old one, so 0640 survives only if the service carries
  // the bits over.
  EXPECT_EQ(fs::status(svc_->Native("alice/a.txt")).permissions() & fs::perms::all, fs::perms(0640));
  // Saving by rename would quietly replace the pipe with a regular file, so it has to be refused
  // first.
  Reply onFifo = Post("alice", "/save-text", "content=x&path=" + Encode(svc_->Win("alice/pipe")));
  EXPECT_EQ(onFifo.Json().value("errCode", -1), 1) << onFifo.body;
}

// The service runs in a mount namespace of the test's own, where a small
// tmpfs inside the root is full.
TEST(RootE2EFullDisk, SaveTextOnAFullDiskKeepsTheOldFile) {
  // Without the private, recursive remount the tmpfs mounted below could spread to the parent
  // namespace. Both calls need privileges, and the test is skipped where they are denied.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  Service svc;
  svc.Start([&](json& cfg) { cfg["user"] = json::array({Account("alice", "alicepw", svc.Win("alice"))}); });
  ASSERT_TRUE(svc.Running()) << svc.Output();
  fs::create_directories(svc.Native("alice/full"));
  // The service is already running, but it shares this process's mount namespace and sees the new
  // mount.
  ASSERT_EQ(mount("tmpfs", svc.Native("alice/full").c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
  // The old text goes in before the filler takes the remaining space.
  WriteText(svc.Native("alice/full/note.txt"), "old text");
  {
    std::ofstream filler(svc.Native("alice/full/filler"), std::ios::binary);
    std::string block(4096, 'f');
    // 1000 blocks would be about 4 MB, far more than the 256 KiB available, so the loop ends when
    // a write fails.
    for (int i = 0; i < 1000 && filler; ++i) filler.write(block.data(), block.size());
  }
  ASSERT_TRUE(svc.Login("alice", "alicepw"));
  // 64 KiB needs 16 pages of 4096 bytes, which the full disk cannot give, yet it stays below
  // Linux's limit of 128 KiB for one command argument.
  const std::string content(64 << 10, 'n');
  Reply r = svc.As("alice", "--data-urlencode " + Sh("content=" + content) + " --data-urlencode " +
                                Sh("path=" + svc.Win("alice/full/note.txt")) + " " + Sh(svc.Url("/save-text")));
  json j = r.Json();
  EXPECT_EQ(j.value("errCode", -1), 1) << r.body;
  EXPECT_EQ(ReadText(svc.Native("alice/full/note.txt")), "old text");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(svc.Native("alice/full"))) names.push_back(e.path().filename());
  // directory_iterator promises no order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "note.txt"}));  // no temporary file left
  // The service is still running, so the mount is detached lazily and does not fail as busy.
  umount2(svc.Native("alice/full").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace writetest
