// The frame around the console's and the directory's routers: cross-origin
// answers by each one's rule, recovery of a failed handler, and one access
// line per request handed to the caller's queue.
#include "base/http/middleware.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace nv::base::http {
namespace {

using Cors = FrameOptions::Cors;

// What one request through the frame left behind, copied out so that a test can check it after the
// request and response are gone.
struct Asked {
  int status;
  std::string allow_origin;  // Access-Control-Allow-Origin, "" when absent
  bool routed, closed;
  std::vector<std::string> lines;
};

// Sends one request through a fresh Frame and reports the outcome. The caller's options are kept
// except write, which is replaced here to collect the lines. Both lambdas hold a reference to the
// local result, so a line must be written before Ask returns to be counted.
Asked Ask(FrameOptions opt, const char* method, const char* origin, Handler inner = {}) {
  Asked a{};
  opt.write = [&a](std::string_view line) { a.lines.emplace_back(line); };
  if (!inner) inner = [](Request&, Response& res) { res.Send(200, "ok"); };
  // Wraps the inner handler to record that the call got past the frame. The flag is set before the
  // handler runs, so it holds even if the handler throws.
  auto routed = [&a, inner](Request& req, Response& res) {
    a.routed = true;
    inner(req, res);
  };
  Fields h;
  h.Add("Host", "console.test:8866");
  // An empty origin means the header is left out, not sent with an empty value.
  if (*origin) h.Add("Origin", origin);
  auto ep = [](const char* addr) { return asio::ip::tcp::endpoint(asio::ip::make_address(addr), 40000); };
  Request req(method, "/api/x?token=s3cret", 11, std::move(h), ep("127.0.0.2"), ep("127.0.0.1"), false);
  Response res;
  Frame(std::move(opt), routed)(req, res);
  a.status = res.status();
  a.allow_origin = std::string(res.header().Get("Access-Control-Allow-Origin"));
  a.closed = res.close_after();
  return a;
}

TEST(FrameTest, AnswersCrossOriginByEachRule) {
  struct Case {
    Cors cors;
    const char* method;
    const char* origin;
    int status;
    const char* allow;
    bool routed;
  };
  // Under kAnyOrigin an origin matching the Host header gets no allow header and a foreign one
  // gets "*", while kEchoOrigin repeats the origin in both cases. Preflights end at 204 without
  // reaching the handler.
  for (const Case& c : {
           Case{Cors::kAnyOrigin, "GET", "", 200, "", true},
           Case{Cors::kAnyOrigin, "GET", "http://console.test:8866", 200, "", true},  // its own page
           Case{Cors::kAnyOrigin, "GET", "http://other.test", 200, "*", true},
           Case{Cors::kAnyOrigin, "OPTIONS", "http://other.test", 204, "*", false},
           Case{Cors::kEchoOrigin, "GET", "http://console.test:8866", 200, "http://console.test:8866", true},
           Case{Cors::kEchoOrigin, "OPTIONS", "http://other.test", 204, "http://other.test", false},
       }) {
    SCOPED_TRACE(std::string(c.method) + " from '" + c.origin + "'");
    FrameOptions opt;
    opt.tag = "WEB";
    opt.cors = c.cors;
    const Asked a = Ask(std::move(opt), c.method, c.origin);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.allow_origin, c.allow);
    EXPECT_EQ(a.routed, c.routed);
    EXPECT_EQ(a.lines.size(), 1u) << "one access line for each request, preflights too";
  }
}

TEST(FrameTest, RecoversAFailedHandlerAndStillLogs) {
  struct Case {
    bool answer_status_errors;
    bool status_error;
    int status;
    bool closed;
  };
  // Only a StatusError with answer_status_errors on keeps its own status, 413, and leaves the
  // connection open. The other three pairs give 500 and close it.
  for (const Case& c : {Case{false, false, 500, true}, Case{true, false, 500, true}, Case{true, true, 413, false},
                        Case{false, true, 500, true}}) {
    SCOPED_TRACE(std::to_string(c.answer_status_errors) + "/" + std::to_string(c.status_error));
    FrameOptions opt;
    opt.tag = "BRS";
    opt.answer_status_errors = c.answer_status_errors;
    const bool status_error = c.status_error;
    Handler failing = [status_error](Request&, Response& res) {
      // Set before the throw, so recovery meets a response that is already partly filled.
      res.SetHeader("X-Half", "set");
      if (status_error) throw StatusError{413, "too large"};
      throw std::runtime_error("boom");
    };
    const Asked a = Ask(std::move(opt), "POST", "", failing);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.closed, c.closed);
    // Must stop the test here, since lines[0] below is undefined on an empty vector.
    ASSERT_EQ(a.lines.size(), 1u);
    EXPECT_NE(a.lines[0].find(" | " + std::to_string(c.status) + " | "), std::string::npos) << a.lines[0];
  }
}

