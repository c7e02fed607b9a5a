/*
 * Tests the general helpers: size texts, file names and types, port checks, random strings, file
 * tests and network lookups. Most cases are tables of input and expected answer; the size texts
 * are also compared with printf over thousands of values. The port and address tests use real
 * sockets on this machine, opened by Listen on a port the system picks. A small server thread
 * plays the address service, so those answers need no outside network.
 */
#include "core/utils/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log_capture.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

TEST(UtilsTest, FormatInterFileSize) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // The unit follows from the exact size before rounding: 1048575 is one byte short of 1M, so it
  // stays in K and prints as 1024.0K. Negative sizes are given in bytes, and the unit after T is
  // E.
  for (const Case& c : {Case{0, "0B"}, Case{-1, "-1B"}, Case{1023, "1023B"}, Case{1024, "1.0K"}, Case{1536, "1.5K"},
                        Case{1048575, "1024.0K"}, Case{1 << 20, "1.0M"}, Case{int64_t{1} << 30, "1.0G"},
                        Case{int64_t{1} << 40, "1.0T"}, Case{int64_t{1} << 50, "1.0E"},
                        Case{int64_t{3} << 50, "3.0E"}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatInterFileSize(c.n), c.want);
  }
}

// The text is printf's "%.0fB" / "%.1f<unit>" of the size as a double: at
// every unit's edges, on the ties that round to even (1.25K is "1.2K",
// 1.75K "1.8K"), and over sizes of every magnitude.
TEST(UtilsTest, FormatInterFileSizeIsPrintfs) {
  const auto printed = [](int64_t size) {
    const double n = static_cast<double>(size);
    const char* units = "BKMGT";
    char buf[64];
    for (int k = 0; k < 5; ++k) {
      // The unit is 1024 to the power k, and the first one whose next unit is above the size is
      // used.
      const double unit = std::ldexp(1.0, 10 * k);
      if (n < unit * 1024) {
        std::snprintf(buf, sizeof buf, k == 0 ? "%.0f%c" : "%.1f%c", n / unit, units[k]);
        return std::string(buf);
      }
    }
    std::snprintf(buf, sizeof buf, "%.1fE", n / std::ldexp(1.0, 50));
    return std::string(buf);
  };
  std::vector<int64_t> sizes;
  for (int k = 1; k <= 5; ++k) {
    const int64_t unit = int64_t{1} << (10 * k);
    for (int64_t d = -3; d <= 3; ++d) sizes.push_back(unit + d);
    for (int64_t m : {5, 15, 25, 35, 45, 95, 10235, 10245}) sizes.push_back(unit / 1000 * m);  // near x.x5
    for (int64_t tenth = 1; tenth < 40; ++tenth) {
      // Steps of a twentieth of the unit put the odd ones halfway between two printed tenths: for
      // K, 25 gives 1280, which is 1.25K. The neighbours one byte away must round clearly up or
      // down. The product stays below 2^56 even for the largest unit.
      sizes.push_back(unit * tenth / 20);                   // ties at the twentieths
      sizes.push_back(unit * tenth / 20 + 1);
      sizes.push_back(unit * tenth / 20 - 1);
    }
  }
  // A xorshift generator with a fixed seed, so a failing size comes up again in the next run.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The shift runs from 14 to 63 and leaves 50 bits down to 1, which spreads the sizes over the
    // magnitudes and keeps them from being negative.
    sizes.push_back(static_cast<int64_t>(x >> (14 + i % 50)));
  }
  for (int64_t n : sizes) {
    if (n < 0) continue;
    ASSERT_EQ(FormatInterFileSize(n), printed(n)) << n;
  }
  // 1280 / 1024 is exactly 1.25 and goes to the even digit 2; 1792 / 1024 is exactly 1.75 and goes
  // to the even digit 8.
  EXPECT_EQ(FormatInterFileSize(1280), "1.2K");
  EXPECT_EQ(FormatInterFileSize(1792), "1.8K");
}

