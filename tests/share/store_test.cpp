// The store file's one bounded read and what a file that fails to load
// leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "share/file/store.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own process, removed afterwards together with any .bad file a
// load left there.
class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nv-share-store-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& content) {
    const std::string p = (dir_ / "shareLink.data").string();
    // The stream ends with this statement, so the file is complete and closed before its path is
    // returned to a load.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  fs::path dir_;
};

// A valid array padded with blanks to exactly `size` bytes.
std::string ArrayOfSize(size_t size) {
  std::string s = "[{\"NO\":\"x\"}";
  // The text so far has 11 characters and the closing bracket adds one: for size 20, 8 blanks give
  // 11 + 8 + 1. A size below 12 would wrap around, as the subtraction is unsigned.
  s.append(size - s.size() - 1, ' ');
  return s + "]";
}

TEST_F(StoreFileTest, ReadsUpToTheLimit) {
  bool aside = false;
  auto whole = file::LoadStoreFile(Write(ArrayOfSize(file::kStoreMaxSize)), &aside);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 1u);
  EXPECT_FALSE(aside);
  // One byte more is cut at the limit, fails to decode and is kept aside.
  const std::string p = Write(ArrayOfSize(file::kStoreMaxSize + 1));
  // The byte lost at the limit is the closing bracket, which is why the rest no longer decodes.
  EXPECT_FALSE(file::LoadStoreFile(p, &aside).has_value());
  EXPECT_TRUE(aside);
  EXPECT_FALSE(fs::exists(p));
  // The file set aside has its full size, so it is the original and not the shortened text that
  // was read.
  EXPECT_EQ(fs::file_size(p + ".bad"), file::kStoreMaxSize + 1);
}

TEST_F(StoreFileTest, EmptyNullMissingAndWrongType) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool loads;
    bool keptAside;
  };
  // A missing file and null load as an empty list, but a file of no bytes is not valid JSON and is
  // kept aside like a broken one.
  for (const Case& c : {Case{"missing", std::nullopt, true, false}, Case{"null", "null", true, false},
                        Case{"empty", "", false, true}, Case{"object", "{\"NO\":1}", false, true},
                        Case{"broken", "[{", false, true}, Case{"empty list", "[]", true, false}}) {
    SCOPED_TRACE(c.name);
    // A .bad file left by the case before would make the last check fail for a case that keeps
    // nothing aside.
    fs::remove(dir_ / "shareLink.data.bad");
    std::string p = (dir_ / "shareLink.data").string();
    fs::remove(p);
    if (c.content) p = Write(*c.content);
    bool aside = false;
    auto got = file::LoadStoreFile(p, &aside);
    EXPECT_EQ(got.has_value(), c.loads);
    if (got) {
      EXPECT_TRUE(got->empty());
    }
    EXPECT_EQ(aside, c.keptAside);
    EXPECT_EQ(fs::exists(dir_ / "shareLink.data.bad"), c.keptAside);
  }
}

TEST_F(StoreFileTest, SavesCompactWithEscapesAndMode0600) {
  const std::string p = (dir_ / "collect.data").string();
  base::json list = base::json::array({{{"Path", "C:/a<b>&c"}, {"Size", 3}}});
  ASSERT_TRUE(file::SaveStoreFile(p, list).ok());
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[{\"Path\":\"C:/a\\u003cb\\u003e\\u0026c\",\"Size\":3}]");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder none does not exist and saving does not make it, so the answer is a failure naming
  // the path.
  EXPECT_EQ(file::SaveStoreFile((dir_ / "none" / "x.data").string(), list).text,
            "write " + (dir_ / "none" / "x.data").string() + " err");
}

}  // namespace
