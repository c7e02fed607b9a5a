/*
 * Zips a small folder tree on the scratch drive and checks the archive by reading it back with
 * other tools. SetUp lays out data/photos, a test passes its resolved path and a native target
 * path to oper::ZipFolder, and the result is read in-process through libarchive or by running
 * zipinfo and unzip. The archive goes to out/ on the same mapped drive, so zipping the drive root
 * also meets the archive being written. The command-line checks need zipinfo, unzip and cmp to be
 * installed.
 */
#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "fixture.h"
#include "filemgr/oper/archive.h"

namespace {

nv::platform::RootPath P(std::string_view path) { return nv::platform::Root("/").ResolveDecoded(path).value(); }

// For a link, data holds its target instead of content. The defaulted equality covers all four
// fields, so whole lists can be compared in one step.
struct Entry {
  std::string name;
  std::string data;
  bool dir;
  bool link;
  bool operator==(const Entry&) const = default;
};
// GoogleTest calls this when a comparison fails. It prints the size in place of the content, as in
// "photos/2020/b.png [10000]", to keep the message readable.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.name << (e.dir ? " (dir)" : "") << (e.link ? " -> " : " [") << e.data.size() << (e.link ? "" : "]");
}

// Entries come back in archive order. A file that cannot be opened gives an empty list, the same
// as an archive without entries.
std::vector<Entry> ReadZip(const std::string& path) {
  std::vector<Entry> out;
  // The reader turns names into the locale's charset; the writer must not care.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // The locale is process-wide, so it is put back on the early return too. Declared before the
  // reader, this object is destroyed after it.
  struct Restore {
    ~Restore() { std::setlocale(LC_CTYPE, "C"); }
  } restore;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) return out;
  archive_entry* e = nullptr;
  // ARCHIVE_WARN: a name that the C locale cannot show; the UTF-8 form is read.
  for (int rc; (rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN;) {
    // libarchive returns null for a name it cannot convert, and a std::string must not be built
    // from null.
    const char* name = archive_entry_pathname(e);
    Entry x{name != nullptr ? name : "", "", archive_entry_filetype(e) == AE_IFDIR,
            archive_entry_filetype(e) == AE_IFLNK};
    char buf[4096];
    // Zero ends the entry and a negative value is an error; either stops the loop, so a failed
    // read shows as data that is too short.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof(buf))) > 0;) x.data.append(buf, n);
    if (x.link) x.data = archive_entry_symlink(e);
    out.push_back(x);
  }
  return out;
}

// The compression method of each entry, as zipinfo reports it ("stor", "defN").
std::vector<std::string> Methods(const std::string& path) {
  std::vector<std::string> out;
  std::string cmd = "zipinfo -l '" + path + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char line[1024];
  while (std::fgets(line, sizeof(line), f)) {
    std::string l = line;
    // The blanks around each method keep it from matching inside a longer word; substr(1, 4) then
    // drops them, turning " stor " into "stor". Lines without a method, such as the totals, add
    // nothing.
    for (const char* m : {" stor ", " defN ", " defX ", " defF ", " defS "})
      if (l.find(m) != std::string::npos) out.push_back(std::string(m).substr(1, 4));
  }
  ::pclose(f);
  return out;
}

class ZipFolderTest : public DriveFixture {
 protected:
  std::string Archive() const { return root_ + "/out/photos.zip"; }
  void SetUp() override {
    DriveFixture::SetUp();
    MakeDir("out");
    MakeFile("data/photos/a.jpg", "AAAA");
    // Larger than ReadZip's 4096-byte buffer, so it is read back in three pieces: 4096, 4096 and
    // 1808 bytes.
    MakeFile("data/photos/2020/b.png", std::string(10000, 'b'));
    MakeDir("data/photos/2020/empty");
    MakeFile("data/photos/Zed.txt", "z");
    MakeFile("data/photos/中文.txt", "c");
  }
};

// Names sort by byte value: "2" before "Z" before "a" before the multi-byte name. A folder comes
// before its contents, an empty one still gets an entry, and the zipped folder itself gets none.
TEST_F(ZipFolderTest, EntryOrderAndForm) {
  ASSERT_TRUE(oper::ZipFolder(P("D:/data/photos"), Archive()).ok());
  std::vector<Entry> want = {{"photos/2020/", "", true, false},
                             {"photos/2020/b.png", std::string(10000, 'b'), false, false},
                             {"photos/2020/empty/", "", true, false},
                             {"photos/Zed.txt", "z", false, false},
                             {"photos/a.jpg", "AAAA", false, false},
                             {"photos/中文.txt", "c", false, false}};
  EXPECT_EQ(ReadZip(Archive()), want);
  EXPECT_EQ(Methods(Archive()), (std::vector<std::string>{"stor", "defN", "stor", "defN", "defN", "defN"}));
  EXPECT_EQ(std::system(("unzip -tq '" + Archive() + "' >/dev/null").c_str()), 0);
}

