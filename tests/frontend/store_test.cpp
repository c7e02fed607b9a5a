// The compiled-in store: names, lookups and their errors, the folder tree, the
// file-system view of the static routes, the packed form written by the
// build's packer, and the page templates parsed from the store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "console/web/templates.h"
#include "frontend/asset/asset.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no error, so callers that need the file
// to exist have to check the size or the content themselves.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// NV_SOURCE_DIR must be set in the environment, since a path cannot be built from the null pointer
// that getenv answers otherwise.
fs::path Source() { return fs::path(std::getenv("NV_SOURCE_DIR")); }

// The published libraries that the build adds to the project's own files.
const std::set<std::string> kVendor = {
    "static/css/bootstrap.min.css", "static/css/bootstrap.min.css.map", "static/js/bootstrap.min.js",
    "static/js/jquery.min.js",      "static/js/jquery.min.map",         "static/js/jquery-3.3.1.min.js",
    "static/js/md5.js",             "static/js/jquery.js",              "static/js/jquery-1.8.8.js"};

// Compares the store with the source tree in both directions: the first loop walks the disk and
// looks each file up, the second walks the store's names and traces each one back to static/ or to
// kVendor.
TEST(StoreTest, HoldsEveryFileOfTheSourceTreeUnderItsName) {
  std::vector<std::string> list = asset::AssetNames();
  std::set<std::string> names(list.begin(), list.end());
  // The set drops repeats, so a list of three names with one doubled would give 2 against 3.
  EXPECT_EQ(names.size(), list.size()) << "a name is listed twice";
  std::set<std::string> own;
  for (const auto& e : fs::recursive_directory_iterator(Source() / "static")) {
    if (!e.is_regular_file()) continue;
    // Relative to the source root, not to static/, so the key keeps its first folder:
    // <source>/static/css/nvmap.css becomes static/css/nvmap.css, with forward slashes on any
    // platform.
    const std::string name = fs::relative(e.path(), Source()).generic_string();
    own.insert(name);
    SCOPED_TRACE(name);
    // The lookups are asserted, not just expected, because the lines after them dereference the
    // result.
    auto bytes = asset::Asset(name);
    ASSERT_TRUE(bytes.ok()) << bytes.status().text;
    EXPECT_EQ(*bytes, Slurp(e.path()));
    auto fresh = asset::UnpackAsset(name);  // the same bytes, not kept by the store
    ASSERT_TRUE(fresh.ok()) << fresh.status().text;
    EXPECT_EQ(*fresh, *bytes);
    auto info = asset::AssetInfo(name);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->Name(), name);
    EXPECT_EQ(info->Size(), static_cast<int64_t>(bytes->size()));
    // The mode is a fixed value, whatever permissions the file has on disk.
    EXPECT_EQ(info->Mode(), 0644u);
    EXPECT_FALSE(info->IsDir());
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    // Times are compared in whole seconds with the file as it is now, so a file touched after it
    // was packed fails here even when its bytes are unchanged.
    EXPECT_EQ(info->ModTime(), static_cast<int64_t>(st.st_mtime));
  }
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(own.count(n) || kVendor.count(n)) << "not from static/ nor a published library";
    EXPECT_TRUE(asset::Asset(n).ok());
    // The length test comes first because size() is unsigned: for a name of three characters,
    // size() - 5 would wrap to a huge offset and compare would throw.
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".html") == 0) {
      // rfind with position 0 can match at the very start alone, which makes it a prefix test; 0
      // is the answer for a match.
      EXPECT_EQ(n.rfind("static/views/", 0), 0u);
    }
  }
  for (const std::string& v : kVendor) EXPECT_TRUE(names.count(v)) << v << " missing (npm step not run?)";
  // jquery-1.8.8.js is jquery.js behind one comment line.
  auto old = asset::Asset("static/js/jquery-1.8.8.js"), plain = asset::Asset("static/js/jquery.js");
  ASSERT_TRUE(old.ok() && plain.ok());
  EXPECT_EQ(*old, "// JavaScript Document\n" + *plain);
}

