// The JSON store's file side: the bounded read, the keep-aside of a broken
// file, the import rule, the load gate and the ordered saves.
#include "base/io/json_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io/file_util.h"

namespace nv::base {
namespace {

namespace fs = std::filesystem;

class JsonStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nv_js_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::string Text(const std::string& p) const {
    auto t = ReadFile(p);
    return t.ok() ? *t : "<" + t.status().text + ">";
  }
  fs::path dir_;
};

TEST_F(JsonStoreTest, ReadsOnceWithinTheBound) {
  const std::string p = Path("store.data");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    size_t bound;
    JsonStore::Found found;
    std::string text;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 100, JsonStore::Found::kMissing, ""},
      {"empty", "", 100, JsonStore::Found::kRead, ""},
      {"whole", "[1,2]", 5, JsonStore::Found::kRead, "[1,2]"},
      {"cut at the bound", "[1,2,3]", 5, JsonStore::Found::kRead, "[1,2,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(p);
    if (c.content) std::ofstream(p, std::ios::binary) << *c.content;
    JsonStore store(p);
    JsonStore::Loaded got = store.Read(c.bound);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.text, c.text);
  }
  // A FIFO is refused at once, never waited on; so is a folder.
  for (const char* name : {"fifo", ""}) {
    SCOPED_TRACE(name);
    JsonStore store(Path(name));
    JsonStore::Loaded got = store.Read();
    EXPECT_EQ(got.found, JsonStore::Found::kUnopenable);
    EXPECT_EQ(got.error.text.rfind("open " + Path(name) + ": ", 0), 0u) << got.error.text;
  }
  EXPECT_EQ(JsonStore::Parse("[1,{\"a\":null}]")->dump(), "[1,{\"a\":null}]");
  EXPECT_EQ(JsonStore::Parse(std::string(100, '[')).status().text, "json too deep");
  EXPECT_EQ(JsonStore::Parse("[{").status().text, "invalid json");
}

TEST_F(JsonStoreTest, ABrokenFileIsKeptAsideNowOrAtTheNextSave) {
  std::mutex mu;
  const std::string p = Path("store.data");
  {
    std::ofstream(p) << "[{ broken";
    JsonStore store(p);
    EXPECT_TRUE(store.KeepAside());
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(Text(p + ".bad"), "[{ broken");
    EXPECT_FALSE(store.KeepAside());  // nothing left to move
  }
  fs::remove(p + ".bad");
  std::ofstream(p) << "not json";
  JsonStore store(p);
  store.KeepAsideAtNextSave();
  EXPECT_EQ(Text(p), "not json");  // it stays until the store is written
  uint64_t g;
  {
    std::lock_guard lock(mu);
    g = store.Changed();
  }
  ASSERT_TRUE(store.Save(g, mu, [] { return std::string("[]"); }).ok());
  EXPECT_EQ(Text(p + ".bad"), "not json");
  EXPECT_EQ(Text(p), "[]");
  {
    std::lock_guard lock(mu);
    g = store.Changed();
  }
  // Only once: the next save replaces the file as usual.
  ASSERT_TRUE(store.Save(g, mu, [] { return std::string("[1]"); }).ok());
  EXPECT_EQ(Text(p + ".bad"), "not json");
  EXPECT_EQ(Text(p), "[1]");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JsonStoreTest, AnEarlierGenerationNeverReplacesALaterOne) {
  std::mutex mu;
  std::string state;  // guarded by mu
  int encodes = 0;    // guarded by mu
  JsonStore store(Path("store.data"));
  auto change = [&](std::string to) {
    std::lock_guard lock(mu);
    state = std::move(to);
    return store.Changed();
  };
  auto encode = [&] {
    ++encodes;
    return state;
  };
  const uint64_t first = change("first");
  const uint64_t second = change("second");
  // The later change's save runs first: it stores the state as it is then.
  ASSERT_TRUE(store.Save(second, mu, encode).ok());
  EXPECT_EQ(Text(Path("store.data")), "second");
  EXPECT_EQ(store.stored_generation(), second);
  // The earlier one finds its change stored already and writes nothing.
  ASSERT_TRUE(store.Save(first, mu, encode).ok());
  EXPECT_EQ(Text(Path("store.data")), "second");
  EXPECT_EQ(encodes, 1);
}

