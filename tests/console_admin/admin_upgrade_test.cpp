// The upgrade's archive handling: zip unpacking with its backups and skips,
// the entry check that keeps every entry inside the target, the system tar,
// and the detached signature with keys made here.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/core/random.h"
#include "console/controllers/upgrade.h"

namespace fs = std::filesystem;

namespace {

// Describes one archive member. WriteArchive tests link first, then the trailing slash, and treats
// what remains as a regular file.
struct Entry {
  std::string name;
  std::string data;  // a folder when the name ends in "/"
  std::string link;  // a symbolic link to this target when set
};

// Writes a zip ("zip") or gzip-compressed tar ("tar.gz") archive.
void WriteArchive(const fs::path& path, const std::string& kind, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  // A kind other than "zip" gives a gzip-compressed tar.
  if (kind == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    // The link test comes first because a link entry may also carry data, as the "lnk" case below
    // does; that data is then not written.
    if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
      archive_entry_set_perm(en, 0777);
    } else if (e.name.ends_with('/')) {
      archive_entry_set_filetype(en, AE_IFDIR);
      archive_entry_set_perm(en, 0755);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      // Group may read and execute, others get nothing. The unusual mode lets a test tell that
      // permissions came from the archive.
      archive_entry_set_perm(en, 0750);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, en);
    // Only regular files have a body; this condition must match the branch that set the size.
    if (e.link.empty() && !e.name.ends_with('/')) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Gives an empty string for a file that cannot be opened, so tests for absence use fs::exists
// instead.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds an install folder inside a private temporary folder. Keeping target_ one level down means
// that an entry climbing out with ".." would land in dir_, where the tests can see it and TearDown
// removes it.
class UpgradeArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nv_upg_" + nv::base::RandomString(10, "abcdefghijklmnopqrstuvwxyz0123456789"));
    target_ = dir_ / "install";
    fs::create_directories(target_ / "conf");
    std::ofstream(target_ / "norvane-service") << "old program";
    std::ofstream(target_ / "favicon.png") << "old icon";
    std::ofstream(target_ / "conf" / "cert.pem") << "my cert";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, target_;
};

TEST_F(UpgradeArchiveTest, UnzipBacksUpSkipsAndKeepsModes) {
  const fs::path zip = dir_ / "r.zip";
  // The entries cover a folder, a new file, a replaced program, a replaced icon, two conf files
  // and a path with ".." that still ends inside the target.
  WriteArchive(zip, "zip",
               {{"bin/", ""}, {"bin/tool", "tool v2"}, {"norvane-service", "new program"}, {"favicon.png", "new icon"},
                {"conf/cert.pem", "their cert"}, {"conf/key.pem", "their key"}, {"a/../inside.txt", "ok"}});
  ASSERT_TRUE(controllers::Unzip(zip.string(), target_.string()));
  EXPECT_EQ(Slurp(target_ / "norvane-service"), "new program");
  EXPECT_EQ(Slurp(target_ / "norvane-service.nv"), "old program");
  EXPECT_EQ(Slurp(target_ / "favicon.png"), "new icon");
  // The icon is overwritten without a backup, unlike the program.
  EXPECT_FALSE(fs::exists(target_ / "favicon.png.nv"));
  EXPECT_EQ(Slurp(target_ / "conf" / "cert.pem"), "my cert");
  // No key.pem was installed beforehand, so its absence shows that the entry is skipped, not
  // merely kept from overwriting a file.
  EXPECT_FALSE(fs::exists(target_ / "conf" / "key.pem"));
  EXPECT_EQ(Slurp(target_ / "bin" / "tool"), "tool v2");
  // "a/../inside.txt" resolves to inside.txt in the target, so ".." in a name is not refused by
  // itself.
  EXPECT_EQ(Slurp(target_ / "inside.txt"), "ok");
  // The mask drops the file type and special bits. The expected value is 0700 + 0040 + 0010 =
  // 0750, the mode WriteArchive gave the entry.
  EXPECT_EQ(fs::status(target_ / "bin" / "tool").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A second run replaces the older backup.
  ASSERT_TRUE(controllers::Unzip(zip.string(), target_.string()));
  // The first run left "new program" installed, and the second moves that into the backup. Only
  // one older generation is kept, so "old program" is gone.
  EXPECT_EQ(Slurp(target_ / "norvane-service.nv"), "new program");
}

TEST_F(UpgradeArchiveTest, EntriesOutsideTheTargetStopTheUnpacking) {
  struct Case {
    const char* name;
    const char* link;
  };
  // In "a/../../escape.txt" the first ".." cancels "a" and the second leaves the target, so the
  // file would appear in dir_. The "lnk" name itself is inside the target; it is the link's
  // destination that leads out.
  for (const Case& c : {Case{"../escape.txt", ""}, Case{"a/../../escape.txt", ""}, Case{"/tmp/abs-escape.txt", ""},
                        Case{"lnk", "/etc"}}) {
    SCOPED_TRACE(c.name);
    for (const char* kind : {"zip", "tar.gz"}) {
      SCOPED_TRACE(kind);
      const fs::path arc = dir_ / (std::string("bad.") + kind);
      // The bad entry sits between two good ones. A missing last.txt shows that work stops there
      // instead of passing over the entry; first.txt is deliberately not checked.
      WriteArchive(arc, kind, {{"first.txt", "1"}, {c.name, "evil", c.link}, {"last.txt", "2"}});
      // Zip goes through the real unpacking, while for tar only the entry check runs, without the
      // system tar.
      base::Status st = std::string(kind) == "zip" ? controllers::Unzip(arc.string(), target_.string())
                                                   : controllers::CheckArchiveEntries(arc.string(), target_.string()).status();
      EXPECT_EQ(st.code, 1);
      EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
      EXPECT_FALSE(fs::exists("/tmp/abs-escape.txt"));
      EXPECT_FALSE(fs::exists(target_ / "last.txt"));
    }
  }
}

TEST_F(UpgradeArchiveTest, TarEntriesAndSystemTar) {
  const fs::path tgz = dir_ / "r.tar.gz";
  WriteArchive(tgz, "tar.gz", {{"sub/", ""}, {"sub/f.txt", "f"}, {"norvane-service", "new program"}});
  base::Result<std::vector<std::string>> files = controllers::CheckArchiveEntries(tgz.string(), target_.string());
  ASSERT_TRUE(files) << files.status().text;
  // The archive has three entries, but the folder "sub/" is not counted, which leaves two files.
  EXPECT_EQ(files->size(), 2u);
  ASSERT_TRUE(controllers::DeCompress(tgz.string(), target_.string()));
  EXPECT_EQ(Slurp(target_ / "sub" / "f.txt"), "f");
  EXPECT_EQ(Slurp(target_ / "norvane-service"), "new program");

  base::Status st = controllers::DeCompress((dir_ / "missing.tar.gz").string(), target_.string());
  EXPECT_EQ(st.code, 1);
  // Tar exits with 2 on a fatal error such as an archive it cannot open, and the status text
  // passes that exit code on.
  EXPECT_EQ(st.text, "exit status 2");
  EXPECT_EQ(controllers::CheckArchiveEntries((dir_ / "missing.tar.gz").string(), target_.string()).status().code, 1);
}

TEST_F(UpgradeArchiveTest, DeCompressTakesNoShell) {
  // A file name with shell syntax reaches tar as one argument.
  const fs::path odd = dir_ / "a;touch pwned;.tar.gz";
  // Put through a shell, this name would end the tar command at the first ";" and then run "touch
  // pwned" in the working directory, which is why the last check uses a relative path.
  WriteArchive(odd, "tar.gz", {{"x.txt", "x"}});
  ASSERT_TRUE(controllers::DeCompress(odd.string(), target_.string()));
  EXPECT_EQ(Slurp(target_ / "x.txt"), "x");
  EXPECT_FALSE(fs::exists("pwned"));
}

// Key pairs made for the test and a signature over a file.
std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The pointer refers to memory owned by the BIO and has no terminator, so the text is copied by
  // length before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Sign(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing and OpenSSL requires a null digest for it; the RSA key signs with
  // SHA-256.
  const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  size_t len = 0;
  // With a null buffer this call only reports the space needed: 64 bytes for Ed25519, 256 for RSA
  // with 2048 bits. The second call writes the signature and sets the real length, to which the
  // string is then cut.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

TEST_F(UpgradeArchiveTest, DetachedSignature) {
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  // Key generation returns null on failure, and the cases below use null to mean "take the text
  // instead", so a failed key must stop the test here.
  ASSERT_TRUE(ed && other && rsa);
  const std::string data = "release archive bytes";
  const fs::path arc = dir_ / "a.zip", sig = dir_ / "a.zip.sig";
  std::ofstream(arc, std::ios::binary) << data;

  // A case either signs with a key or supplies raw signature text, and likewise for the public
  // key. An empty want means that verification must succeed.
  struct Case {
    const char* what;
    EVP_PKEY* signer;
    EVP_PKEY* verifier;
    std::string sigText;  // used when signer is null
    std::string pem;      // used when verifier is null
    const char* want;
  };
  const Case cases[] = {
      {"ed25519", ed, ed, "", "", ""},
      {"rsa-sha256", rsa, rsa, "", "", ""},
      {"other key", other, ed, "", "", "signature verification failed"},
      {"rsa sig, ed key", rsa, ed, "", "", "signature verification failed"},
      {"garbage", nullptr, ed, "0123456789", "", "signature verification failed"},
      {"empty", nullptr, ed, "", "", "signature missing"},
      {"bad pem", ed, nullptr, "", "not a key", "bad public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stream closes at the end of the statement, so the signature is complete on disk before
    // it is verified. Truncating matters as lengths vary, for example 256 bytes followed by 10.
    std::ofstream(sig, std::ios::binary | std::ios::trunc) << (c.signer ? Sign(c.signer, data) : c.sigText);
    std::string pem = c.verifier ? PublicPem(c.verifier) : c.pem;
    base::Status st = controllers::VerifyArchiveSignature(arc.string(), sig.string(), pem);
    EXPECT_EQ(st.text, *c.want ? c.want : "");
    // An empty want starts with the terminator, which counts as false, so code 0 is expected; with
    // a message it is 1.
    EXPECT_EQ(st.code, *c.want ? 1 : 0);
  }
  // A changed archive fails against its old signature; a missing signature file too.
  std::ofstream(sig, std::ios::binary | std::ios::trunc) << Sign(ed, data);
  // The last case left an empty signature file, so a valid one was written again just above. Now
  // only the archive differs, by one byte: 22 instead of 21.
  std::ofstream(arc, std::ios::binary | std::ios::trunc) << data << "!";
  EXPECT_EQ(controllers::VerifyArchiveSignature(arc.string(), sig.string(), PublicPem(ed)).text,
            "signature verification failed");
  // An absent signature file must give the same text as the empty one in the table.
  fs::remove(sig);
  EXPECT_EQ(controllers::VerifyArchiveSignature(arc.string(), sig.string(), PublicPem(ed)).text, "signature missing");
  EVP_PKEY_free(ed);
  EVP_PKEY_free(other);
  EVP_PKEY_free(rsa);
}

TEST(UpgradeStatusTest, AboutIdleText) {
  controllers::SetUpgradeMsg("");
  // With no message set, the idle text ("online update") is returned with true.
  EXPECT_EQ(controllers::AboutUpgradeState(), std::make_pair(std::string("在线更新"), true));
  EXPECT_EQ(controllers::GetUpgradeMsg(), "在线更新");
  controllers::SetUpgradeMsg("正在下载...");
  // A text set by a running job ("downloading...") comes back unchanged, and the flag turns false.
  EXPECT_EQ(controllers::AboutUpgradeState(), std::make_pair(std::string("正在下载..."), false));
  controllers::SetUpgradeMsg("");
}

}  // namespace