// jQuery 1.8.3 comes from its package as a plain build only; the store holds
// it minified, licence comment first, and still the same version.
TEST(StoreTest, OldJqueryIsServedMinified) {
  auto js = asset::Asset("static/js/jquery.js");
  ASSERT_TRUE(js.ok()) << js.status().text;
  const std::string plain = Slurp(Source() / "node_modules/.nv-vendor/jquery-1.8.3/package/tmp/jquery.js");
  // A missing file reads as empty, so this check tells an absent package from a poor minification
  // and keeps the ratio below meaningful. At 200001 bytes the limit would be 80000.
  ASSERT_GT(plain.size(), 200000u) << "the plain build is missing (npm step not run?)";
  EXPECT_LT(js->size(), plain.size() * 2 / 5) << "not minified: " << js->size() << " of " << plain.size() << " bytes";
  EXPECT_EQ(js->rfind("/*!\n * jQuery JavaScript Library v1.8.3\n", 0), 0u) << js->substr(0, 80);
  // Without its licence comments (jQuery's and Sizzle's) the code is a few
  // long lines.
  std::string body = *js;
  // Each pass removes the first licence comment left and searches again from the start, so the
  // loop ends when none remains. With at = 0 and end = 10 it erases 12 characters, the closing
  // pair included. An unclosed comment stops the test before npos enters the arithmetic.
  for (size_t at; (at = body.find("/*!")) != std::string::npos;) {
    const size_t end = body.find("*/", at);
    ASSERT_NE(end, std::string::npos);
    body.erase(at, end + 2 - at);
  }
  EXPECT_LT(std::count(body.begin(), body.end(), '\n'), 5) << "comments or line breaks left in the code";
  // Still the whole library: its version, its global names, its selector
  // engine and its last statement (the AMD registration) survive minification.
  for (const char* part : {"\"1.8.3\"", ".jQuery=", "define.amd", "sizcache"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(body.find(part), std::string::npos);
  }
}

// Turning backslashes into slashes is the one change made to a name. Leading slashes, dot
// segments, doubled slashes and letter case are left alone, so each such variant has to miss.
TEST(StoreTest, NamesAreTakenAsWrittenExceptBackslashes) {
  auto want = asset::Asset("static/views/login.html");
  ASSERT_TRUE(want.ok());
  auto back = asset::Asset("static\\views\\login.html");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *want);
  auto unpacked = asset::UnpackAsset("static\\views\\login.html");
  ASSERT_TRUE(unpacked.ok());
  EXPECT_EQ(*unpacked, *want);
  EXPECT_TRUE(asset::AssetInfo("static\\favicon.ico").ok());
  for (const char* name : {"/static/views/login.html", "static/views/../views/login.html", "./static/views/login.html",
                           "static//views/login.html", "Static/views/login.html", "static/views/LOGIN.html",
                           "static/views/", "static", "", "static/views/socks5.html"}) {
    SCOPED_TRACE(name);
    auto a = asset::Asset(name);
    ASSERT_FALSE(a.ok());
    // Asset and UnpackAsset share one error text, while AssetInfo begins with its own name. For
    // the empty name the text has two blanks in a row: "Asset  not found".
    EXPECT_EQ(a.status().text, "Asset " + std::string(name) + " not found");
    auto u = asset::UnpackAsset(name);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.status().text, a.status().text);
    auto i = asset::AssetInfo(name);
    ASSERT_FALSE(i.ok());
    EXPECT_EQ(i.status().text, "AssetInfo " + std::string(name) + " not found");
  }
  // The error names the file as the caller wrote it, backslashes included.
  EXPECT_EQ(asset::Asset("static\\nope.js").status().text, "Asset static\\nope.js not found");
}

TEST(StoreTest, FolderTree) {
  // The order in which AssetDir lists its children is not part of the contract tested here, so
  // both sides are sorted before they are compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  // The empty name stands for the root of the tree, although Asset refuses it as a file name.
  auto top = asset::AssetDir("");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, V{"static"});
  auto st = asset::AssetDir("static");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(sorted(*st), (V{"css", "favicon.ico", "images", "js", "views"}));
  // A folder lists exactly the names of the store below it.
  for (const char* dir : {"static/css", "static/js", "static/images", "static/views"}) {
    SCOPED_TRACE(dir);
    V want;
    const std::string prefix = std::string(dir) + "/";
    // Cutting off the prefix gives the child's name only while these folders are flat. A file one
    // level deeper would leave "sub/file" in want, whereas AssetDir names direct children, as the
    // listing of "static" above shows.
    for (const auto& n : asset::AssetNames())
      if (n.rfind(prefix, 0) == 0) want.push_back(n.substr(prefix.size()));
    auto got = asset::AssetDir(dir);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(sorted(*got), sorted(want));
    std::string back = dir;
    std::replace(back.begin(), back.end(), '/', '\\');
    auto got_back = asset::AssetDir(back);
    ASSERT_TRUE(got_back.ok());
    EXPECT_EQ(sorted(*got_back), sorted(want));
  }
  // A file is not a folder, and AssetDir does not tidy slashes either: "static/" fails although
  // "static" is found.
  for (const char* name : {"static/css/nvmap.css", "static/favicon.ico", "static/", "/static", "static//css", "nope",
                           "static/nope"}) {
    SCOPED_TRACE(name);
    auto d = asset::AssetDir(name);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.status().text, "Asset " + std::string(name) + " not found");
  }
}

