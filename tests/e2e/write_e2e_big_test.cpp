// Large and broken uploads and the office bridge, from the real binary.
#include <gtest/gtest.h>

#include "write_docserver.h"
#include "write_harness.h"

#ifndef NV_OFFICE_TRUSTED_NET
#define NV_OFFICE_TRUSTED_NET ""
#endif

namespace writetest {
namespace {

// 127.0.0.1 is the loopback administrator "nologin" (root "/"); accounts
// connect from 127.0.0.2.
class WriteBigE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new Service;
    svc_->Start([](json& cfg) {
      cfg["user"] = json::array({Account("alice", "alicepw", svc_->Win("alice")),
                                 Account("reader", "readerpw", svc_->Win("alice"), true)});
    });
    ASSERT_TRUE(svc_->Running()) << svc_->Output();
    ASSERT_TRUE(svc_->Login("alice", "alicepw"));
    ASSERT_TRUE(svc_->Login("reader", "readerpw"));
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    fs::remove_all(svc_->Native());
    fs::create_directories(svc_->Native("alice"));
    fs::create_directories(svc_->Native("outside"));
  }
  std::vector<std::string> Names(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(svc_->Native(rel))) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static Service* svc_;
};
Service* WriteBigE2E::svc_ = nullptr;

TEST_F(WriteBigE2E, TwoGigabytesWithBoundedMemory) {
  const std::string big = svc_->Dir() + "/big.bin";
  const uint64_t kSize = 2ull << 30;
  {
    // A sparse file of zeros with a few marks, so a shifted copy shows.
    std::ofstream(big, std::ios::binary).put('<');
    fs::resize_file(big, kSize);
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kSize / 2));
    f.put('m');
    f.seekp(static_cast<std::streamoff>(kSize - 1));
    f.put('>');
  }
  const long before = svc_->VmHWM();
  for (bool pathFirst : {true, false}) {
    SCOPED_TRACE(pathFirst ? "path first" : "file first (spooled)");
    std::string path = "--form-string " + Sh("path=" + svc_->Win("alice"));
    std::string file = "-F " + Sh("file=@" + big + ";filename=big.bin");
    Reply r = svc_->As("alice", (pathFirst ? path + " " + file : file + " " + path) + " " +
                                    Sh(svc_->Url("/upload-file")));
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, "upload successful");
    const std::string stored = svc_->Native("alice/big.bin");
    ASSERT_EQ(fs::file_size(stored), kSize);
    std::ifstream in(stored, std::ios::binary);
    EXPECT_EQ(in.get(), '<');
    in.seekg(static_cast<std::streamoff>(kSize / 2));
    EXPECT_EQ(in.get(), 'm');
    in.seekg(static_cast<std::streamoff>(kSize - 1));
    EXPECT_EQ(in.get(), '>');
    fs::remove(stored);
  }
  const long peak = svc_->VmHWM();
  std::printf("VmHWM before %ld KiB, after two 2 GiB uploads %ld KiB\n", before, peak);
  // The body streams through small buffers: the peak stays far below the
  // upload's size (the multipart budget alone is 32 MiB).
  EXPECT_LT(peak - before, 64L << 10) << "KiB";
  fs::remove(big);
  EXPECT_EQ(Names("alice"), std::vector<std::string>{});
}

TEST_F(WriteBigE2E, InterruptedUploadLeavesTheOldFile) {
  WriteText(svc_->Native("alice/doc.bin"), "the old content");
  const std::string big = svc_->Dir() + "/part.bin";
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
    bool clean = false;
    for (int i = 0; i < 100 && !clean; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      clean = Names("alice") == std::vector<std::string>{"doc.bin"};
    }
    EXPECT_TRUE(clean) << "temporary files left";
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

TEST_F(WriteBigE2E, OfficeImportFile) {
  WriteText(svc_->Native("alice/doc.docx"), "document bytes");
  WriteText(svc_->Native("outside/o.docx"), "outside bytes");
  auto get = [&](const std::string& path, const std::string& from, const std::string& user = "") {
    std::string args = "-G --data-urlencode " + Sh("path=" + path) + " " + Sh(svc_->Url("/import-file"));
    return user.empty() ? svc_->Curl(args, from) : svc_->As(user, args);
  };
  const std::string trusted = TrustedPeer();
  if (!trusted.empty()) {
    Reply r = get(svc_->Win("outside/o.docx"), trusted);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "outside bytes");
    r = get(svc_->Win("outside\\o.docx"), trusted);
    EXPECT_EQ(r.body, "outside bytes");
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
  EXPECT_NE(svc_->Output().find("file permission denied:127.0.0.2"), std::string::npos);
  // A session is held to its root.
  EXPECT_EQ(get(svc_->Win("alice/doc.docx"), "", "alice").body, "document bytes");
  EXPECT_EQ(get(svc_->Win("outside/o.docx"), "", "alice").body, R"({"error":401})");
  // The loopback login admits a document server on this machine.
  EXPECT_EQ(get(svc_->Win("outside/o.docx"), "").body, "outside bytes");
}

TEST_F(WriteBigE2E, OfficeSaveFile) {
  DocServer docs({{"/edited", {200, "edited document", false}}, {"/gone", {404, "", false}}});
  const std::string doc = svc_->Win("alice/doc.docx");
  auto save = [&](const std::string& path, const std::string& body, const std::string& from,
                  const std::string& user = "") {
    std::string args = "-H 'Content-Type: application/json' --data-binary " + Sh(body) + " " +
                       Sh(svc_->Url("/save-file?path=" + path));
    return user.empty() ? svc_->Curl(args, from) : svc_->As(user, args);
  };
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
  EXPECT_EQ(save(svc_->Win("outside/o.docx"), callback(2, docs.Url("/edited")), "", "alice").body,
            R"({"error":401})");
  EXPECT_EQ(save(doc, callback(2, docs.Url("/edited")), "", "reader").body, R"({"error":401})");
  EXPECT_EQ(save(doc, callback(2, docs.Url("/edited")), "127.0.0.2").body, R"({"error":401})");
  EXPECT_EQ(ReadText(svc_->Native("outside/o.docx")), "outside");
  WriteText(svc_->Native("alice/doc.docx"), "again");
  EXPECT_EQ(save(doc, callback(2, docs.Url("/edited")), "", "alice").body, R"({"error":0})");
  EXPECT_EQ(ReadText(svc_->Native("alice/doc.docx")), "edited document");
}

}  // namespace
}  // namespace writetest
