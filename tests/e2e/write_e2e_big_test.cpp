// A 2 GiB upload through curl -F into the real binary, with the service's
// peak memory. Minutes of disk work: it runs only when asked for,
//   NV_BIG_UPLOAD=1 ctest --test-dir <build> -R write_e2e_big_test --output-on-failure
#include <gtest/gtest.h>

#include "write_harness.h"

namespace writetest {
namespace {

// 127.0.0.1 is the loopback administrator "nologin" (root "/"); accounts
// connect from 127.0.0.2.
class WriteBigE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("NV_BIG_UPLOAD") == nullptr) return;
    svc_ = new Service;
    svc_->Start([](json& cfg) {
      cfg["user"] = json::array({Account("alice", "alicepw", svc_->Win("alice"))});
    });
    ASSERT_TRUE(svc_->Running()) << svc_->Output();
    ASSERT_TRUE(svc_->Login("alice", "alicepw"));
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    if (svc_ == nullptr) GTEST_SKIP() << "set NV_BIG_UPLOAD=1 to run the 2 GiB upload";
    fs::remove_all(svc_->Native());
    fs::create_directories(svc_->Native("alice"));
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
    EXPECT_EQ(std::system(("cmp -s " + Sh(big) + " " + Sh(stored)).c_str()), 0) << "stored bytes differ";
    fs::remove(stored);
  }
  const long peak = svc_->VmHWM();
  std::printf("service VmHWM before %ld KiB, after two 2 GiB uploads %ld KiB\n", before, peak);
  // The body streams through small buffers: the peak stays far below the
  // upload's size (the multipart budget alone is 32 MiB).
  EXPECT_LT(peak - before, 64L << 10) << "KiB";
  fs::remove(big);
  EXPECT_EQ(Names("alice"), std::vector<std::string>{});
}

}  // namespace
}  // namespace writetest
