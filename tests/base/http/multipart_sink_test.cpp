/*
 * Drives a MultipartSink with form bodies built in memory and checks the answer, the fields
 * collected and the files left in a scratch directory. A small handler subclass writes the file
 * part either straight to a temporary file or to the spool, depending on whether the target's name
 * is known yet. A test builds a body with Form, cuts it into pieces and feeds them through Run,
 * which finishes with End; the handler's Answer then settles the status. The temporary file goes
 * away with its sink, so tests of failed uploads destroy the sink before they list the directory.
 */
#include "base/http/multipart_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/text.h"
#include "base/io/file_util.h"

namespace nv::base::http {
namespace {

namespace fs = std::filesystem;

constexpr char kBoundary[] = "XyZ";

// A form as a browser sends it; each part a text field or a file.
struct Part {
  std::string name;
  std::string value;
  bool file = false;
};
std::string Form(const std::vector<Part>& parts, bool closed = true) {
  std::string body;
  for (const Part& p : parts) {
    // The CRLF that belongs in front of a delimiter is written by the part before it, so a
    // preamble has to bring its own.
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) body += "; filename=\"f.bin\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  // Left unclosed, the body ends right after the last part's CRLF, so text appended by a test
  // starts on a line of its own.
  if (closed) body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

std::string ReadAll(const fs::path& p) {
  Result<std::string> r = ReadFile(p.string());
  // A failed read yields its error text in parentheses, so a comparison fails with the reason in
  // view.
  return r.ok() ? *r : "(" + r.status().text + ")";
}

// What an upload handler does with the sink: the file part goes to a
// temporary file beside the target named by the field "name" when that came
// first, else to the spool; the answer puts it in place. A file part longer
// than `max_file` is refused.
class FileSink final : public MultipartSink {
 public:
  FileSink(fs::path dir, Options options, size_t max_file = SIZE_MAX)
      : MultipartSink(std::move(options)), dir_(std::move(dir)), max_file_(max_file) {}

  int file_parts = 0;   // FileBegins calls
  bool answered = false;

 private:
  // Picks the destination once, before any data arrives. A failure here is recorded with FailStore
  // and comes out as a 500 in Answer.
  void FileBegins(const PartHeader& part) override {
    ++file_parts;
    EXPECT_EQ(part.file_name, "f.bin");
    // True only if the field was completed ahead of the file part; otherwise the target is unknown
    // until the whole body is read.
    if (fields().Has("name")) {
      if (int e = file_.Create((dir_ / fields().Get("name")).string(), 0644); e != 0) {
        FailStore(Status::Fail("create: " + ErrnoText(e)));
      }
      return;
    }
    if (int e = spool().Open(dir_.string()); e != 0) FailStore(Status::Fail("spool: " + ErrnoText(e)));
  }

  // Counts before it writes, so the piece that crosses the bound is not stored. A file of exactly
  // max_file_ bytes passes; with a bound of 33, a 66-byte file is refused.
  Status StoreFile(std::string_view data) override {
    stored_ += data.size();
    if (stored_ > max_file_) {
      Refuse();
      return {};
    }
    // An open descriptor in file_ means FileBegins chose the direct way; otherwise the bytes
    // belong in the spool.
    const int e = file_.fd() >= 0 ? file_.Write(data) : spool().Write(data);
    return e == 0 ? Status{} : Status::Fail("write: " + ErrnoText(e));
  }

  // The order of the checks decides which cause is reported: a refusal hides the state of the rest
  // of the body, and a broken body is named before a missing file, which it may have caused.
  void Answer(Response& res) override {
    answered = true;
    if (refused()) return res.Send(413, "refused");
    if (!body_error().ok()) return res.Send(400, body_error().text);
    if (!has_file()) return res.Send(400, "no file");
    if (!store_error().ok()) return res.Send(500, store_error().text);
    if (file_.fd() < 0) {  // spooled: the name came after the file
      if (file_.Create((dir_ / fields().Get("name")).string(), 0644) != 0) return res.Send(500, "create");
      std::string bytes(stored_, '\0');
      // pread starts at offset 0 whatever position the writes left behind. A short read counts as
      // a failure, since stored_ is exactly what was spooled.
      if (pread(spool().fd(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
          file_.Write(bytes) != 0) {
        return res.Send(500, "copy");
      }
    }
    // The target keeps its old content until Replace, so any earlier return leaves it untouched.
    if (file_.Close() != 0 || file_.Replace() != 0) return res.Send(500, "replace");
    std::string names;
    for (const auto& [k, v] : fields().items()) names += k + "=" + v + ";";
    res.Send(201, names);
  }

  const fs::path dir_;
  const size_t max_file_;
  // Bytes received for the file part; also the length to copy back from the spool.
  size_t stored_ = 0;
  AtomicFile file_;
};

class MultipartSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("multipart_sink_test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default bounds are small enough for the tests to exceed: one 2000-byte field passes 1024
  // bytes, and nine fields pass 8.
  static MultipartSink::Options Opts(MultipartSink::OnBodyError on_error = MultipartSink::OnBodyError::kStop,
                                     size_t max_field_bytes = 1024, size_t max_fields = 8) {
    return {.boundary = kBoundary,
            .file_field = "file",
            .max_field_bytes = max_field_bytes,
            .max_fields = max_fields,
            .on_error = on_error};
  }

  // Feeds `pieces` in order (stopping where Piece refuses more) and ends the
  // body with `end`. Whether every piece was taken.
  static bool Run(FileSink& sink, const std::vector<std::string_view>& pieces, Response& res,
                  const Status& end = {}) {
    bool took_all = true;
    for (std::string_view p : pieces) {
      if (!sink.Piece(p)) {
        took_all = false;
        break;
      }
    }
    // End runs even after a refused piece, because that is where the response gets filled in.
    sink.End(end, res);
    return took_all;
  }

  // Directory order is unspecified, so callers compare at most one name or just the count.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

// File bytes that begin a delimiter in many ways without being one, up to
// its very end.
const std::string kContent = std::string("a\r\n-\r\n--X\r\n--Xy\r\n--XyQ\r\r\n") + '\0' + "z\r\n--Xy";

TEST_F(MultipartSinkTest, PartsSplitAtEveryBoundaryArriveWhole) {
  struct Case {
    const char* name;
    std::string preamble;  // before the first delimiter, skipped
    std::vector<Part> parts;
  };
  const Case cases[] = {
      {"name first: straight to the file", "",
       {{"name", "out.bin"}, {"file", kContent, true}, {"empty", ""}, {"after", "v\r\n-"}}},
      {"name after the file: through the spool", "preamble\r\n--XyQ\r\n",
       {{"file", kContent, true}, {"name", "out.bin"}, {"empty", ""}, {"after", "v\r\n-"}}},
  };
  for (const Case& c : cases) {
    const std::string body = c.preamble + Form(c.parts);
    // Two pieces cut at every offset, and one byte a piece.
    std::vector<std::vector<std::string_view>> splits;
    // Both ends are included, so the sink also meets an empty first piece and an empty last one.
    // The split number in a failure trace equals the cut offset, except for the last split, which
    // is the byte-by-byte one.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      splits.push_back({std::string_view(body).substr(0, cut), std::string_view(body).substr(cut)});
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
    splits.push_back(bytes);
    for (size_t i = 0; i < splits.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + ", split " + std::to_string(i));
      // Without this, the result of the previous split could pass for this one's.
      fs::remove(dir_ / "out.bin");
      FileSink sink(dir_, Opts());
      Response res;
      EXPECT_TRUE(Run(sink, splits[i], res));
      ASSERT_EQ(res.status(), 201) << res.body();
      EXPECT_EQ(sink.file_parts, 1);
      // The file part is not among the fields, an empty field is still listed, and the value
      // ending in the start of a delimiter comes through whole.
      EXPECT_EQ(res.body(), "name=out.bin;empty=;after=v\r\n-;");
      EXPECT_EQ(ReadAll(dir_ / "out.bin"), kContent);
      // The sink is still alive here, so neither a temporary name nor a spool file may show in the
      // directory.
      EXPECT_EQ(Names(), std::vector<std::string>{"out.bin"});
    }
  }
}

TEST_F(MultipartSinkTest, OnlyTheFirstFilePartOfTheFieldIsHandedOn) {
  FileSink sink(dir_, Opts());
  Response res;
  // A file part of another field comes first and must be skipped without a FileBegins call; the
  // second "file" part must not overwrite or extend the first.
  Run(sink,
      {Form({{"name", "out.bin"}, {"other", "x", true}, {"file", "first", true}, {"file", "second", true}})}, res);
  ASSERT_EQ(res.status(), 201) << res.body();
  EXPECT_EQ(sink.file_parts, 1);
  EXPECT_EQ(ReadAll(dir_ / "out.bin"), "first");
}

TEST_F(MultipartSinkTest, BoundsAndBrokenBodies) {
  using E = MultipartSink::OnBodyError;
  const std::string big(2000, 'v');
  // A field past the bound, then a broken delimiter line in the same piece.
  const std::string both = Form({{"a", big}}, false) + "--" + kBoundary + "junk\r\n";
  const std::string whole = Form({{"name", "out.bin"}, {"file", kContent, true}});
  // Ten bytes in, the content stops just after a carriage return, which could have been the start
  // of a delimiter.
  const std::string cut = whole.substr(0, whole.find(kContent) + 10);
  struct Case {
    const char* name;
    std::string body;
    E on_error;
    size_t max_file;
    // False just for the cases that stop on a body error; a refused file part still lets the
    // remaining pieces in.
    bool took_all;    // Piece took every piece
    size_t piece;     // bytes a piece
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"text fields past their bytes", Form({{"a", big}, {"name", "out.bin"}, {"file", "x", true}}), E::kStop, SIZE_MAX,
       false, 100, 400, "multipart: message too large"},
      {"the same, drained", Form({{"a", big}, {"name", "out.bin"}, {"file", "x", true}}), E::kDrain, SIZE_MAX, true,
       100, 400, "multipart: message too large"},
      {"too many text fields",
       Form({{"1", ""}, {"2", ""}, {"3", ""}, {"4", ""}, {"5", ""}, {"6", ""}, {"7", ""}, {"8", ""}, {"9", ""}}),
       E::kStop, SIZE_MAX, false, 100, 400, "multipart: message too large"},
      {"stopping: the framing's error is answered", both, E::kStop, SIZE_MAX, false, SIZE_MAX, 400,
       "multipart: malformed delimiter line"},
      {"draining: the first error is answered", both, E::kDrain, SIZE_MAX, true, SIZE_MAX, 400,
       "multipart: message too large"},
      {"file part past its bound, the rest dropped unparsed",
       Form({{"name", "out.bin"}, {"file", kContent + kContent, true}}, false) + "garbage", E::kStop, kContent.size(),
       true, 100, 413, "refused"},
      {"spooled file part past its bound", Form({{"file", kContent + kContent, true}, {"name", "out.bin"}}), E::kStop,
       kContent.size(), true, 100, 413, "refused"},
      {"no closing delimiter", Form({{"name", "out.bin"}, {"file", kContent, true}}, false), E::kStop, SIZE_MAX, true,
       100, 400, "multipart: unexpected end of body"},
      {"cut inside the file part", cut, E::kStop, SIZE_MAX, true, 100, 400, "multipart: unexpected end of body"},
      {"no file part", Form({{"name", "out.bin"}}), E::kStop, SIZE_MAX, true, 100, 400, "no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FileSink sink(dir_, Opts(c.on_error), c.max_file);
      Response res;
      // In pieces, so that a bound is met midway through the body.
      std::vector<std::string_view> pieces;
      // With a piece size of SIZE_MAX, substr clamps to the whole body and the next offset is past
      // the end, so the loop runs once.
      for (size_t at = 0; at < c.body.size(); at += c.piece) pieces.push_back(std::string_view(c.body).substr(at, c.piece));
      EXPECT_EQ(Run(sink, pieces, res), c.took_all);
      EXPECT_EQ(res.status(), c.status);
      EXPECT_EQ(res.body(), c.text);
    }
    // Nothing of a failed upload is left.
    EXPECT_EQ(Names(), std::vector<std::string>{});
  }
}

TEST_F(MultipartSinkTest, WithoutABoundaryTheBodyIsNoForm) {
  FileSink sink(dir_, {.boundary = "", .file_field = "file", .max_field_bytes = 1024});
  Response res;
  // The first piece is already turned down, yet End still produces the 400 answer.
  EXPECT_FALSE(Run(sink, {Form({{"name", "out.bin"}, {"file", "x", true}})}, res));
  EXPECT_EQ(res.status(), 400);
  EXPECT_EQ(res.body(), "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(sink.file_parts, 0);
}

TEST_F(MultipartSinkTest, ClientGoneMidwayLeavesNoFileAndTheTargetIntact) {
  // The unnamed stream closes at the end of the statement, so the old content is on disk before
  // any upload starts.
  std::ofstream(dir_ / "out.bin") << "old";
  const std::string direct = Form({{"name", "out.bin"}, {"file", kContent, true}});
  const std::string spooled = Form({{"file", kContent, true}, {"name", "out.bin"}});
  for (const std::string* body : {&direct, &spooled}) {
    SCOPED_TRACE(body == &direct ? "to the file" : "to the spool");
    const std::string_view half = std::string_view(*body).substr(0, body->find(kContent) + 10);
    Response res;
    {
      FileSink sink(dir_, Opts());
      EXPECT_TRUE(sink.Piece(half));
      if (body == &direct) {
        EXPECT_EQ(Names().size(), 2u);  // the temporary file beside the target
      }
      // A failed end status means nobody is left to answer: Answer is skipped, and leaving the
      // block destroys the sink with its unfinished file.
      sink.End(Status::Fail("client gone"), res);
      EXPECT_FALSE(sink.answered);
      EXPECT_EQ(sink.file_parts, 1);
    }
    EXPECT_EQ(res.status(), 200);  // untouched: no answer goes out
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(Names(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(ReadAll(dir_ / "out.bin"), "old");
  }
}

}  // namespace
}  // namespace nv::base::http
