// The upgrade job end to end against a fixture download server on loopback:
// download, size floor, detached signature with the build's development key,
// unpacking with the system tar, backups, the marker and the status texts.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/core/random.h"
#include "admin_harness.h"
#include "console/controllers/upgrade.h"

namespace fs = std::filesystem;

namespace {

using admintest::FreePort;

// Returns the file's bytes unchanged. A missing file gives an empty string instead of an error, so
// comparing it with non-empty text fails the test.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own tree: files/ is what the fixture server hands out, norvane/ is an
// installed copy that is also the working directory. Tests put archives into files/, start the job
// through Run and judge it by the status text and by what is left in norvane/.
class UpgradeFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* key = std::getenv("NV_UPGRADE_SIGNING_KEY");
    const char* src = std::getenv("NV_SOURCE_DIR");
    // A skip here leaves out the test body but TearDown still runs, with dir_ and old_cwd_ empty.
    if (!key || !*key || !src) GTEST_SKIP() << "no development signing key in this build";
    key_ = key;
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("nv_flow_" + nv::base::RandomString(10, "abcdefghijklmnopqrstuvwxyz"));
    files_ = dir_ / "files";
    // The folder has to be called norvane, because the release entries start with "norvane/" and
    // are unpacked from its parent.
    install_ = dir_ / "norvane";
    fs::create_directories(files_);
    fs::create_directories(install_ / "conf");
    // These unnamed streams close at the end of their statement, so the contents are on disk
    // before the job runs.
    std::ofstream(install_ / "norvane-service") << "old program";
    std::ofstream(install_ / "conf" / "cert.pem") << "my cert";
    std::ofstream(files_ / "version.txt") << "";
    // Any free ports: the server says which it bound once it listens.
    ASSERT_TRUE(admintest::StartFixtureServer(server_, src, files_, 0, 0)) << server_.Output();
    port_ = server_.Port(1);
    ASSERT_GT(port_, 0) << server_.Output();
    // The job's archive path is relative, so its download lands in this folder, where the tests
    // look for norvane-linux-tmp.tar.gz.
    fs::current_path(install_);
  }
  void TearDown() override {
    // Leaves the install folder before it is deleted. The path is empty if SetUp skipped, and
    // changing to it would throw.
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    server_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
    // The status text outlives the fixture, so it is cleared for the next test.
    controllers::SetUpgradeMsg("");
  }
  // A release archive of more than 1 MiB (an incompressible filler) whose
  // entries sit under "norvane/", as the parent folder is the target.
  void MakeRelease(const std::string& name, size_t filler = 1200 << 10) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_open_filename(a, (files_ / name).c_str());
    // 1200 << 10 is 1,228,800 bytes, against 1,048,576 in 1 MiB. Left as zeros, the filler would
    // compress to a few kilobytes and the archive would fail the size floor.
    std::string noise(filler, '\0');
    // The fixed seed gives the same filler on each run.
    std::mt19937_64 gen(42);
    for (char& c : noise) c = static_cast<char>(gen());
    const std::pair<std::string, std::string> entries[] = {{"norvane/norvane-service", "new program"},
                                                           {"norvane/conf/cert.pem", "their cert"},
                                                           {"norvane/static/filler.bin", noise}};
    for (const auto& [path, data] : entries) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, path.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0755);
      // The tar header records the size, so it must be set before the header is written.
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      archive_write_header(a, e);
      archive_write_data(a, data.data(), data.size());
      archive_entry_free(e);
    }
    // Closing writes the end of the archive and flushes gzip. A signature has to be made after
    // this, over the finished file.
    archive_write_close(a);
    archive_write_free(a);
  }
  void Sign(const std::string& name, const std::string& key) {
    // With -rawin openssl takes the file itself as the message, not a ready-made digest, as
    // Ed25519 needs. The result goes beside the archive as name.sig.
    std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" + key + "' -in '" + (files_ / name).string() +
                      "' -out '" + (files_ / (name + ".sig")).string() + "'";
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/download/" + name;
  }
  // The tests read the status right after this call, so they depend on the job being finished when
  // it returns.
  void Run(const std::string& name) { controllers::UpgradeFile(Url(name), controllers::kLinuxArchivePath); }

  std::string key_;
  fs::path old_cwd_, dir_, files_, install_;
  int port_ = 0;
  e2e::Fixture server_;
};