TEST(UtilsTest, NameExtensionAndFileType) {
  struct Case {
    const char* name;
    const char* ext;
    int64_t type;
  };
  // Without a dot the extension is the text null, while a dot at the end gives an empty one. Only
  // what follows the last dot counts. The extension keeps its letter case but the type ignores it,
  // and 9 stands for an extension that is not known, which includes jpeg.
  for (const Case& c : {Case{"README", "null", 9}, Case{"", "null", 9}, Case{"a.", "", 9},
                        Case{".profile", "profile", 9}, Case{"a.tar.gz", "gz", 6}, Case{"A.JPG", "JPG", 0},
                        Case{"x.jpeg", "jpeg", 9}, Case{"x.mpeg", "mpeg", 7}, Case{"x.json", "json", 5},
                        Case{"x.c", "c", 5}, Case{"x.cc", "cc", 9}, Case{"b.DOCX", "DOCX", 1}, Case{"s.xlsx", "xlsx", 2},
                        Case{"p.ppt", "ppt", 3}, Case{"d.pdf", "pdf", 4}, Case{"m.aiff", "aiff", 8}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetNameExt(c.name), c.ext);
    EXPECT_EQ(GetFileType(c.name), c.type);
  }
}

TEST(UtilsTest, CheckPortInvaildString) {
  struct Case {
    const char* text;
    int64_t port;
    int64_t code;
    const char* msg;
  };
  // The text is parsed first and its range checked after. Twenty nines do not fit in 64 bits and
  // count as an illegal symbol, while the largest 64-bit number parses and is refused as out of
  // range. A leading plus is accepted, a leading space is not, and a refusal gives port -1.
  for (const Case& c : {Case{"8080", 8080, 0, "success"}, Case{"+80", 80, 0, "success"}, Case{"1", 1, 0, "success"},
                        Case{"65535", 65535, 0, "success"}, Case{"0", -1, 1, "invalid(0)"},
                        Case{"65536", -1, 1, "invalid(65536)"}, Case{"-5", -1, 1, "invalid(-5)"},
                        Case{"80a", -1, 1, "illegal symbol(80a)"}, Case{" 80", -1, 1, "illegal symbol( 80)"},
                        Case{"", -1, 1, "illegal symbol()"}, Case{"+", -1, 1, "illegal symbol(+)"},
                        Case{"99999999999999999999", -1, 1, "illegal symbol(99999999999999999999)"},
                        Case{"9223372036854775807", -1, 1, "invalid(9223372036854775807)"}}) {
    SCOPED_TRACE(c.text);
    PortCheck r = CheckPortInvaildString(c.text);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.msg, c.msg);
  }
}

TEST(UtilsTest, RandomStringUsesTheAlphabet) {
  EXPECT_EQ(GetRandomString(0), "");
  // A negative length is treated like zero.
  EXPECT_EQ(GetRandomString(-3), "");
  std::string a = GetRandomString(15), b = GetRandomString(15);
  EXPECT_EQ(a.size(), 15u);
  EXPECT_TRUE(coretest::AllOf(a, coretest::kAlnum));
  EXPECT_NE(a, b);
  // Every character of the alphabet turns up in a long draw.
  std::string many = GetRandomString(20000);
  // The ends of the three character ranges stand for the rest. A draw of 20000 makes a missing one
  // practically impossible by chance.
  for (char c : std::string("09azAZ")) EXPECT_NE(many.find(c), std::string::npos) << c;
}

