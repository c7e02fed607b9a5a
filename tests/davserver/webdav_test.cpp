/*
 * Tests the WebDAV handler from request to answer over a real temporary tree, without sockets.
 * HandlerTest sets up a handler with a Dir and a new lock system, and Do builds a request, runs it
 * through ServeHTTP and returns what a client would see. The tests check status, headers and body
 * and then look at the disk, since a refused request must leave files as they were. Locks and
 * files persist between the requests of one test, so the order of the steps matters, and a lock's
 * token is carried from one answer into later If and Lock-Token headers.
 */
#include "davserver/webdav/webdav.h"
#include "davserver/webdav/xml.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "fs_fixture.h"
#include "no_unnamed_files.h"
#include "test_util.h"

namespace webdav {
namespace {

using davtest::Answer;

// Asks for an exclusive write lock. The owner holds markup, which the answer to LOCK has to give
// back unchanged.
const char* kLockBody =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href></D:owner></D:lockinfo>";

class HandlerTest : public davtest::TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    MkDir("root");
    Use(Win("root"));
  }
  // Serves `root` through the same handler but with a new lock system, so calling it in the middle
  // of a test also drops the locks taken so far.
  void Use(const std::string& root) {
    h_.Prefix = "/";
    h_.FileSystem = std::make_shared<Dir>(root);
    h_.LockSystem = NewMemLS();
  }
  // A request of the client at host "h", its body held whole.
  Answer Do(const std::string& method, const std::string& path, davtest::FieldList hdrs = {}, std::string body = "") {
    // The host matters beyond the formality: absolute URLs in Destination and If headers count as
    // this server's when they name "h".
    hdrs.insert(hdrs.begin(), {"Host", "h"});
    auto r = davtest::MakeRequest(method, path, hdrs, std::move(body));
    return davtest::Exchange([this](http::Request& q, http::Response& a) { h_.ServeHTTP(q, a); }, *r);
  }
  // The header carries the token in angle brackets, which are cut off here. Without a token the
  // result is empty, which callers check before they use it.
  std::string LockToken(const Answer& a) {
    std::string t = a.Header("Lock-Token");
    return t.size() > 2 ? t.substr(1, t.size() - 2) : "";
  }
  std::vector<std::string> Hrefs(const std::string& body) {
    std::vector<std::string> out;
    // Takes the text between an opening tag, eight characters long, and the next "<". Sorting
    // frees callers from the order of the listing, so tests about order must not use this.
    for (size_t i = body.find("<D:href>"); i != std::string::npos; i = body.find("<D:href>", i)) {
      i += 8;
      out.push_back(body.substr(i, body.find('<', i) - i));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Handler h_;
};

TEST_F(HandlerTest, DispatchAndPrefix) {
  // Methods are case-sensitive, so "get" is as unknown as "FROB".
  Answer a = Do("get", "/x");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "Bad Request");
  EXPECT_EQ(Do("FROB", "/").status, 400);
  // The path does not begin with the prefix "/", so it names nothing here.
  a = Do("GET", "relative");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "Not Found");
  // A handler with neither a file system nor a lock system answers 500 instead of using them.
  Handler bare;
  auto r = davtest::MakeRequest("GET", "/");
  EXPECT_EQ(davtest::Exchange([&bare](http::Request& q, http::Response& a) { bare.ServeHTTP(q, a); }, *r).status, 500);
}