// OpenView takes request paths below static/ and cleans them first, unlike Asset, which takes
// store names as they are.
TEST(StoreTest, FileSystemViewOfTheStaticRoutes) {
  auto css = asset::OpenView("/css/nvmap.css");
  ASSERT_TRUE(css.ok());
  EXPECT_FALSE(css->is_dir);
  EXPECT_EQ(css->bytes, *asset::Asset("static/css/nvmap.css"));
  EXPECT_EQ(css->mod_time, asset::AssetInfo("static/css/nvmap.css")->ModTime());
  // "." and ".." are resolved below the mount, repeated "/" folded.
  for (const char* p : {"/css/../css/./nvmap.css", "//css//nvmap.css", "/../../css/nvmap.css", "css/nvmap.css"}) {
    // Climbing above the mount stops at its root, so "/../../css/nvmap.css" ends at css/nvmap.css;
    // a path without its leading slash is taken as if it had one.
    SCOPED_TRACE(p);
    auto v = asset::OpenView(p);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->bytes, css->bytes);
  }
  auto login = asset::OpenView("/views/login.html");
  ASSERT_TRUE(login.ok());
  EXPECT_NE(login->bytes.find("{{> top.html}}"), std::string::npos);  // the raw template

  auto root = asset::OpenView("/");
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root->is_dir);
  // Each child is a name and whether it is a folder. The copy is sorted because the order of the
  // view is not relied upon.
  std::vector<std::pair<std::string, bool>> children = root->children;
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::pair<std::string, bool>>{
                          {"css", true}, {"favicon.ico", false}, {"images", true}, {"js", true}, {"views", true}}));
  for (const char* p : {"/nope", "/css/nope.css", "/views/socks5.html"}) {
    SCOPED_TRACE(p);
    auto v = asset::OpenView(p);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.status().code, 404);
  }
}