TEST(UtilsTest, FileTests) {
  fs::path dir = fs::temp_directory_path() / ("nv_utils_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "f").string();
  std::ofstream(file) << "12345";
  EXPECT_EQ(IsObjectAttribute(dir.string()), 0);
  EXPECT_EQ(IsObjectAttribute(file), 1);
  EXPECT_EQ(IsObjectAttribute((dir / "nope").string()), -1);
  EXPECT_EQ(GetFileAttr(file), 5);
  // A folder has no size of its own here and gives 0, the same as an empty file; only a missing
  // path gives -1.
  EXPECT_EQ(GetFileAttr(dir.string()), 0);
  EXPECT_EQ(GetFileAttr((dir / "nope").string()), -1);
  // Creating a file that exists empties it: its size drops from 5 to 0.
  EXPECT_TRUE(CreateFile(file).ok());
  EXPECT_EQ(GetFileAttr(file), 0);
  // The parent folder is missing and is not created on the way.
  EXPECT_FALSE(CreateFile((dir / "no" / "x").string()).ok());
  fs::remove_all(dir);
}

TEST(UtilsTest, ExePathIsTheTestBinaryFolder) {
  EXPECT_EQ(GetExePath(), fs::canonical("/proc/self/exe").parent_path().string());
}

// Opens a listener on all addresses and stores its port in *port. The port is left at 0 for bind,
// so the system picks a free one, and getsockname reads it back. Returns -1 on failure; otherwise
// the caller must close the descriptor.
int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(UtilsTest, PortTests) {
  uint16_t port = 0;
  int fd = Listen(&port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(PortUse(port));
  EXPECT_TRUE(PortUseByAddr("127.0.0.1", port));
  close(fd);
  EXPECT_FALSE(PortUse(port));
  EXPECT_FALSE(PortUse(port));  // the test itself does not keep it
  EXPECT_FALSE(PortUseByAddr("127.0.0.1", port));
  // Numbers outside 1 to 65535 are reported as not in use, not as an error.
  EXPECT_FALSE(PortUse(0));
  EXPECT_FALSE(PortUse(65536));
}

// A one-shot HTTP answer on loopback, standing in for the address service.
class OneShotServer {
 public:
  // The listener is opened before the thread starts, so Url is valid and a client can connect as
  // soon as the constructor returns. With hang set the server takes the request but sends nothing
  // until it is destroyed.
  explicit OneShotServer(std::string reply, bool hang = false) {
    fd_ = Listen(&port_);
    thread_ = std::thread([this, reply = std::move(reply), hang] {
      int c = accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listener before a client came.
      if (c < 0) return;
      char buf[4096];
      ssize_t n = read(c, buf, sizeof buf);
      (void)n;
      if (hang) {
        while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        ssize_t w = write(c, reply.data(), reply.size());
        (void)w;
      }
      close(c);
    });
  }
  ~OneShotServer() {
    // The order matters: the flag ends a hanging answer, the shutdown wakes a thread still waiting
    // in accept, and only then can the join return.
    done_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ip"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Set by the destroying thread and polled by the server thread, hence atomic.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(UtilsTest, ExternalIpTakesTheBodyUnchanged) {
  {
    // The body is taken although the status is 500, and its line end is kept.
    OneShotServer s("HTTP/1.1 500 Oops\r\nContent-Length: 8\r\nConnection: close\r\n\r\n1.2.3.4\n");
    EXPECT_EQ(GetExternalIP(s.Url()), "1.2.3.4\n");
  }
  // Nothing is expected to listen on port 1, so the refused connection leads to the fallback
  // address.
  EXPECT_EQ(GetExternalIP("http://127.0.0.1:1/ip"), "127.0.0.1");
  OneShotServer slow("", true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(GetExternalIP(slow.Url()), "127.0.0.1");
  // The server would stay silent until it is destroyed, so the call has to give up by its own time
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(UtilsTest, LookupsAndDigest) {
  auto ip = GetDnsIP("localhost");
  ASSERT_TRUE(ip.ok()) << ip.status().text;
  EXPECT_TRUE(*ip == "127.0.0.1" || *ip == "::1") << *ip;
  // The top-level name invalid is reserved and never resolves.
  EXPECT_FALSE(GetDnsIP("no-such-host.invalid").ok());
  auto mac = GetMac();
  // A machine may have no hardware address to report. If there is one, six pairs of digits and
  // five colons make 17 characters.
  if (mac.ok() && !mac->empty()) {
    EXPECT_EQ(mac->size(), 17u);
    EXPECT_TRUE(coretest::AllOf(*mac, "0123456789abcdef:"));
  }
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(SqliteSupportSystem().ok());
}

}  // namespace
}  // namespace utils