TEST_F(HandlerTest, Options) {
  Write("root/f", "x");
  MkDir("root/d");
  struct Case {
    const char* path;
    const char* allow;
  };
  // Allow depends on what the path holds: nothing, a folder or a file. A missing name can be
  // created or locked, a folder offers neither GET nor PUT, and a file offers both.
  for (const Case& c : {Case{"/missing", "OPTIONS, LOCK, PUT, MKCOL"},
                        Case{"/d", "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"},
                        Case{"/f", "OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT"}}) {
    SCOPED_TRACE(c.path);
    Answer a = Do("OPTIONS", c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Allow"), c.allow);
    EXPECT_EQ(a.Header("DAV"), "1, 2");
    EXPECT_EQ(a.Header("MS-Author-Via"), "DAV");
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(HandlerTest, GetHeadPostAndRanges) {
  Write("root/f.txt", "0123456789");
  MkDir("root/d");
  // A folder has no content to send, so the three reading methods are refused alike.
  for (const char* m : {"GET", "HEAD", "POST"}) EXPECT_EQ(Do(m, "/d").status, 405) << m;
  Answer a = Do("GET", "/f.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "0123456789");
  EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("Content-Length"), "10");
  const std::string etag = a.Header("ETag");
  EXPECT_FALSE(etag.empty());
  EXPECT_EQ(Do("POST", "/f.txt").body, "0123456789");
  // The length is that of the content a GET would send, although no body follows.
  a = Do("HEAD", "/f.txt");
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("Content-Length"), "10");
  // Both ends of a range are included, so 2-4 is three bytes. "-3" means the last three, and a
  // start at 20 lies past the ten bytes there are.
  a = Do("GET", "/f.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "234");
  EXPECT_EQ(a.Header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(Do("GET", "/f.txt", {{"Range", "bytes=-3"}}).body, "789");
  EXPECT_EQ(Do("GET", "/f.txt", {{"Range", "bytes=20-"}}).status, 416);
  EXPECT_EQ(Do("GET", "/f.txt", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(Do("GET", "/f.txt", {{"If-Match", "\"other\""}}).status, 412);
  // If-Range names another version of the file, so the range is ignored and the whole file is
  // sent.
  EXPECT_EQ(Do("GET", "/f.txt", {{"Range", "bytes=0-0"}, {"If-Range", "\"other\""}}).status, 200);
  // Here `a` is the answer to the range request. The file has not changed since the time it gave,
  // hence 304.
  EXPECT_EQ(Do("GET", "/f.txt", {{"If-Modified-Since", a.Header("Last-Modified")}}).status, 304);
  EXPECT_EQ(Do("GET", "/missing").status, 404);
}

// A PUT replaces what its name holds with a file of the body, keeping the
// permission bits of the file it replaces; a link is looked at where it
// leads, and only while that stays below the root; a folder stays. The same
// with an unnamed temporary file and, where the file system has none, a
// named one.
TEST_F(HandlerTest, PutReplacesWhatItsNameHolds) {
  MkDir("root/d");
  Write("outside.txt", "secret");
  // An unusual mode, so that a PUT which wrongly copied the permissions of the file outside the
  // root would show up.
  ASSERT_EQ(::chmod(Path("outside.txt").c_str(), 0604), 0);
  Write("root/d/target.txt", "t");
  ASSERT_EQ(::chmod(Path("root/d/target.txt").c_str(), 0640), 0);
  // The umask can be read only by setting it, so it is put back at once. With a umask of 022 a new
  // file gets 0644.
  const mode_t fresh = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return 0666 & ~m;
  }();
  struct Case {
    const char* what;
    std::function<void()> make;  // puts the thing at root/d/x
    int status;
    mode_t mode;  // of root/d/x after the PUT (when 201)
  };
  // What x was decides the mode of the new file. The link inside the root passes on the 0640 of
  // its target, yet the link itself is replaced and the target keeps its content. Links that lead
  // outside or nowhere give the mode of a new file. A folder, direct or through a link, refuses
  // the PUT.
  const Case cases[] = {
      {"nothing", [] {}, 201, fresh},
      {"a file", [&] { Write("root/d/x", "old"); ASSERT_EQ(::chmod(Path("root/d/x").c_str(), 0600), 0); }, 201, 0600},
      {"a link inside", [&] { ASSERT_EQ(::symlink("target.txt", Path("root/d/x").c_str()), 0); }, 201, 0640},
      {"a link outside", [&] { ASSERT_EQ(::symlink(Path("outside.txt").c_str(), Path("root/d/x").c_str()), 0); }, 201,
       fresh},
      {"a dangling link", [&] { ASSERT_EQ(::symlink("gone", Path("root/d/x").c_str()), 0); }, 201, fresh},
      {"a folder", [&] { MkDir("root/d/x"); }, 404, 0},
      {"a link to a folder", [&] { ASSERT_EQ(::symlink(".", Path("root/d/x").c_str()), 0); }, 404, 0},
  };
  auto all = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      c.make();
      Answer a = Do("PUT", "/d/x", {}, "new body");
      EXPECT_EQ(a.status, c.status);
      struct stat st {};
      // lstat does not follow links, so a link still in place would be seen as a link and not as
      // the file behind it.
      ASSERT_EQ(::lstat(Path("root/d/x").c_str(), &st), 0);
      if (c.status == 201) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(Read("root/d/x"), "new body");
      } else {
        EXPECT_FALSE(S_ISREG(st.st_mode));
      }
      // Neither file that a link led to may have been written through it.
      EXPECT_EQ(Read("outside.txt"), "secret");
      EXPECT_EQ(Read("root/d/target.txt"), "t");
      // Clears x for the next row: rmdir handles the folder, and unlink the files and links for
      // which rmdir fails.
      EXPECT_TRUE(::rmdir(Path("root/d/x").c_str()) == 0 || ::unlink(Path("root/d/x").c_str()) == 0);
    }
    // No temporary file is left beside the target.
    std::vector<std::string> left;
    // Lists the folder directly, so a temporary file left over under whatever name would show.
    DIR* dir = ::opendir(Path("root/d").c_str());
    ASSERT_TRUE(dir);
    while (dirent* e = ::readdir(dir))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") left.push_back(e->d_name);
    ::closedir(dir);
    EXPECT_EQ(left, std::vector<std::string>{"target.txt"});
  };
  {
    SCOPED_TRACE("unnamed temporary file");
    all();
  }
  {
    SCOPED_TRACE("named temporary file");
    // The same rows again, now with unnamed temporary files unavailable, which sends the handler
    // down its other way of replacing a file.
    nvtest::WithoutUnnamedFiles(all);
  }
}

TEST_F(HandlerTest, DeletePutMkcol) {
  Write("root/f", "old");
  EXPECT_EQ(Do("DELETE", "/missing").status, 404);
  Answer a = Do("DELETE", "/f");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_FALSE(Exists("root/f"));

  a = Do("PUT", "/f", {}, "first version");
  EXPECT_EQ(a.status, 201);
  const std::string etag1 = a.Header("ETag");
  // Replacing a file answers 201 just as creating it does. The tag has to change, and the sizes,
  // 13 and 3 bytes, differ even if both writes get the same time.
  a = Do("PUT", "/f", {}, "2nd");
  EXPECT_EQ(a.status, 201);
  EXPECT_NE(a.Header("ETag"), etag1);
  EXPECT_EQ(Read("root/f"), "2nd");
  // A missing parent folder is 404 for PUT but 409 for MKCOL further down.
  EXPECT_EQ(Do("PUT", "/nodir/f", {}, "x").status, 404);

  // A body that was not held goes into the file as the connection receives
  // it; an upload that breaks off leaves the old file whole and answers
  // nothing.
  auto streamed = [this](const std::vector<std::string>& pieces, const nv::base::Status& end) {
    // The length is given by hand and no body is held, so the handler has to take the body through
    // a sink, which Exchange feeds with the pieces.
    auto r = davtest::MakeRequest("PUT", "/f", {{"Host", "h"}, {"Content-Length", "100000"}}, "", false);
    return davtest::Exchange([this](http::Request& q, http::Response& w) { h_.ServeHTTP(q, w); }, *r, pieces, end);
  };
  // 90000 of the announced 100000 bytes arrive before the failure. The old content must still be
  // there, so the new data may not have touched the file under its final name.
  a = streamed({std::string(60000, 'x'), std::string(30000, 'y')}, nv::base::Status::Fail("http: body broke off"));
  EXPECT_EQ(Read("root/f"), "2nd");
  EXPECT_EQ(a.Header("ETag"), "");
  EXPECT_EQ(a.body, "");
  // The end status passed here tells the handler that the body is complete, and then the file is
  // replaced and the answer sent.
  a = streamed({"str", "eamed"}, nv::base::Status::Ok());
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "Created");
  EXPECT_FALSE(a.Header("ETag").empty());
  EXPECT_EQ(Read("root/f"), "streamed");

  // MKCOL takes no body. Without one it needs an existing parent and a free name, so the second
  // attempt at "/c" is refused.
  EXPECT_EQ(Do("MKCOL", "/c", {}, "body").status, 415);
  EXPECT_EQ(Do("MKCOL", "/no/c").status, 409);
  EXPECT_EQ(Do("MKCOL", "/c").status, 201);
  EXPECT_EQ(Do("MKCOL", "/c").status, 405);
}

TEST_F(HandlerTest, CopyAndMoveHeaders) {
  Write("root/a", "A");
  Write("root/b", "B");
  MkDir("root/dir/sub");
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> hdrs;
    const char* path;
    int status;
  };
  // The rows share one tree without a reset, which works because each is refused. A Destination on
  // another host is 502, the source itself or a place inside it is 403, and a depth the method
  // does not take is 400. The last row is a MOVE onto an existing file without an Overwrite
  // header.
  const Case cases[] = {
      {"COPY", {}, "/a", 400},
      {"COPY", {{"Destination", "http://other/x"}}, "/a", 502},
      {"COPY", {{"Destination", "/"}}, "/a", 502},
      {"COPY", {{"Destination", "http://h/a"}}, "/a", 403},
      {"COPY", {{"Destination", "/x"}, {"Depth", "1"}}, "/a", 400},
      {"COPY", {{"Destination", "relative"}}, "/a", 404},
      {"COPY", {{"Destination", "/dir/sub/copy"}}, "/dir", 403},
      {"MOVE", {{"Destination", "/dir/sub/moved"}}, "/dir", 403},
      {"MOVE", {{"Destination", "/x"}, {"Depth", "0"}}, "/a", 400},
      {"MOVE", {{"Destination", "/x"}, {"Depth", "1"}}, "/a", 400},
      {"MOVE", {{"Destination", "/b"}}, "/a", 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.hdrs.empty() ? "" : c.hdrs[0].second));
    EXPECT_EQ(Do(c.method, c.path, c.hdrs).status, c.status);
  }
  // A refused copy into the folder's own subtree must not have begun, and the refused MOVE must
  // have left both files alone.
  EXPECT_FALSE(Exists("root/dir/sub/copy"));
  EXPECT_EQ(Read("root/a"), "A");
  EXPECT_EQ(Read("root/b"), "B");
  // 204 tells that something was replaced, 201 that the name was new. MOVE, unlike COPY, replaces
  // an existing target only when Overwrite says T.
  EXPECT_EQ(Do("COPY", "/a", {{"Destination", "/b"}}).status, 204);  // COPY overwrites by default
  EXPECT_EQ(Read("root/b"), "A");
  EXPECT_EQ(Do("COPY", "/a", {{"Destination", "http://h/c"}}).status, 201);
  EXPECT_EQ(Do("MOVE", "/c", {{"Destination", "/b"}, {"Overwrite", "T"}}).status, 204);
  EXPECT_FALSE(Exists("root/c"));
}