// One gzip member as zlib writes it, for the damaged-input cases.
std::string Gzip(const std::string& data) {
  z_stream z{};
  // Window bits 15 plus 16 ask zlib for a gzip header and trailer in place of its own wrapper.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  // The buffer is sized for the worst case, so the single deflate call with Z_FINISH can finish
  // without a loop; total_out then trims it to the bytes written.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(StoreTest, UnpackingDamagedBytesNamesTheFileAndTheCause) {
  const std::string text(5000, 'x');
  const std::string good = Gzip(text + "the end");
  auto ok = asset::bindataRead(good, "static/a.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, text + "the end");
  struct Case {
    const char* name;
    std::string packed;
    const char* cause;
  };
  std::string bad_crc = good, bad_len = good, bad_data = good, bad_magic = good;
  // The trailer is eight bytes, the CRC-32 and then the length, both little endian. Index size - 8
  // is thus the lowest CRC byte and size - 1 the highest length byte: flipping its low bit turns
  // 5007 into 16782223.
  bad_crc[bad_crc.size() - 8] ^= 1;
  bad_len[bad_len.size() - 1] ^= 1;
  bad_magic[1] = 'x';
  // The header is ten bytes because no optional field is written, so index 10 starts the deflate
  // data. The low three bits of 0xff say "last block, type 3", and deflate reserves type 3.
  bad_data[10] = static_cast<char>(0xff);  // the first deflate byte: an invalid block type
  // The causes follow the order of reading: header first, then the deflate stream, then the
  // trailer. Both trailer fields report the same checksum error.
  const Case cases[] = {
      {"not gzip", "plain text, not packed", "gzip: invalid header"},
      {"wrong magic", bad_magic, "gzip: invalid header"},
      {"empty", "", "gzip: invalid header"},
      {"cut short", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"wrong CRC-32", bad_crc, "gzip: invalid checksum"},
      {"wrong length", bad_len, "gzip: invalid checksum"},
      {"damaged deflate data", bad_data, "flate: corrupt input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = asset::bindataRead(c.packed, "static/a.txt");
    ASSERT_FALSE(r.ok());
    // Only the beginning of the text is compared, so more detail may follow the cause.
    EXPECT_EQ(r.status().text.rfind(std::string("read \"static/a.txt\": ") + c.cause, 0), 0u) << r.status().text;
  }
}

// Runs the build's packer over `files` (store name -> content) and answers
// the generated source.
std::string Pack(const std::vector<std::pair<std::string, std::string>>& files, const fs::path& dir) {
  // NV_PACK must name the packer. The command has the form: packer, output file, then one quoted
  // name=path for each input, so names and paths must not hold a single quote.
  std::string cmd = std::string(std::getenv("NV_PACK")) + " " + (dir / "out.cpp").string();
  int i = 0;
  for (const auto& [name, content] : files) {
    // Inputs are called in0, in1 and so on, which shows that the store name comes from the
    // argument and not from the path on disk.
    fs::path p = dir / ("in" + std::to_string(i++));
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the packer starts.
    std::ofstream(p, std::ios::binary) << content;
    cmd += " '" + name + "=" + p.string() + "'";
  }
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return Slurp(dir / "out.cpp");
}

TEST(StorePackerTest, WritesOneGzipMemberWithTheFixedHeaderAndNamedAccessors) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("nv_pack_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string content;
  for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i % 97) + "\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"static/css/Huploadify.css", content},
      {"static/js/jquery-3.3.1.min.js", "x"},
      {"static/views/fileManagement.html", ""},
      {"static/css/nvmap.css", "#main{}"}};
  const std::string src = Pack(files, dir);
  // Accessor names join the parts between punctuation, each later part with a capital first letter
  // and the rest in lower case: fileManagement.html gives FilemanagementHtml, and
  // jquery-3.3.1.min.js gives Jquery331MinJs.
  const char* accessors[] = {"staticCssHuploadifyCss", "staticJsJquery331MinJs", "staticViewsFilemanagementHtml",
                             "staticCssNvmapCss"};
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    const std::string acc = accessors[i];
    EXPECT_NE(src.find("base::Result<asset> " + acc + "() { return Unpack(\"" + files[i].first + "\", k_" + acc),
              std::string::npos);
    EXPECT_NE(src.find("{\"" + files[i].first + "\", &" + acc + "}"), std::string::npos);
    // The packed bytes of the file, from the generated array.
    const std::string open = "k_" + acc + "[] = {";
    const size_t from = src.find(open);
    ASSERT_NE(from, std::string::npos);
    const size_t to = src.find("};", from);
    std::string packed;
    std::stringstream nums(src.substr(from + open.size(), to - from - open.size()));
    // The array's text is split at commas. A piece without a digit, such as the blank after a
    // trailing comma, is skipped because stoi would throw on it.
    for (std::string n; std::getline(nums, n, ',');)
      if (n.find_first_of("0123456789") != std::string::npos) packed += static_cast<char>(std::stoi(n));
    // Ten header bytes and eight trailer bytes are the least a member can have; this also keeps
    // the offsets counted back from the end in range for the empty page.
    ASSERT_GE(packed.size(), 18u);
    const unsigned char head[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};  // FLG, MTIME, XFL 0; OS 255
    EXPECT_EQ(packed.substr(0, 10), std::string(reinterpret_cast<const char*>(head), 10));
    const std::string& data = files[i].second;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Reads from the highest byte down, shifting as it goes: the trailer bytes 07 00 00 00 of
    // "#main{}" give 7. The cast to unsigned char keeps bytes above 127 from being sign-extended
    // into the upper bits.
    auto le32 = [&](size_t at) {
      uint32_t v = 0;
      for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(packed[at + b]);
      return v;
    };
    EXPECT_EQ(le32(packed.size() - 8), crc);
    EXPECT_EQ(le32(packed.size() - 4), data.size());
    // The store's own reader has to accept what the packer wrote, which ties the two ends of the
    // format together.
    auto back = asset::bindataRead(packed, files[i].first);
    ASSERT_TRUE(back.ok()) << back.status().text;
    EXPECT_EQ(*back, data);
  }
  EXPECT_NE(src.find("kFileCount = 4;"), std::string::npos);
  // A missing input stops the build.
  EXPECT_NE(std::system((std::string(std::getenv("NV_PACK")) + " " + (dir / "x.cpp").string() +
                         " static/a=/nonexistent/file 2>/dev/null").c_str()),
            0);
  fs::remove_all(dir);
}