// Another reader gives back the very bytes and the modification times.
TEST_F(ZipFolderTest, UnzipGivesBackTheBytesAndTimes) {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) >> 3);
  MakeFile("data/photos/2020/raw.bin", binary);
  // The time is set after the content is written, since writing would change it again.
  SetTime("data/photos/2020/raw.bin", 1700000000, 0);
  ASSERT_TRUE(oper::ZipFolder(P("D:/data/photos"), Archive()).ok());
  for (const char* item : {"2020/raw.bin", "2020/b.png", "中文.txt"}) {
    SCOPED_TRACE(item);
    // The shell reports the status of the last command in the pipe, so zero means that cmp found
    // no difference.
    const std::string cmd = "unzip -p '" + Archive() + "' 'photos/" + item + "' | cmp -s - '" +
                            Native(std::string("data/photos/") + item) + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  std::filesystem::create_directories(Native("x"));
  ASSERT_EQ(std::system(("cd '" + Native("x") + "' && unzip -q '" + Archive() + "' photos/2020/raw.bin").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(Native("x/photos/2020/raw.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST_F(ZipFolderTest, NamesWithoutTheFolderPrefix) {
  // The trailing slash asks for the folder's contents only: the names start below photos, while
  // the number of entries stays six.
  ASSERT_TRUE(oper::ZipFolder(P("D:/data/photos/"), Archive()).ok());
  std::vector<Entry> got = ReadZip(Archive());
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].name, "2020/");
  EXPECT_EQ(got[4].name, "a.jpg");

  ASSERT_TRUE(oper::ZipFolder(P("D://data//photos"), Archive()).ok());
  EXPECT_EQ(ReadZip(Archive())[0].name, "photos/2020/");

  struct Case { const char* folder; const char* prefix; };
  // The prefix is the part cut from the front of each path. Cutting "D:/data/" from
  // D:/data/photos/a.jpg leaves photos/a.jpg; cutting "D:/data/photos/" leaves a.jpg.
  for (const Case& c : {Case{"D:/data/photos", "D:/data/"}, {"D:/data/photos/", "D:/data/photos/"}, {"D:/", "D:/"},
                        {"D://data//photos", "D:/data/"}}) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(oper::ZipNamePrefix(c.folder), c.prefix);
  }
}

TEST_F(ZipFolderTest, DriveRootAndLinks) {
  std::filesystem::remove_all(Native("data"));
  MakeFile("top/a.txt", "a");
  MakeFile("secret.txt", "s");
  std::filesystem::create_symlink(Native("secret.txt"), Native("top/link"));
  // This link leads back to the drive root, so a walk that followed links would go round in
  // circles.
  std::filesystem::create_symlink(Native("."), Native("top/loop"));
  ASSERT_TRUE(oper::ZipFolder(P("D:/"), Archive()).ok());
  std::vector<Entry> got = ReadZip(Archive());
  std::vector<std::string> names;
  for (const Entry& e : got) names.push_back(e.name);
  // The archive being written is not put into itself; links are kept as links.
  EXPECT_EQ(names, (std::vector<std::string>{"out/", "secret.txt", "top/", "top/a.txt", "top/link", "top/loop"}));
  EXPECT_TRUE(got[4].link);
  EXPECT_EQ(got[4].data, Native("secret.txt"));
}

TEST_F(ZipFolderTest, FailuresAreReported) {
  base::Status s = oper::ZipFolder(P("D:/data/photos"), root_ + "/no/such/dir/x.zip");
  EXPECT_EQ(s.code, 1);
  EXPECT_TRUE(s.text.starts_with("create zip(")) << s.text;
  // Root can read a file whatever its mode, so this failure can only be produced by an ordinary
  // user.
  if (::geteuid() != 0) {
    std::filesystem::permissions(Native("data/photos/a.jpg"), std::filesystem::perms::none);
    base::Status unreadable = oper::ZipFolder(P("D:/data/photos"), Archive());
    EXPECT_EQ(unreadable.text.rfind("zip D:/data/photos/a.jpg failed(", 0), 0u) << unreadable.text;
    // A failure part way through must leave no partial archive behind.
    EXPECT_FALSE(std::filesystem::exists(Archive()));
  }
  EXPECT_FALSE(oper::ZipFolder(P("Q:/x"), Archive()).ok());
  base::Status missing = oper::ZipFolder(P("D:/data/none"), Archive());
  EXPECT_EQ(missing.text.rfind("zip D:/data/none failed(", 0), 0u) << missing.text;
  EXPECT_FALSE(std::filesystem::exists(Archive()));
}

}  // namespace
