// The file manager's read side from the real binary: listings, search,
// downloads with resume and ranges, folder archives, thumbnails, opening
// files and the text editor, driven with curl over loopback.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>

#include "write_harness.h"

namespace {

using writetest::Account;
using writetest::json;
using writetest::Reply;
using writetest::Service;
using writetest::Sh;
namespace fs = std::filesystem;

// Walks the raw header block line by line and compares names without regard to case.
// "Content-Type: image/jpeg\r" gives "image/jpeg". When a header comes more than once the last one
// wins, and an absent header gives "", the same as an empty one, which the checks for a missing
// header rely on.
std::string Header(const Reply& r, const std::string& name) {
  std::istringstream in(r.headers);
  std::string line;
  // The colon belongs to the compared text, so a longer header name that merely starts with `name`
  // does not match.
  std::string want = name + ":";
  std::string found;
  while (std::getline(in, line)) {
    if (line.size() >= want.size() && strncasecmp(line.c_str(), want.c_str(), want.size()) == 0) {
      found = line.substr(want.size());
      while (!found.empty() && (found[0] == ' ')) found.erase(0, 1);
      while (!found.empty() && (found.back() == '\r' || found.back() == '\n')) found.pop_back();
    }
  }
  return found;
}

using e2e::UrlEncode;

// Runs `cmd` through the shell and returns what it wrote to standard output. The exit status is
// dropped and a failed popen gives "", so callers have to judge the text itself.
std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // Appending exactly n bytes keeps NUL bytes in the output, and the loop ends when fread returns
  // 0, at end of file or on an error.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Pictures are made and read with libvips itself, so the test needs no
// image tools beside the library the service links.
void InitVips() {
  // The static makes the library start once per process, however many tests call this. ASSERT_TRUE
  // leaves only this function, so a calling test carries on after a failure here.
  static const bool ok = VIPS_INIT("filemgr_e2e_test") == 0;
  ASSERT_TRUE(ok);
  vips_cache_set_max(0);  // every thumbnail is read anew from its file
}

// A black picture of w x h pixels with `bands` bands (4: transparent black).
bool MakePicture(const std::string& path, int w, int h, int bands) {
  // libvips picks the file format from the ending of `path`, so the caller chooses JPEG or PNG by
  // name. The closing nullptr ends the variable option list and must stay. On success of
  // vips_black the image is ours and is released whether or not the write worked.
  VipsImage* img = nullptr;
  if (vips_black(&img, w, h, "bands", bands, nullptr) != 0) return false;
  const int rc = vips_image_write_to_file(img, path.c_str(), nullptr);
  g_object_unref(img);
  return rc == 0;
}

// "<loader> <w>x<h> <first pixel's first band>" of a picture file.
std::string Describe(const std::string& path) {
  // Opening picks the loader from the file's content, so the loader name in the result tells the
  // real format. A file that cannot be opened gives "unreadable", and the error text is cleared so
  // that it does not pile up for later calls.
  VipsImage* img = vips_image_new_from_file(path.c_str(), nullptr);
  const char* loader = nullptr;
  if (img == nullptr || vips_image_get_string(img, "vips-loader", &loader) != 0) {
    if (img != nullptr) g_object_unref(img);
    vips_error_clear();
    return "unreadable";
  }
  double* px = nullptr;
  int n = 0;
  std::string first = "?";
  // Reading the point makes libvips decode pixels, not just the header. If that fails the size is
  // still reported, with "?" in place of the value. The array is allocated by the call and freed
  // below; g_free accepts null.
  if (vips_getpoint(img, &px, &n, 0, 0, nullptr) == 0 && n > 0) first = std::to_string(static_cast<int>(px[0]));
  g_free(px);
  // `loader` points into the image's own metadata, so the text has to be built before the image is
  // released.
  std::string out = std::string(loader) + " " + std::to_string(vips_image_get_width(img)) + "x" +
                    std::to_string(vips_image_get_height(img)) + " " + first;
  g_object_unref(img);
  return out;
}

// Gives each test its own service with four logged-in accounts: alice and reader share one root,
// multi has two roots joined by "|", and nobody has an empty root. Tests create their files
// afterwards, under the same roots, through svc_.Native, and name them to the service through Win.
class FileManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.Start([this](json& cfg) {
      // Lower than the four "hit" files of the search test, so that a search over the whole root
      // is cut short.
      cfg["admin"]["maxSearchNum"] = 3;
      cfg["user"] = json::array({Account("alice", "alicepw", Win("root")), Account("reader", "readerpw", Win("root"), true),
                                 Account("multi", "multipw", Win("root/a") + "|" + Win("root/b")),
                                 Account("nobody", "nobodypw", "")});
    });
    ASSERT_TRUE(svc_.Running()) << svc_.Output();
    // The password is derived as name + "pw"; an account added above has to follow that pattern to
    // log in here.
    for (const char* u : {"alice", "reader", "multi", "nobody"})
      ASSERT_TRUE(svc_.Login(u, std::string(u) + "pw")) << u << svc_.Output();
  }
  std::string Win(const std::string& rel) const { return svc_.Win(rel); }
  // Sends a GET with the user's session and parses the body as JSON, so it suits just the routes
  // that answer JSON. Tests of status or headers use svc_.As directly.
  json Api(const std::string& user, const std::string& route) const {
    return svc_.As(user, Sh(svc_.Url(route))).Json();
  }

  Service svc_;
};