TEST(StoreTemplatesTest, EveryStoredPageParsesAndThreeRenderedNamesAreMissing) {
  auto set = web::loadTemplate();
  ASSERT_TRUE(set.ok()) << set.status().text;
  std::set<std::string> want;
  // The prefix static/views/ is 13 characters long, so static/views/login.html is known to the
  // templates as login.html.
  for (const auto& n : asset::AssetNames())
    if (n.rfind("static/views/", 0) == 0) want.insert(n.substr(13));
  std::set<std::string> got;
  for (const auto& [name, text] : *set) got.insert(name);
  EXPECT_EQ(got, want);
  for (const char* must : {"top.html", "login.html", "err.html", "about.html", "log.html"}) EXPECT_TRUE(got.count(must)) << must;
  // Installs the set that HasTemplate and Render consult from here on. The set is moved away, so
  // its names had to be collected before this line.
  web::SetTemplates(std::move(*set));
  for (const char* missing : {"socks5.html", "commonOper.html", "example.html"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(web::HasTemplate(missing));
    auto page = web::Render(missing, nv::base::json::object());
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.status().text, "html/template: \"" + std::string(missing) + "\" is undefined");
  }
}

// The store's pages installed to be unpacked on their first use render as
// the same pages installed from their texts, partials included.
TEST(StoreTemplatesTest, PagesUnpackedOnFirstUseRenderAsTheirTextsDo) {
  auto set = web::loadTemplate();
  ASSERT_TRUE(set.ok()) << set.status().text;
  const nv::base::json data = {{"title", "<t>"}, {"username", "alice"}, {"IsAdmin", true}, {"version", "v1"}};
  // Passes a copy, because the loop below still walks the set.
  web::SetTemplates(*set);
  std::map<std::string, std::string> want;
  for (const auto& [name, text] : *set) {
    auto page = web::Render(name, data);
    ASSERT_TRUE(page.ok()) << name << ": " << page.status().text;
    want[name] = *page;
  }
  // Replaces the pages installed above, so every expected page must have been rendered by now. The
  // title with angle brackets makes the comparison cover escaping too.
  ASSERT_TRUE(web::UseStoreTemplates().ok());
  EXPECT_FALSE(web::HasTemplate("socks5.html"));
  for (const auto& [name, page] : want) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(web::HasTemplate(name));
    auto again = web::Render(name, data);
    ASSERT_TRUE(again.ok()) << again.status().text;
    EXPECT_EQ(*again, page);
  }
}

TEST(StoreTemplatesTest, ValuesAreEscapedForWhereTheyLand) {
  // The data below has no v_q or v_js: the suffix picks how v is escaped, for a query or for a
  // script. The sections should leave "Y", nothing, nothing and "-", followed by the partial's
  // bracket.
  std::map<std::string, std::string> set = {
      {"page.html", "<p title=\"{{v}}\">{{v}}</p><a href=\"/x?p={{v_q}}\"></a><script>var v = {{{v_js}}};</script>"
                    "{{#yes}}Y{{/yes}}{{#no}}N{{/no}}{{#missing}}M{{/missing}}{{^missing}}-{{/missing}}{{> part.html}}"},
      {"part.html", "[{{v}}]"}};
  web::SetTemplates(set);
  nv::base::json data = nv::base::json::object();
  // One value holds what could break out of each place: a tag, quotes, an ampersand, an apostrophe
  // and a closing script tag.
  data["v"] = "<b a=\"1\">&'</script>";
  data["yes"] = true;
  data["no"] = false;
  auto page = web::Render("page.html", data);
  ASSERT_TRUE(page.ok()) << page.status().text;
  const std::string& out = *page;
  EXPECT_EQ(out.find("<b"), std::string::npos) << out;
  // The expected text stops after the ampersand, so the way the apostrophe is written in HTML is
  // left open.
  EXPECT_NE(out.find("&lt;b a=&quot;1&quot;&gt;&amp;"), std::string::npos) << out;
  // In the query the blank becomes "+" and the ampersand %26, so the value cannot start a second
  // parameter.
  EXPECT_NE(out.find("/x?p=%3Cb+a%3D%221%22%3E%26%27%3C%2Fscript%3E"), std::string::npos) << out;
  // In the script the value is a JSON string that cannot close the element.
  EXPECT_NE(out.find(R"(var v = "\u003cb a=\"1\"\u003e\u0026'\u003c/script\u003e";)"), std::string::npos) << out;
  // Booleans stay booleans, a missing key is false, the partial sees the same data.
  EXPECT_NE(out.find("</script>Y-[&lt;b"), std::string::npos) << out;
}

}  // namespace