TEST_F(JsonStoreTest, ConcurrentSavesLeaveTheLastState) {
  std::shared_mutex mu;
  std::vector<int> state;  // guarded by mu
  JsonStore store(Path("store.data"));
  constexpr int kThreads = 8, kChanges = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        uint64_t g;
        {
          std::lock_guard lock(mu);
          state.push_back(t * kChanges + i);
          g = store.Changed();
        }
        EXPECT_TRUE(store.Save(g, mu, [&] { return json(state).dump(); }).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every change was saved before its Save returned, so the file holds them all.
  auto text = ReadFile(Path("store.data"));
  ASSERT_TRUE(text.ok());
  json back = json::parse(*text);
  EXPECT_EQ(back.size(), static_cast<size_t>(kThreads * kChanges));
  EXPECT_EQ(back, json(state));
  EXPECT_EQ(store.stored_generation(), static_cast<uint64_t>(kThreads * kChanges));
}

TEST_F(JsonStoreTest, AFailedSaveLeavesTheOldFileAndTheNextTurnWrites) {
  std::mutex mu;
  std::string state = "old";
  const std::string p = Path("sub/store.data");
  fs::create_directories(dir_ / "sub");
  JsonStore store(p);
  uint64_t g;
  {
    std::lock_guard lock(mu);
    g = store.Changed();
  }
  ASSERT_TRUE(store.Save(g, mu, [&] { return state; }).ok());
  // The folder is gone for a moment: the save fails and says where.
  fs::rename(dir_ / "sub", dir_ / "moved");
  {
    std::lock_guard lock(mu);
    state = "new";
    g = store.Changed();
  }
  Status st = store.Save(g, mu, [&] { return state; });
  EXPECT_EQ(st.text.rfind("create " + p + ".tmp-XXXXXX: ", 0), 0u) << st.text;
  EXPECT_NE(store.stored_generation(), g);
  fs::rename(dir_ / "moved", dir_ / "sub");
  EXPECT_EQ(Text(p), "old");
  // The same change is written by the next turn that has room.
  ASSERT_TRUE(store.Save(g, mu, [&] { return state; }).ok());
  EXPECT_EQ(Text(p), "new");
}

// A change stored under the owner's lock: kept when the file is written,
// taken back (under the lock) when it cannot be, the file as it was.
TEST_F(JsonStoreTest, SaveOrUndoKeepsOrTakesBackTheChange) {
  struct Case {
    const char* name;
    bool writable;
  };
  for (const Case& c : {Case{"written", true}, Case{"folder gone", false}}) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string state = "old";
    const std::string p = Path("undo/store.data");
    fs::remove_all(dir_ / "undo");
    fs::create_directories(dir_ / "undo");
    JsonStore store(p);
    std::unique_lock lock(mu);
    ASSERT_TRUE(store.SaveOrUndo(lock, [&] { return state; }, [] { ADD_FAILURE() << "undone"; }).ok());
    if (!c.writable) fs::rename(dir_ / "undo", dir_ / "undo-moved");
    state = "new";
    int undone = 0;
    auto undo = [&] {
      EXPECT_TRUE(lock.owns_lock());
      ++undone;
      state = "old";
    };
    Status st = store.SaveOrUndo(lock, [&] { return state; }, undo);
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    if (!c.writable) fs::rename(dir_ / "undo-moved", dir_ / "undo");
    EXPECT_EQ(st.ok(), c.writable) << st.text;
    EXPECT_EQ(undone, c.writable ? 0 : 1);
    EXPECT_EQ(state, c.writable ? "new" : "old");
    EXPECT_EQ(Text(p), c.writable ? "new" : "old");
  }
}

TEST_F(JsonStoreTest, ImportIsDueOnlyWhileTheStoreIsMissing) {
  const std::string p = Path("store.data"), older = Path("old.db");
  JsonStore store(p);
  EXPECT_FALSE(store.ImportDue(older));  // nothing to import
  std::ofstream(older) << "x";
  EXPECT_TRUE(store.ImportDue(older));
  std::ofstream(p) << "null";
  EXPECT_FALSE(store.ImportDue(older));  // imported once already
  fs::remove(p);
  EXPECT_FALSE(store.ImportDue(dir_.string()));  // a folder is no store
}

TEST_F(JsonStoreTest, RemembersTheFileTextWhenAsked) {
  std::mutex mu;
  const std::string p = Path("store.data");
  std::ofstream(p) << "{\"a\":1}";
  JsonStore store(p);
  store.Read();
  EXPECT_FALSE(store.HoldsText("{\"a\":1}"));  // not asked to
  store.RememberText(true);
  store.Read();
  EXPECT_TRUE(store.HoldsText("{\"a\":1}"));
  EXPECT_FALSE(store.HoldsText("{\"a\":2}"));
  uint64_t g;
  {
    std::lock_guard lock(mu);
    g = store.Changed();
  }
  ASSERT_TRUE(store.Save(g, mu, [] { return std::string("{\"a\":2}"); }).ok());
  EXPECT_TRUE(store.HoldsText("{\"a\":2}"));
  store.KeepAside();
  EXPECT_FALSE(store.HoldsText("{\"a\":2}"));
}

TEST_F(JsonStoreTest, RequestsWaitAtTheGateUntilTheLoadIsDone) {
  std::mutex mu;
  bool loaded = false;  // guarded by mu
  JsonStore store(Path("store.data"));
  std::thread loader([&] {
    std::lock_guard lock(mu);
    loaded = true;
    store.OpenGate();
  });
  std::unique_lock lock(mu);
  store.WaitForLoad(lock);
  EXPECT_TRUE(loaded);
  lock.unlock();
  loader.join();
  // Once open, the gate never holds anyone again.
  lock.lock();
  store.WaitForLoad(lock);
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace nv::base