TEST_F(FileManagerE2E, ListingKeysOrderAndCodes) {
  // File i is named f(100+i).txt and holds i bytes, so a row's name tells its size: f100.txt is
  // empty and f124.txt has 24 bytes.
  for (int i = 0; i < 25; ++i) writetest::WriteText(svc_.Native("root/d/f" + std::to_string(100 + i) + ".txt"), std::string(i, 'x'));
  fs::create_directories(svc_.Native("root/d/sub"));
  writetest::WriteText(svc_.Native("root/d/.hidden"), "h");
  const std::string d = Win("root/d");

  json page2 = Api("alice", "/file-management/api?path=" + UrlEncode(d) + "&page=2&sort=4");
  ASSERT_EQ(page2.value("errCode", -1), 0) << page2.dump();
  // 25 text files and the folder sub make 26; .hidden is not counted. Page 2 holds rows from the
  // start of the list, not just those after the first 20, which is why the count is 26 and not 6.
  EXPECT_EQ(page2["count"], 26);
  EXPECT_EQ(page2["file"][0]["Name"], "sub");
  // A folder's size is its number of entries, here none, while a file's is in bytes.
  EXPECT_EQ(page2["file"][0]["Size"], "0项");
  EXPECT_EQ(page2["file"][1]["Name"], "f124.txt");  // size descending
  EXPECT_EQ(page2["file"][1]["Size"], "24B");
  EXPECT_EQ(page2["sort"], "4");
  EXPECT_EQ(page2["sortSizeFlag1"], true);
  EXPECT_EQ(page2["sortSizeFlag2"], false);
  EXPECT_EQ(page2["sortNameFlag1"], false);
  EXPECT_EQ(page2["path"], d);
  EXPECT_EQ(page2["notTopDir"], true);
  EXPECT_EQ(page2["isReadOnly"], false);
  // The reply's keys come sorted; rows keep their field order.
  std::vector<std::string> keys;
  for (auto& [k, v] : page2.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  std::vector<std::string> rowKeys;
  for (auto& [k, v] : page2["file"][1].items()) rowKeys.push_back(k);
  // This order is not alphabetical, so the check passes only while the test's json type keeps the
  // order of the text. With a type that sorts its keys, the sorted check above would prove
  // nothing.
  EXPECT_EQ(rowKeys, (std::vector<std::string>{"Path", "Name", "ShortName", "PrevName", "IsDir", "IsPic", "IsWord",
                                               "IsExcel", "IsPpt", "IsPdf", "IsTxt", "IsRar", "IsVideo", "IsMusic",
                                               "IsOpen", "Size", "RealSize", "ModTime"}));
  // The breadcrumb lists the folders below the root only.
  ASSERT_TRUE(page2["prepath"].is_array());
  EXPECT_EQ(page2["prepath"].size(), 1u);
  EXPECT_EQ(page2["prepath"][0]["Path"], d + "/");
  EXPECT_EQ(page2["prepath"][0]["Name"], "d");

  // Page 1 stops at 20 of the 26 rows, and the unknown sort value 10 comes back as "0".
  json page1 = Api("alice", "/file-management/api?path=" + UrlEncode(d) + "&page=1&sort=10");
  EXPECT_EQ(page1["count"], 20);
  EXPECT_EQ(page1["sort"], "0");
  // A page that is not a number gives the whole list. The first row, "0B", can only be f100.txt,
  // so this order puts a file ahead of the folder sub, whose size would read "0项".
  json all = Api("alice", "/file-management/api?path=" + UrlEncode(d) + "&page=x");
  EXPECT_EQ(all["count"], 26);
  EXPECT_EQ(all["file"][0]["Size"], "0B");
  // A backslash is accepted as separator, and the parent path comes back written with backslashes
  // throughout. An empty folder has null for its rows, not an empty array.
  json back = Api("alice", "/file-management/api?path=" + UrlEncode(d + "\\sub"));
  EXPECT_EQ(back["count"], 0);
  EXPECT_TRUE(back["file"].is_null());
  std::string prev = d;
  std::replace(prev.begin(), prev.end(), '/', '\\');
  EXPECT_EQ(back["prevPath"], prev);

  // The two codes differ by cause: 1002 for a path outside the user's root, with the root named in
  // the message, and 1003 for one inside the root that cannot be read.
  json outside = Api("alice", "/file-management/api?path=" + UrlEncode(Win("elsewhere")));
  EXPECT_EQ(outside["errCode"], 1002);
  EXPECT_EQ(outside["errMsg"], "访问权限不足(" + Win("root") + ")");
  json missing = Api("alice", "/file-management/api?path=" + UrlEncode(Win("root/none")));
  EXPECT_EQ(missing["errCode"], 1003);
  EXPECT_EQ(missing["errMsg"], "get files error:readdir path(" + Win("root/none") + ")err");
  json empty = Api("nobody", "/file-management/api");
  EXPECT_EQ(empty["errCode"], 1);
  EXPECT_EQ(empty["errMsg"], "get file list error, rootDir is nil");
  Reply noLogin = svc_.Curl(Sh(svc_.Url("/file-management/api")), "127.0.0.2");
  EXPECT_EQ(noLogin.Json()["errMsg"], "not login");
}

TEST_F(FileManagerE2E, DrivesMultiRootAndSearch) {
  fs::create_directories(svc_.Native("root/a/x"));
  fs::create_directories(svc_.Native("root/b"));
  for (const char* n : {"root/a/hit1", "root/a/x/hit2", "root/b/hit3", "root/b/hit4", "root/b/other"})
    writetest::WriteText(svc_.Native(n), "1");
  // The loopback user sees the drive list.
  json drives = svc_.Curl(Sh(svc_.Url("/file-management/api?path=/"))).Json();
  ASSERT_EQ(drives.value("errCode", -1), 0) << drives.dump();
  EXPECT_EQ(drives["file"][0]["Path"], "C:/");
  EXPECT_EQ(drives["file"][0]["ModTime"], "none");
  EXPECT_EQ(drives["notTopDir"], false);
  EXPECT_TRUE(drives["prepath"].is_null());
  // Without a path, a user with several roots gets the roots themselves as rows. Folder a counts 2
  // entries, hit1 and x; the nested hit2 is not counted.
  json multi = Api("multi", "/file-management/api");
  ASSERT_EQ(multi.value("errCode", -1), 0) << multi.dump();
  EXPECT_EQ(multi["count"], 2);
  EXPECT_EQ(multi["file"][0]["Name"], "a");
  EXPECT_EQ(multi["file"][0]["Size"], "2项");
  EXPECT_EQ(multi["notTopDir"], false);
  EXPECT_TRUE(multi["prepath"].is_null());
  // The parent of both roots is not itself a root, so it stays closed although everything the user
  // may see lies below it.
  EXPECT_EQ(Api("multi", "/file-management/api?path=" + UrlEncode(Win("root")))["errCode"], 1002);

  // The search goes down into subfolders: hit1 and x/hit2 are two hits, below the limit of 3, so
  // it counts as complete. PrevName is the folder holding the hit.
  json found = Api("alice", "/find-files/api?path=" + UrlEncode(Win("root/a")) + "&keyword=hit");
  ASSERT_EQ(found.value("count", -1), 2) << found.dump();
  EXPECT_EQ(found["searchComplete"], true);
  EXPECT_EQ(found["file"][1]["PrevName"], Win("root/a/x"));
  json cut = Api("alice", "/find-files/api?path=" + UrlEncode(Win("root")) + "&keyword=hit");
  EXPECT_EQ(cut["count"], 3);  // the limit of this configuration
  EXPECT_EQ(cut["searchComplete"], false);
  // An empty keyword matches nothing rather than everything, and still counts as a complete search
  // that is logged as a success.
  json none = Api("alice", "/find-files/api?path=" + UrlEncode(Win("root")) + "&keyword=");
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["searchComplete"], true);
  EXPECT_EQ(Api("alice", "/find-files/api?path=/&keyword=x")["errCode"], 1002);
  EXPECT_TRUE(svc_.Logged("alice", "find (keyword:, path:" + Win("root") + ") success"));
}