TEST_F(HandlerTest, LockRequests) {
  Write("root/f", "x");
  Answer a = Do("LOCK", "/f");
  EXPECT_EQ(a.status, 400);  // an empty body asks for a refresh, which needs an If header
  // A refresh names exactly one lock, so two conditions in a list or two lists are malformed. A
  // single unknown token is well formed but fails the condition, hence 412.
  EXPECT_EQ(Do("LOCK", "/f", {{"If", "(<a> <b>)"}}).status, 400);
  EXPECT_EQ(Do("LOCK", "/f", {{"If", "(<a>)(<b>)"}}).status, 400);
  EXPECT_EQ(Do("LOCK", "/f", {{"If", "(<nosuch>)"}}).status, 412);
  // Depth 1 is not a depth for a lock, and a Timeout that cannot be read is refused instead of
  // being ignored.
  EXPECT_EQ(Do("LOCK", "/f", {{"Depth", "1"}}, kLockBody).status, 400);
  EXPECT_EQ(Do("LOCK", "/f", {{"Timeout", "Second-x"}}, kLockBody).status, 400);

  // Locking a name that does not exist creates the file, which is why the status is 201 and not
  // 200.
  a = Do("LOCK", "/new", {{"Timeout", "Second-100"}}, kLockBody);
  EXPECT_EQ(a.status, 201);
  EXPECT_TRUE(Exists("root/new"));
  EXPECT_NE(a.body.find("<D:owner><D:href>me</D:href></D:owner>"), std::string::npos);
  EXPECT_NE(a.body.find("<D:timeout>Second-100</D:timeout>"), std::string::npos);
  EXPECT_EQ(a.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_NE(a.body.find("<D:lockroot><D:href>/new</D:href></D:lockroot>"), std::string::npos) << a.body;
  const std::string token = LockToken(a);
  ASSERT_FALSE(token.empty());
  // A new resource named in a form to clean answers its cleaned absolute path.
  for (const char* asked : {"/./new.txt", "/sub/../new.txt/"}) {
    SCOPED_TRACE(asked);
    Answer other = Do("LOCK", asked, {{"Depth", "0"}}, kLockBody);
    // Both spellings name the same file. The first request creates it and answers 201, the second
    // finds it and answers 200.
    EXPECT_TRUE(other.status == 201 || other.status == 200) << other.status;
    EXPECT_NE(other.body.find("<D:lockroot><D:href>/new.txt</D:href></D:lockroot>"), std::string::npos) << other.body;
    // Without this the second spelling would meet the lock of the first.
    Do("UNLOCK", "/new.txt", {{"Lock-Token", "<" + LockToken(other) + ">"}});
  }

  a = Do("LOCK", "/f", {{"Depth", "0"}}, kLockBody);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<D:depth>0</D:depth>"), std::string::npos);
  // The lock just taken has depth 0, but it is on "/f" itself, so a second lock there is refused.
  EXPECT_EQ(Do("LOCK", "/f", {}, kLockBody).status, 423);

  // Changes need the token; the wrong one or none fails.
  EXPECT_EQ(Do("PUT", "/new", {}, "y").status, 423);
  // No token at all gives 423, while an If header that fails gives 412. A list tagged with another
  // host cannot match, and an unclosed list is a 400.
  EXPECT_EQ(Do("PUT", "/new", {{"If", "(<other>)"}}, "y").status, 412);
  EXPECT_EQ(Do("PUT", "/new", {{"If", "<http://elsewhere/new> (<" + token + ">)"}}, "y").status, 412);
  EXPECT_EQ(Do("PUT", "/new", {{"If", "(<" + token + ">"}}, "y").status, 400);
  // One list that holds is enough. The lock does not cover "/nosuch", so the first list fails, and
  // the second one lets the PUT through.
  EXPECT_EQ(Do("PUT", "/new", {{"If", "<http://h/nosuch> (<" + token + ">) <http://h/new> (<" + token + ">)"}}, "y").status, 201);
  EXPECT_EQ(Do("DELETE", "/new").status, 423);
  // Neither the source, locked above, nor the target may change without their tokens.
  EXPECT_EQ(Do("MOVE", "/f", {{"Destination", "/new"}, {"Overwrite", "T"}}).status, 423);

  // A refresh finds the lock by its token and not by the request's path: the answer still names
  // "/new" as the root of the lock.
  a = Do("LOCK", "/anything", {{"If", "(<" + token + ">)"}, {"Timeout", "Infinite"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<D:timeout>Infinite</D:timeout>"), std::string::npos);
  EXPECT_NE(a.body.find("<D:lockroot><D:href>/new</D:href></D:lockroot>"), std::string::npos);

  // The token must stand in angle brackets. An unknown one is 409, and as with a refresh the path
  // of the request does not matter.
  EXPECT_EQ(Do("UNLOCK", "/new", {{"Lock-Token", token}}).status, 400);
  EXPECT_EQ(Do("UNLOCK", "/new", {{"Lock-Token", "<nosuch>"}}).status, 409);
  EXPECT_EQ(Do("UNLOCK", "/elsewhere", {{"Lock-Token", "<" + token + ">"}}).status, 204);
  EXPECT_EQ(Do("PUT", "/new", {}, "z").status, 201);
}

TEST_F(HandlerTest, EntityTagConditionsOfALockedFile) {
  Write("root/f", "v1");
  Answer a = Do("LOCK", "/f", {}, kLockBody);
  ASSERT_EQ(a.status, 200);
  const std::string tok = "<" + LockToken(a) + ">";
  std::string etag = Do("GET", "/f").Header("ETag");
  ASSERT_FALSE(etag.empty());
  // A well-formed tag that does not match the file, so a list containing it fails unless it is
  // negated.
  const std::string stale = "[\"0\"]";
  std::string content = "v1";
  struct Case {
    std::string header;  // "@" stands for the current entity tag
    bool passes;
  };
  // Within a list all conditions must hold, and one list that holds is enough. A correct token
  // with a stale tag therefore fails. In the second row the other list does not help: its negated
  // token holds, but its stale tag does not.
  const Case cases[] = {
      {"(" + tok + " " + stale + ")", false},
      {"(" + tok + " " + stale + ") (Not <DAV:no-lock> " + stale + ")", false},
      {"(" + tok + " Not [@])", false},
      {"<http://h/f> (" + tok + " " + stale + ")", false},
      {"(" + tok + " [@])", true},
      {"(" + tok + " [@]) (Not <DAV:no-lock> [@])", true},
      {"(" + tok + " Not " + stale + ")", true},
      {"<http://h/f> (" + tok + " [@])", true},
  };
  for (const Case& c : cases) {
    std::string header = c.header;
    // Puts the present tag in place of each "@". The loop ends because an entity tag consists of
    // hex digits in quotes and brings no new "@".
    for (size_t at; (at = header.find('@')) != std::string::npos;) header.replace(at, 1, etag);
    SCOPED_TRACE(header);
    // One character longer than before, so the tag changes even if the clock has not moved between
    // two writes.
    std::string next = content + "+";
    a = Do("PUT", "/f", {{"If", header}}, next);
    EXPECT_EQ(a.status, c.passes ? 201 : 412);
    if (c.passes) {
      // Later rows are compared with this content and tag, so both advance only when the PUT was
      // accepted.
      content = next;
      EXPECT_NE(a.Header("ETag"), etag);
      etag = a.Header("ETag");
    }
    EXPECT_EQ(Read("root/f"), content);
  }
  // A folder has no entity tag, so any tag condition on it fails.
  MkDir("root/d");
  a = Do("LOCK", "/d", {}, kLockBody);
  ASSERT_EQ(a.status, 200);
  const std::string dtok = "<" + LockToken(a) + ">";
  // The tag names the folder, whose lock covers "/d/x", so the token holds and the entity tag
  // decides. Negated, the same condition holds and the file is created.
  EXPECT_EQ(Do("PUT", "/d/x", {{"If", "<http://h/d> (" + dtok + " [" + etag + "])"}}, "x").status, 412);
  EXPECT_EQ(Do("PUT", "/d/x", {{"If", "<http://h/d> (" + dtok + " Not [" + etag + "])"}}, "x").status, 201);
}

TEST_F(HandlerTest, LockedFolderProtectsWhatIsBelow) {
  MkDir("root/d");
  // Without a Depth header the lock reaches the whole subtree, so creating a file inside needs its
  // token too.
  Answer a = Do("LOCK", "/d", {}, kLockBody);
  ASSERT_EQ(a.status, 200);
  const std::string token = LockToken(a);
  EXPECT_EQ(Do("PUT", "/d/f", {}, "x").status, 423);
  EXPECT_EQ(Do("PUT", "/d/f", {{"If", "(<" + token + ">)"}}, "x").status, 201);
  EXPECT_EQ(Do("COPY", "/d/f", {{"Destination", "/g"}}).status, 201);  // the source is not locked by COPY
  // Here the target lies in the locked folder, so COPY needs the token that it did not need for
  // the source.
  EXPECT_EQ(Do("COPY", "/g", {{"Destination", "/d/g"}}).status, 423);
}

TEST_F(HandlerTest, Propfind) {
  Write("root/a.txt", "hello");
  Write("root/x (y)/deep/f", "1");
  // 0, 1 and infinity are the depths PROPFIND knows.
  EXPECT_EQ(Do("PROPFIND", "/", {{"Depth", "2"}}).status, 400);
  EXPECT_EQ(Do("PROPFIND", "/missing").status, 404);
  Answer a = Do("PROPFIND", "/", {{"Depth", "1"}});
  EXPECT_EQ(a.status, 207);
  // Folders end in a slash, and spaces and parentheses are percent-encoded.
  EXPECT_EQ(Hrefs(a.body), (std::vector<std::string>{"/", "/a.txt", "/x%20%28y%29/"}));
  // Without a Depth header the whole tree is listed.
  a = Do("PROPFIND", "/");
  EXPECT_EQ(Hrefs(a.body), (std::vector<std::string>{"/", "/a.txt", "/x%20%28y%29/", "/x%20%28y%29/deep/",
                                                     "/x%20%28y%29/deep/f"}));
  a = Do("PROPFIND", "/a.txt", {{"Depth", "0"}},
         "<D:propfind xmlns:D='DAV:'><D:prop><D:getcontentlength/><D:nosuch/></D:prop></D:propfind>");
  EXPECT_NE(a.body.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos);
  // A property the file lacks is reported in a group of its own with 404, while the request as a
  // whole still succeeds.
  EXPECT_NE(a.body.find("<D:nosuch></D:nosuch></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>"),
            std::string::npos);
  // propname asks which properties exist, so the elements come without values.
  a = Do("PROPFIND", "/a.txt", {}, "<D:propfind xmlns:D='DAV:'><D:propname/></D:propfind>");
  EXPECT_NE(a.body.find("<D:getetag></D:getetag>"), std::string::npos);
  EXPECT_EQ(Do("PROPFIND", "/", {}, "<x").status, 400);
  EXPECT_EQ(Do("PROPFIND", "/", {}, "<!DOCTYPE d><D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>").status, 400);
  // The padding alone reaches the limit, so the elements around it push the body over. The answer
  // is 413, not the 400 of a malformed body.
  std::string huge = "<D:propfind xmlns:D='DAV:'><D:allprop/>" + std::string(kMaxXMLBody, ' ') + "</D:propfind>";
  EXPECT_EQ(Do("PROPFIND", "/", {}, huge).status, 413);
}

// A folder's Depth 1 listing shows each entry exactly as a Depth 0 request
// of that entry alone does, in the folder's order, for every kind of entry
// and request: links inside the root followed, links out of it and dangling
// ones left out, a named pipe passed over without waiting for a writer.
TEST_F(HandlerTest, PropfindListingShowsEachEntryAsItselfAlone) {
  Write("root/sub/a.txt", "hello");
  Write("root/sub/noext", "words");
  Write("root/sub/bin", std::string("\x00\x01", 2));
  Write("root/sub/R&D <x>.html", "<p>");
  Write("root/sub/.hidden", "");
  Write("root/sub/\xE4\xB8\xAD\xE6\x96\x87 (1)", "");
  MkDir("root/sub/folder/deeper");
  Write("outside.txt", "secret");
  ASSERT_EQ(::symlink("a.txt", Path("root/sub/link-in").c_str()), 0);
  ASSERT_EQ(::symlink("folder", Path("root/sub/link-dir").c_str()), 0);
  ASSERT_EQ(::symlink(Path("outside.txt").c_str(), Path("root/sub/link-out").c_str()), 0);
  ASSERT_EQ(::symlink("gone", Path("root/sub/dangling").c_str()), 0);
  // Opening a pipe to read waits until something opens it to write, so a handler that tried to
  // sniff its content would hang here.
  ASSERT_EQ(::mkfifo(Path("root/sub/pipe").c_str(), 0644), 0);
  std::vector<std::string> order;
  {
    DIR* d = ::opendir(Path("root/sub").c_str());
    ASSERT_TRUE(d);
    // The order as the folder gives it, hidden entries included. The listing is compared against
    // this order, so it must not be sorted.
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") order.push_back(e->d_name);
    ::closedir(d);
  }
  // An empty body, allprop, names alone, allprop with extra names, and three chosen sets: one
  // mixed, one that needs no file content, and one of which nothing is found.
  const std::string bodies[] = {
      "",
      "<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>",
      "<D:propfind xmlns:D='DAV:'><D:propname/></D:propfind>",
      "<D:propfind xmlns:D='DAV:'><D:allprop/><D:include><D:creationdate/><z:q xmlns:z='urn:z'/></D:include>"
      "</D:propfind>",
      "<D:propfind xmlns:D='DAV:'><D:prop><D:getetag/><D:resourcetype/><z:q xmlns:z='urn:z'/><D:getcontenttype/>"
      "<D:getcontentlength/></D:prop></D:propfind>",
      "<D:propfind xmlns:D='DAV:'><D:prop><D:supportedlock/><D:resourcetype/></D:prop></D:propfind>",
      "<D:propfind xmlns:D='DAV:'><D:prop><z:q xmlns:z='urn:z'/><D:creationdate/></D:prop></D:propfind>",
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
  const std::string tail = "</D:multistatus>";
  // Gives the response element of a single resource without the document around it. Where the
  // resource cannot be shown the result is empty, so such entries add nothing to the wanted
  // listing.
  auto alone = [&](const std::string& path, const std::string& body) {
    Answer a = Do("PROPFIND", path, {{"Depth", "0"}}, body);
    if (a.status != 207) return std::string();
    EXPECT_TRUE(a.body.starts_with(head) && a.body.ends_with(tail)) << a.body;
    return a.body.substr(head.size(), a.body.size() - head.size() - tail.size());
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // The folder itself comes first and then its entries, each built from a request of its own.
    std::string want = head + alone("/sub", body);
    for (const std::string& n : order) want += alone("/sub/" + n, body);
    want += tail;
    Answer a = Do("PROPFIND", "/sub", {{"Depth", "1"}}, body);
    EXPECT_EQ(a.status, 207);
    EXPECT_EQ(a.body, want);
  }
  Answer a = Do("PROPFIND", "/sub/", {{"Depth", "1"}});
  // The ampersand is not percent-encoded but stands as "&amp;", because the path is written into
  // XML. The links that lead outside or nowhere and the pipe are absent.
  EXPECT_EQ(Hrefs(a.body), (std::vector<std::string>{"/sub/", "/sub/%E4%B8%AD%E6%96%87%20%281%29", "/sub/.hidden",
                                                     "/sub/R&amp;D%20%3Cx%3E.html", "/sub/a.txt", "/sub/bin",
                                                     "/sub/folder/", "/sub/link-dir/", "/sub/link-in",
                                                     "/sub/noext"}));
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
  // A resource that cannot be shown (a pipe is never opened) begins no
  // multi-status of its own.
  a = Do("PROPFIND", "/sub/pipe", {{"Depth", "0"}});
  EXPECT_NE(a.status, 207);
  EXPECT_EQ(a.body, "");
}

// A folder of several thousand entries is looked at in windows, ahead of
// the writing: every entry still comes once, in the folder's order, those
// that cannot be shown left out wherever they fall, and each as it shows
// alone.
TEST_F(HandlerTest, PropfindListingOfALargeFolderKeepsTheFoldersOrder) {
  std::set<std::string> hidden;
  for (int i = 0; i < 4500; ++i) {
    const std::string n = "e" + std::to_string(i);
    // Entries that cannot be shown, 692 in all, are spread evenly over the folder: 5 and 9 of
    // every 13 are dangling links and pipes. That leaves 3808 to list.
    switch (i % 13) {
      case 0: MkDir("root/big/" + n); break;
      case 5: ASSERT_EQ(::symlink("gone", Path("root/big/" + n).c_str()), 0); hidden.insert(n); break;
      case 9: ASSERT_EQ(::mkfifo(Path("root/big/" + n).c_str(), 0644), 0); hidden.insert(n); break;
      // Two names in three get an extension and the others have their type read from the content,
      // with sizes from 0 to 6 bytes. The names need no encoding, so they can be compared with the
      // hrefs directly.
      default: Write("root/big/" + n + (i % 3 ? ".txt" : ""), std::string(i % 7, 'x'));
    }
  }
  std::vector<std::string> order;
  {
    DIR* d = ::opendir(Path("root/big").c_str());
    ASSERT_TRUE(d);
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != ".." && !hidden.count(e->d_name))
        order.push_back(e->d_name);
    ::closedir(d);
  }
  Answer a = Do("PROPFIND", "/big/", {{"Depth", "1"}});
  ASSERT_EQ(a.status, 207);
  std::vector<std::string> listed;
  for (size_t i = a.body.find("<D:href>/big/"); i != std::string::npos; i = a.body.find("<D:href>/big/", i)) {
    // The length of "<D:href>/big/". The folder's own entry leaves an empty name and is skipped
    // below, and the slash that marks a folder is cut off.
    i += 13;
    std::string n = a.body.substr(i, a.body.find('<', i) - i);
    if (!n.empty() && n.back() == '/') n.pop_back();
    if (!n.empty()) listed.push_back(n);
  }
  EXPECT_EQ(listed, order);
  // A sample of entries, each shown exactly as alone.
  for (size_t i = 0; i < order.size(); i += 611) {
    Answer one = Do("PROPFIND", "/big/" + order[i], {{"Depth", "0"}});
    const size_t open = one.body.find("<D:response>"), close = one.body.rfind("</D:response>");
    ASSERT_NE(open, std::string::npos);
    // 13 is the length of "</D:response>", so the whole element is compared. The step of 611 picks
    // seven entries from the start to near the end of the list.
    EXPECT_NE(a.body.find(one.body.substr(open, close + 13 - open)), std::string::npos) << order[i];
  }
}

TEST_F(HandlerTest, XMLRequestBodiesAreBoundedAndPlain) {
  Write("root/f", "x");
  struct Method {
    const char* name;
    std::string open, close;  // a valid body around the padding
    int accepted;
  };
  const Method methods[] = {
      {"LOCK", "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>",
       "</D:lockinfo>", 200},
      {"PROPFIND", "<D:propfind xmlns:D='DAV:'><D:allprop/>", "</D:propfind>", 207},
      {"PROPPATCH", "<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><z:a xmlns:z='urn:z'>v</z:a></D:prop></D:set>",
       "</D:propertyupdate>", 207},
  };
  for (const Method& m : methods) {
    SCOPED_TRACE(m.name);
    // Spaces fill the body up to exactly kMaxXMLBody, which is still accepted. One more gives 413,
    // so the limit is inclusive.
    const size_t frame = m.open.size() + m.close.size();
    EXPECT_EQ(Do(m.name, "/f", {}, m.open + std::string(kMaxXMLBody - frame, ' ') + m.close).status, m.accepted);
    // A new lock system drops that lock, so that it does not stand in the way of the later
    // requests on the same file.
    if (std::string_view(m.name) == "LOCK") Use(Win("root"));  // the lock just taken holds /f
    EXPECT_EQ(Do(m.name, "/f", {}, m.open + std::string(kMaxXMLBody - frame + 1, ' ') + m.close).status, 413);
    // A document type is refused even in a short and otherwise valid body, whether or not it
    // declares an entity.
    EXPECT_EQ(Do(m.name, "/f", {}, "<!DOCTYPE x [<!ENTITY e 'v'>]>" + m.open + m.close).status, 400);
    EXPECT_EQ(Do(m.name, "/f", {}, "<!DOCTYPE x>" + m.open + m.close).status, 400);
  }
}

TEST_F(HandlerTest, PropfindOfTheVirtualTopLevel) {
  MkDir("d/Docs");
  MkDir("k");
  MkDir("d/Back (2)");
  nv::platform::MapDrive('D', Path("d"));
  nv::platform::MapDrive('K', Path("k"));
  // Four roots behind one virtual top level, two with a label. In "Back (2)(#)" the last
  // parentheses are the label and "(2)" belongs to the folder's name.
  Use("/D:/Docs(Work)|K:|D:/Back (2)(#)|D:/Gone|");
  Answer a = Do("PROPFIND", "/", {{"Depth", "1"}});
  EXPECT_EQ(a.status, 207);
  // The root "D:/Gone" does not exist and is left out. The others appear under name and label, the
  // drive under its letter.
  EXPECT_EQ(Hrefs(a.body), (std::vector<std::string>{"/", "/Back%20%282%29%28%23%29/", "/Docs%28Work%29/", "/K/"}));
  EXPECT_NE(a.body.find("<D:displayname>Docs(Work)</D:displayname>"), std::string::npos);
  EXPECT_NE(a.body.find("<D:displayname>K</D:displayname>"), std::string::npos);
  Write("d/Docs/f.txt", "x");
  // An entry can be reached with or without its label.
  EXPECT_EQ(Do("GET", "/Docs(Work)/f.txt").body, "x");
  EXPECT_EQ(Do("GET", "/Docs/f.txt").body, "x");
  // Two names of one folder: copying one onto the other would remove the source first.
  EXPECT_EQ(Do("COPY", "/Docs/f.txt", {{"Destination", "/Docs(Work)/f.txt"}}).status, 403);
  EXPECT_EQ(Read("d/Docs/f.txt"), "x");
  // The entries of the top level are roots and not members of a folder, so they cannot be deleted.
  EXPECT_EQ(Do("DELETE", "/K").status, 405);
  EXPECT_TRUE(Exists("k"));
  nv::platform::MapDrive('D', "");
  nv::platform::MapDrive('K', "");
}

TEST_F(HandlerTest, Proppatch) {
  Write("root/f", "x");
  Answer a = Do("PROPPATCH", "/f", {},
                "<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><D:displayname>n</D:displayname><z:a xmlns:z='urn:z'>v</z:a>"
                "</D:prop></D:set></D:propertyupdate>");
  // The overall status is 207 although nothing was changed: what became of each property stands in
  // the groups inside.
  EXPECT_EQ(a.status, 207);
  EXPECT_NE(a.body.find("<D:href>/f</D:href>"), std::string::npos);
  EXPECT_NE(a.body.find("HTTP/1.1 403 Forbidden</D:status><D:error><D:cannot-modify-protected-property"),
            std::string::npos);
  // The other property was not at fault and is reported as failed because of the protected one.
  EXPECT_NE(a.body.find("HTTP/1.1 424 Failed Dependency"), std::string::npos);
  // An empty body asks for nothing and is malformed, while a valid but empty update gets as far as
  // looking for the file.
  EXPECT_EQ(Do("PROPPATCH", "/f").status, 400);
  EXPECT_EQ(Do("PROPPATCH", "/missing", {}, "<D:propertyupdate xmlns:D='DAV:'/>").status, 404);
}

}  // namespace
}  // namespace webdav