TEST(FrameTest, TheAccessLineShowsTheClientAndTargetAsAsked) {
  FrameOptions plain;
  plain.tag = "WEB";
  const Asked a = Ask(std::move(plain), "GET", "");
  ASSERT_EQ(a.lines.size(), 1u);
  const std::string& line = a.lines[0];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind("[WEB] ", 0), 0u) << line;
  EXPECT_NE(line.find(" | 200 | "), std::string::npos) << line;
  EXPECT_NE(line.find("ms |       127.0.0.2 | GET     \"/api/x?token=s3cret\"\n"), std::string::npos) << line;

  FrameOptions shown;
  shown.tag = "BRS";
  shown.client = [](const Request&) { return std::string("10.1.2.3"); };
  shown.target = [](std::string_view) { return std::string("/api/x?token=***"); };
  const Asked b = Ask(std::move(shown), "GET", "");
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_EQ(b.lines[0].rfind("[BRS] ", 0), 0u) << b.lines[0];
  EXPECT_NE(b.lines[0].find("ms |        10.1.2.3 | GET     \"/api/x?token=***\"\n"), std::string::npos) << b.lines[0];
}

// The line is written by hand; the formatter it replaced is the reference,
// over widths that fit and overflow, rounding at each decimal and text whose
// width is not its byte count.
TEST(AccessLineTest, WritesTheBytesOfTheFormatItReplaced) {
  auto reference = [](std::string_view tag, std::string_view stamp, int status, double ms, std::string_view client,
                      std::string_view method, std::string_view target) {
    return fmt::format("[{}] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"\n", tag, stamp, status, ms, client,
                       method, target);
  };
  auto mine = [](std::string_view tag, std::string_view stamp, int status, double ms, std::string_view client,
                 std::string_view method, std::string_view target) {
    // The text already in the buffer checks that the line is appended. If it were overwritten,
    // substr(5) would cut into the line itself and the comparison would fail.
    std::string out = "kept ";
    AppendAccessLine(out, tag, stamp, status, ms, client, method, target);
    return out.substr(5);
  };
  struct Case {
    int status;
    double ms;
    const char* client;
    const char* method;
  };
  for (const Case& c : {
           // Widths count columns, not bytes: the four Chinese characters take 8 columns in 12
           // bytes, so they get 7 spaces of padding, not 3. Status 7 is padded to three places,
           // while 12345 overflows them. 1e300 has 301 digits before the point, far beyond a
           // 64-bit integer.
           Case{200, 0.0, "127.0.0.1", "GET"},
           Case{304, 0.0005, "::1", "HEAD"},  // halfway, below and above in binary
           Case{404, 0.0015, "255.255.255.255", "OPTIONS"},
           Case{500, 0.0025, "2001:db8::1234:5678:9abc", "PROPFIND"},  // wider than the fields
           Case{7, 999999.9995, "", ""},
           Case{12345, 123456789.125, "a", "M"},
           Case{-1, 1e300, "x", "GET"},
           Case{200, 2.5e-7, "中文地址", "GET"},  // three bytes a character, two columns
           Case{200, 1.0, "10.0.0.1", "GÉT"},
       }) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.client + " " + c.method);
    EXPECT_EQ(mine("WEB", "2024/01/02 - 15:04:05", c.status, c.ms, c.client, c.method, "/a b?c=\"d\""),
              reference("WEB", "2024/01/02 - 15:04:05", c.status, c.ms, c.client, c.method, "/a b?c=\"d\""));
  }
  // Durations as a clock gives them, from nanoseconds to minutes.
  std::mt19937_64 rng(37);
  for (int i = 0; i < 20000; ++i) {
    // The top 53 bits scaled by 2^-53 give a fraction in [0, 1), and the power of ten runs from -6
    // to 5, so values stay below 100000 ms. The cast to int comes before the subtraction because
    // an unsigned remainder under 6 would wrap.
    const double ms = std::ldexp(static_cast<double>(rng() >> 11), -53) * std::pow(10.0, static_cast<int>(rng() % 12) - 6);
    // ASSERT ends the run at the first mismatch and prints its duration, rather than reporting
    // thousands of failures.
    ASSERT_EQ(mine("BRS", "s", 200, ms, "1.2.3.4", "GET", "/"), reference("BRS", "s", 200, ms, "1.2.3.4", "GET", "/"))
        << ms;
  }
}

}  // namespace
}  // namespace nv::base::http