TEST_F(FileManagerE2E, DownloadResumeRangeAndMissing) {
  // Counting numbers do not repeat, so a piece joined at a wrong offset changes the text. The
  // total is 1988890 bytes.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += std::to_string(i) + ",";
  writetest::WriteText(svc_.Native("root/big.bin"), big);
  const std::string url = svc_.Url("/download-file/?path=" + UrlEncode(Win("root/big.bin")));
  const std::string out = svc_.Dir() + "/got.bin";
  // The first 123456 bytes are already in place, which leaves 1865434 for the service to send.
  writetest::WriteText(out, big.substr(0, 123456));
  // curl -C - asks for the rest behind the partial file it already holds.
  const std::string code = CommandOutput("curl -s --interface 127.0.0.2 -b " + Sh(svc_.Jar("alice")) + " -C - -o " +
                                         Sh(out) + " -w '%{http_code}' " + Sh(url));
  EXPECT_EQ(code, "206");
  EXPECT_TRUE(writetest::ReadText(out) == big) << "the resumed file differs from the original";

  // Both ends of a range are included, so 0-99 is 100 bytes and the header reads "bytes
  // 0-99/1988890".
  Reply range = svc_.As("alice", "-r 0-99 " + Sh(url));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, big.substr(0, 100));
  EXPECT_EQ(Header(range, "Content-Range"), "bytes 0-99/" + std::to_string(big.size()));
  EXPECT_EQ(Header(range, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(Header(range, "Content-Disposition"), "attachment; filename=\"big.bin\"; filename*=UTF-8''big.bin");

  Reply miss = svc_.As("alice", Sh(svc_.Url("/download-file/?path=" + UrlEncode(Win("root/nope.bin")))));
  EXPECT_EQ(miss.status, 302);
  EXPECT_EQ(Header(miss, "Location"), "/404");
  EXPECT_TRUE(svc_.Logged("alice", "download file(" + Win("root/nope.bin") + ")"));

  // Linux allows CR and LF in a file name. The plain filename drops both, and the encoded one also
  // writes colon, space and equals sign as %3A, %20 and %3D. Had the line break reached the
  // headers, the Set-Cookie check below would find a value.
  writetest::WriteText(svc_.Native("root/evil\r\nSet-Cookie: x=1.txt"), "e");
  Reply evil = svc_.As("alice", Sh(svc_.Url("/download-file/?path=" + UrlEncode(Win("root/evil\r\nSet-Cookie: x=1.txt")))));
  EXPECT_EQ(evil.status, 200);
  EXPECT_EQ(Header(evil, "Content-Disposition"), "attachment; filename=\"evilSet-Cookie: x=1.txt\"; filename*=UTF-8''evilSet-Cookie%3A%20x%3D1.txt");
  EXPECT_EQ(Header(evil, "Set-Cookie"), "");

  Reply outside = svc_.As("alice", Sh(svc_.Url("/download-file/?path=" + UrlEncode(Win("x")))));
  EXPECT_EQ(outside.Json()["errCode"], 1002);
}

TEST_F(FileManagerE2E, FolderArchive) {
  writetest::WriteText(svc_.Native("root/photos/a.jpg"), "AAAA");
  writetest::WriteText(svc_.Native("root/photos/2020/b.png"), std::string(5000, 'b'));
  Reply made = svc_.As("alice", "-d path=" + Sh(UrlEncode(Win("root/photos"))) + " " + Sh(svc_.Url("/gzip-folder")));
  json j = made.Json();
  ASSERT_EQ(j.value("errCode", -1), 0) << made.body;
  // On success errMsg carries the path of the finished archive, which the later download has to
  // pass back.
  const std::string archive = j["errMsg"];
  EXPECT_TRUE(archive.starts_with("C:" + svc_.Dir() + "/svc/tmpStorage/alice/")) << archive;
  EXPECT_TRUE(archive.ends_with("/photos.zip")) << archive;
  // Built from the temporary-storage folder as the configuration stores it.
  const json cfg = json::parse(writetest::ReadText(svc_.Dir() + "/svc/conf/norvane.cfg"));
  EXPECT_TRUE(archive.starts_with(cfg["admin"]["tmpStorage"].get<std::string>() + "/alice/")) << archive;
  const std::string zip = svc_.Dir() + "/photos.zip";
  Reply got = svc_.As("alice", Sh(svc_.Url("/download-folder?path=" + UrlEncode(archive))));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(Header(got, "Content-Disposition"), "attachment; filename=\"photos.zip\"; filename*=UTF-8''photos.zip");
  writetest::WriteText(zip, got.body);
  // unzip -t unpacks each entry in memory and checks its CRC, so this covers the content; the next
  // check covers the names.
  EXPECT_EQ(std::system(("unzip -tq " + Sh(zip) + " >/dev/null").c_str()), 0);
  // Entries start with the archived folder's own name. The subfolder has an entry of its own, the
  // top folder photos/ has none.
  EXPECT_EQ(CommandOutput("unzip -Z1 " + Sh(zip)), "photos/2020/\nphotos/2020/b.png\nphotos/a.jpg\n");

  // Archiving the same folder again must give a new path, so an archive already handed out is not
  // replaced.
  json again = svc_.As("alice", "-d path=" + Sh(UrlEncode(Win("root/photos"))) + " " + Sh(svc_.Url("/gzip-folder"))).Json();
  EXPECT_NE(again["errMsg"], archive);
  // Another user's archives are not this user's to fetch.
  EXPECT_EQ(svc_.As("reader", Sh(svc_.Url("/download-folder?path=" + UrlEncode(archive)))).Json()["errCode"], 1002);
  // A file in place of a folder is refused with the same text as a path that does not exist.
  json slash = svc_.As("alice", "-d path=" + Sh(UrlEncode(Win("root/photos/a.jpg"))) + " " + Sh(svc_.Url("/gzip-folder"))).Json();
  EXPECT_EQ(slash["errMsg"], "folderPath(" + Win("root/photos/a.jpg") + ") unexist");
}

// Whether the running service has mapped a library whose file name holds `name`.
bool Mapped(pid_t pid, const std::string& name) {
  // On Linux this file lists each mapped library with its path, so a plain text search is enough
  // to see whether one is loaded.
  return writetest::ReadText("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

TEST_F(FileManagerE2E, Thumbnails) {
  InitVips();
  // The picture library is loaded by the first thumbnail, not at start.
  ASSERT_TRUE(Mapped(svc_.pid(), "libc.so")) << "no maps of the service";
  // This means something only after the libc.so check: an empty maps text would lack libvips too.
  EXPECT_FALSE(Mapped(svc_.pid(), "libvips"));
  // libvips does not create missing folders, so the root has to exist before the first picture is
  // written.
  fs::create_directories(svc_.Native("root"));
  ASSERT_TRUE(MakePicture(svc_.Native("root/p.jpg"), 400, 300, 3));
  ASSERT_TRUE(MakePicture(svc_.Native("root/q.png"), 300, 400, 4));
  // A picture's format comes from its content, not from its name.
  fs::copy_file(svc_.Native("root/q.png"), svc_.Native("root/png-named.jpg"));
  writetest::WriteText(svc_.Native("root/fake.jpg"), "text");
  // The transparent PNG comes out white, the black JPEG stays black.
  struct Case { std::string name; std::string width; std::string want; };
  // Height follows the width in proportion and loses its fraction: 400x300 at width 6 is 4.5 high
  // and comes out as 6x4, and 300x400 at 100 gives 133. An empty width, "abc", 0 and 5 all fall
  // back to 100, so 6 is the smallest width tried here that is honoured.
  for (const Case& c : {Case{"p.jpg", "", "100x75 0"}, {"q.png", "100", "100x133 255"}, {"p.jpg", "6", "6x4 0"},
                        {"p.jpg", "abc", "100x75 0"}, {"p.jpg", "0", "100x75 0"}, {"p.jpg", "5", "100x75 0"},
                        {"png-named.jpg", "30", "30x40 255"}}) {
    SCOPED_TRACE(c.name + " " + c.width);
    const std::string out = svc_.Dir() + "/thumb-" + c.name + "-" + c.width + ".jpg";
    Reply r = svc_.As("alice", Sh(svc_.Url("/get-thumbnail/" + c.name + "?path=" + UrlEncode(Win("root/" + c.name)) +
                                           "&width=" + c.width)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Header(r, "Content-Type"), "image/jpeg");
    writetest::WriteText(out, r.body);
    // The answer is a JPEG for the PNG sources as well; 255 is the white that fills their
    // transparent pixels.
    EXPECT_EQ(Describe(out), "jpegload " + c.want);
  }
  EXPECT_TRUE(Mapped(svc_.pid(), "libvips"));
  // The name in the URL is just x; the file is found by the path parameter. Text under a picture's
  // name gives a plain 500 message, not JSON.
  Reply bad = svc_.As("alice", Sh(svc_.Url("/get-thumbnail/x?path=" + UrlEncode(Win("root/fake.jpg")))));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "Failed to open image");
}

TEST_F(FileManagerE2E, OpenFileAndEditor) {
  Reply miss = svc_.As("alice", Sh(svc_.Url("/open-file/x.txt?path=" + UrlEncode(Win("root/x.txt")))));
  EXPECT_EQ(miss.status, 404);
  json j = miss.Json();
  EXPECT_EQ(j["filePath"], Win("root/x.txt"));
  EXPECT_EQ(j["err"]["Op"], "open");
  EXPECT_EQ(j["err"]["Path"], Win("root/x.txt"));
  // 2 is ENOENT, the system's number for a file that does not exist.
  EXPECT_EQ(j["err"]["Err"], 2);
  EXPECT_TRUE(svc_.Logged("alice", "download file(" + Win("root/x.txt") + ") success"));

  writetest::WriteText(svc_.Native("root/page.html"), "<script>alert(1)</script>");
  Reply page = svc_.As("alice", Sh(svc_.Url("/open-file/page.html?path=" + UrlEncode(Win("root/page.html")))));
  EXPECT_EQ(page.status, 200);
  // The page is shown in the browser, not saved, as the empty Content-Disposition tells. The
  // sandbox policy keeps its script from running, and nosniff holds the browser to the declared
  // type.
  EXPECT_EQ(Header(page, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(page, "Content-Security-Policy"), "sandbox");
  EXPECT_EQ(Header(page, "Content-Disposition"), "");
  // The upper-case ending still gets a page with a download link instead of the file's single
  // byte. The link repeats the Host header of the request, so it reads localhost:8866.
  writetest::WriteText(svc_.Native("root/Film.MKV"), "v");
  // curl picks cookies by the Host header, so the loopback user asks here,
  // under another of the machine's names.
  Reply film = svc_.Curl("-H 'Host: localhost:8866' " + Sh(svc_.Url("/open-file/Film.MKV?path=" + UrlEncode(Win("root/Film.MKV")))));
  EXPECT_NE(film.body.find("http://localhost:8866/download-file?path=" + UrlEncode(Win("root/Film.MKV"))), std::string::npos)
      << film.body;

  writetest::WriteText(svc_.Native("root/note.txt"), "old text");
  // The editor's view is read-only unless edit=1 is asked for, even for a user who may write.
  json view = Api("alice", "/open-text/api?path=" + UrlEncode(Win("root/note.txt")));
  EXPECT_EQ(view["content"], "old text");
  EXPECT_EQ(view["readOnly"], true);
  EXPECT_EQ(Api("alice", "/open-text/api?path=" + UrlEncode(Win("root/note.txt")) + "&edit=1")["readOnly"], false);
  // The "&" in the content would end the form field if sent raw; --data-urlencode encodes what
  // follows the first "=".
  json saved = svc_.As("alice", "--data-urlencode path=" + Sh(Win("root/note.txt")) + " --data-urlencode " +
                                    Sh("content=new 文本 & more") + " " + Sh(svc_.Url("/save-text"))).Json();
  EXPECT_EQ(saved["errCode"], 0);
  EXPECT_EQ(writetest::ReadText(svc_.Native("root/note.txt")), "new 文本 & more");
  json ro = svc_.As("reader", "--data-urlencode path=" + Sh(Win("root/note.txt")) + " -d content=x " +
                                  Sh(svc_.Url("/save-text"))).Json();
  EXPECT_EQ(ro["errCode"], 1005);
  // Empty content is refused, so this route cannot empty a file.
  json emptied = svc_.As("alice", "--data-urlencode path=" + Sh(Win("root/note.txt")) + " -d content= " +
                                      Sh(svc_.Url("/save-text"))).Json();
  EXPECT_EQ(emptied["errMsg"], "content is null");
  // Saving changes files that exist and creates none, which the check on the disk confirms.
  json gone = svc_.As("alice", "--data-urlencode path=" + Sh(Win("root/none.txt")) + " -d content=x " +
                                   Sh(svc_.Url("/save-text"))).Json();
  EXPECT_EQ(gone["errMsg"], "file(" + Win("root/none.txt") + ") unexist");
  EXPECT_FALSE(fs::exists(svc_.Native("root/none.txt")));
  EXPECT_EQ(svc_.As("alice", Sh(svc_.Url("/open-text/"))).body, "");
}

TEST_F(FileManagerE2E, LinksDoNotLeadOutOfTheRoot) {
  // The file lies beside the root, not in it. One link leads to it directly, the other to the
  // folder that holds both it and the root.
  writetest::WriteText(svc_.Native("secret.txt"), "secret");
  fs::create_directories(svc_.Native("root"));
  fs::create_symlink(svc_.Native("secret.txt"), svc_.Native("root/link.txt"));
  fs::create_symlink(svc_.Native(""), svc_.Native("root/up"));
  Reply dl = svc_.As("alice", Sh(svc_.Url("/download-file/?path=" + UrlEncode(Win("root/link.txt")))));
  EXPECT_EQ(dl.status, 302);
  // The path lies inside the root as text; what the link leads to is not
  // reached, so the action itself fails.
  json list = Api("alice", "/file-management/api?path=" + UrlEncode(Win("root/up")));
  EXPECT_EQ(list["errCode"], 1003);
  // A listing that followed the link would show the name secret.txt.
  EXPECT_EQ(list.dump().find("secret"), std::string::npos);
  json text = Api("alice", "/open-text/api?path=" + UrlEncode(Win("root/link.txt")));
  EXPECT_EQ(text["errCode"], 1);
  // With its quotes the search matches a JSON value that is exactly secret, the file's whole
  // content; a message naming secret.txt would not match.
  EXPECT_EQ(text.dump().find("\"secret\""), std::string::npos);
  json zip = svc_.As("alice", "-d path=" + Sh(UrlEncode(Win("root/up"))) + " " + Sh(svc_.Url("/gzip-folder"))).Json();
  EXPECT_EQ(zip["errCode"], 1);
}

}  // namespace