TEST_F(UpgradeFlowTest, SignedReleaseIsUnpackedWithBackups) {
  MakeRelease("norvane-linux-v9.tar.gz");
  Sign("norvane-linux-v9.tar.gz", key_);
  Run("norvane-linux-v9.tar.gz");
  // The text asks the user to restart the software.
  EXPECT_EQ(controllers::GetUpgradeMsg(), "请重启软件");
  EXPECT_EQ(Slurp(install_ / "norvane-service"), "new program");
  EXPECT_EQ(Slurp(install_ / "norvane-service.nv"), "old program");
  // The archive carries its own cert.pem, yet the installed one must survive the upgrade.
  EXPECT_EQ(Slurp(install_ / "conf" / "cert.pem"), "my cert");
  EXPECT_TRUE(fs::exists(install_ / "static" / "filler.bin"));
  EXPECT_TRUE(fs::exists(install_ / "upgrade.lock"));
  EXPECT_FALSE(fs::exists(install_ / "norvane-linux-tmp.tar.gz"));
  EXPECT_FALSE(fs::exists(install_ / "norvane-linux-tmp.tar.gz.sig"));
}

TEST_F(UpgradeFlowTest, BadOrMissingSignatureUnpacksNothing) {
  // This is a well-formed key of the right type but not the build's, so the signature is valid in
  // form and fails only on verification.
  const fs::path other = dir_ / "other.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out '" + other.string() + "'").c_str()), 0);
  MakeRelease("bad.tar.gz");
  Sign("bad.tar.gz", other.string());
  MakeRelease("nosig.tar.gz");
  struct Case {
    const char* name;
    const char* want;
  };
  for (const Case& c : {Case{"bad.tar.gz", "解压失败:signature verification failed"},
                        Case{"nosig.tar.gz", "解压失败:signature missing"}}) {
    SCOPED_TRACE(c.name);
    Run(c.name);
    EXPECT_EQ(controllers::GetUpgradeMsg(), c.want);
    // Both cases share one install folder, so the first must leave it untouched for the second to
    // prove anything.
    EXPECT_EQ(Slurp(install_ / "norvane-service"), "old program");
    EXPECT_FALSE(fs::exists(install_ / "norvane-service.nv"));
    EXPECT_FALSE(fs::exists(install_ / "upgrade.lock"));
    EXPECT_FALSE(fs::exists(install_ / "norvane-linux-tmp.tar.gz")) << "the download is removed";
  }
}

TEST_F(UpgradeFlowTest, DownloadFailures) {
  // The server's short 404 answer is stored and fails the size floor; it stays.
  Run("missing.tar.gz");
  EXPECT_EQ(controllers::GetUpgradeMsg(), "下载失败,文件不存在");
  EXPECT_EQ(Slurp(install_ / "norvane-linux-tmp.tar.gz"), "not found");
  // One byte under the floor.
  std::ofstream(files_ / "short.bin", std::ios::binary) << std::string(controllers::kMinArchiveBytes - 1, 'x');
  // This file is served normally, so the same status text as for the missing file comes from its
  // size alone.
  Run("short.bin");
  EXPECT_EQ(controllers::GetUpgradeMsg(), "下载失败,文件不存在");
  // No server at all.
  controllers::UpgradeFile("http://127.0.0.1:" + std::to_string(FreePort()) + "/download/x.tar.gz",
                           controllers::kLinuxArchivePath);
  // The colon sets this text apart from the size failure, which has a comma there. What follows it
  // is not compared.
  EXPECT_TRUE(controllers::GetUpgradeMsg().starts_with("下载失败:")) << controllers::GetUpgradeMsg();
  EXPECT_EQ(Slurp(install_ / "norvane-service"), "old program");
}

}  // namespace
