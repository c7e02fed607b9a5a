#include "core/utils/utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/md5.h>

#include "base/core/random.h"
#include "base/core/text.h"
#include "base/io/file_util.h"
#include "base/outbound/http_client.h"
#include "core/header/config.h"
#include "platform/process.h"

namespace utils {
namespace {

constexpr long kExternalIpTimeoutMs = 3000;
constexpr int64_t kExternalIpMaxBody = 64 << 10;  // an address is a few bytes
constexpr int kConnectTimeoutMs = 1000;
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Reads errno when it runs, so a library call made between the failure and this one can change the
// reason it reports.
base::Status Errno(std::string_view what) {
  return base::Status::Fail(std::string(what) + ": " + nv::base::ErrnoText(errno));
}

}  // namespace

int64_t IsObjectAttribute(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone gives -1 like a missing path.
  if (stat(path.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : 1;
}

int64_t GetFileAttr(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  // An empty file gives 0 just as a directory does; a caller that must tell them apart asks
  // IsObjectAttribute.
  return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
}

namespace {

// FormatInterFileSize's text without printf, for sizes a double holds
// exactly: bytes as the integer, a larger unit (1024 to the power `shift` /
// 10) with one decimal rounded as printf rounds it, half to even.
std::string ExactSizeText(uint64_t size) {
  // Indexed by shift / 10, so 10 is 'K' and 40 is 'T'; whole bytes have returned before the index
  // is used.
  static constexpr char kUnits[] = "BKMGT";
  if (size < 1024) {
    std::string out = std::to_string(size);
    out += 'B';
    return out;
  }
  // Finds the largest unit not above the size, stopping at 40 so that the index stays inside
  // kUnits.
  unsigned shift = 10;
  while (shift < 40 && size >= (uint64_t{1} << (shift + 10))) shift += 10;
  // Counts in tenths of the unit to stay in integers: 1536 * 10 = 15360, shifted by 10 is 15 with
  // nothing left over, which prints as "1.5K".
  const unsigned __int128 tenfold = static_cast<unsigned __int128>(size) * 10;
  uint64_t tenths = static_cast<uint64_t>(tenfold >> shift);
  const unsigned __int128 rest = tenfold & ((static_cast<unsigned __int128>(1) << shift) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  // Ties go to the even tenth: 1280 bytes leave exactly half above 12 and stay "1.2K", 1792 leave
  // half above 17 and become "1.8K". The unit is not chosen again after rounding, so 1048575 gives
  // "1024.0K".
  if (rest > half || (rest == half && (tenths & 1) != 0)) ++tenths;
  std::string out = std::to_string(tenths / 10);
  out += '.';
  out += static_cast<char>('0' + tenths % 10);
  out += kUnits[shift / 10];
  return out;
}

}  // namespace

std::string FormatInterFileSize(int64_t size) {
  // Up to 2^50 bytes (the last unit below "E") and exact as a double.
  if (size >= 0 && size < (int64_t{1} << 50)) return ExactSizeText(static_cast<uint64_t>(size));
  // Negative sizes and those from 2^50 up arrive here. A negative one is below the first bound and
  // prints as whole bytes (-2048 gives "-2048B"); 3 * 2^50 passes every bound and ends as "3.0E".
  const double n = static_cast<double>(size);
  struct Step {
    double below;
    double unit;
    const char* fmt;
  };
  static constexpr double kK = 1024.0;
  static const Step kSteps[] = {
      {kK, 1, "%.0fB"},
      {kK * kK, kK, "%.1fK"},
      {kK * kK * kK, kK * kK, "%.1fM"},
      {kK * kK * kK * kK, kK * kK * kK, "%.1fG"},
      {kK * kK * kK * kK * kK, kK * kK * kK * kK, "%.1fT"},
  };
  char buf[64];
  for (const Step& s : kSteps) {
    if (n < s.below) {
      std::snprintf(buf, sizeof buf, s.fmt, n / s.unit);
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%.1fE", n / (kK * kK * kK * kK * kK));
  return buf;
}

std::string GetExePath() {
  std::string exe = nv::platform::ExePath();
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  // An executable directly in the root has its slash at 0; cutting there would give "", the answer
  // for not found.
  return slash == 0 ? "/" : exe.substr(0, slash);
}

base::Status CreateFile(const std::string& path) {
  // The mode is a ceiling that the process umask lowers. The descriptor is closed at once, as the
  // wanted effect is only that an empty file exists.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errno("open " + path);
  ::close(fd);
  return base::Status::Ok();
}

// Only the last dot counts: "a.tar.gz" gives "gz", ".profile" gives "profile" and "name." gives
// "". A dot in a directory part counts too, so pass a bare name.
std::string GetNameExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "null";
  return std::string(name.substr(dot + 1));
}

int64_t GetFileType(std::string_view name) {
  std::string ext = GetNameExt(name);
  // Without a dot GetNameExt answers "null", which is no extension, so the name is classed as
  // other before the table is searched.
  if (name.find('.') == std::string_view::npos) return 9;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of UTF-8 names can be as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Class {
    int64_t type;
    std::initializer_list<std::string_view> exts;
  };
  // New extensions must be lower-case, since they are compared with the lowered text.
  static const Class kClasses[] = {
      {0, {"bmp", "gif", "jpg", "png"}},
      {1, {"doc", "docx"}},
      {2, {"xls", "xlsx"}},
      {3, {"ppt", "pptx"}},
      {4, {"pdf"}},
      {5, {"c", "h", "go", "sh", "cfg", "cpp", "hpp", "ini", "out", "txt", "xml", "java", "json"}},
      {6, {"gz", "rar", "zip"}},
      {7, {"3gp", "flv", "m4v", "mkv", "mov", "mp4", "mpg", "swf", "wmv", "mpeg"}},
      {8, {"au", "aif", "mp3", "wav", "aiff"}},
  };
  for (const Class& c : kClasses) {
    if (std::find(c.exts.begin(), c.exts.end(), ext) != c.exts.end()) return c.type;
  }
  return 9;
}

std::string GetExternalIP() { return GetExternalIP(header::gExternalIPUrl); }

std::string GetExternalIP(const std::string& url) {
  base::HttpRequest req = base::Get(url);
  req.timeout = std::chrono::milliseconds(kExternalIpTimeoutMs);
  req.max_body = kExternalIpMaxBody;
  base::HttpResponse res = base::Fetch(req);
  // An answer that began to arrive counts, whatever its status: a body cut
  // short is taken as far as it came.
  if (!res.ok() && res.status == 0) return "127.0.0.1";
  return res.body;
}

// Separates texts that are no number from numbers out of range: "80a", "+" and a value too large
// for 64 bits are illegal symbols, "-5" and "70000" are invalid, "+80" and "080" both give 80.
PortCheck CheckPortInvaildString(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  int64_t value = 0;
  if (ok) {
    // Parse with the sign so that -9223372036854775808 still fits.
    std::string with_sign(negative ? "-" : "");
    with_sign += digits;
    // std::from_chars accepts a leading minus but no plus, which is why only the minus was put
    // back.
    auto [end, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), value);
    ok = ec == std::errc() && end == with_sign.data() + with_sign.size();
  }
  if (!ok) return {-1, 1, "illegal symbol(" + std::string(text) + ")"};
  if (value < 1 || value > 65535) return {-1, 1, "invalid(" + std::string(text) + ")"};
  return {value, 0, "success"};
}

std::string GetRandomString(int64_t length) {
  // A negative length must stop here, as the cast below would turn it into a huge count.
  if (length <= 0) return "";
  return base::RandomString(static_cast<size_t>(length), kAlphabet);
}

// Tries the host's addresses in turn until one accepts. The wait applies to each address, and the
// name lookup before it has no bound here.
bool PortUseByAddr(const std::string& host, int64_t port) {
  if (port < 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
  bool open = false;
  for (addrinfo* ai = res; ai && !open; ai = ai->ai_next) {
    // Non-blocking, so that connect returns with EINPROGRESS and poll can limit the wait; a
    // blocking connect would last as long as the kernel's own timeout.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kConnectTimeoutMs) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // poll also wakes for a refused connection, so SO_ERROR decides whether the connect
        // succeeded.
        open = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return open;
}

bool PortUse(int64_t port) {
  if (port < 1 || port > 65535) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With no socket to test with, the port is reported as used.
  if (fd < 0) return true;
  int one = 1;
  // Connections of a server just stopped may linger in TIME_WAIT; without this option they would
  // make bind fail and the port look used.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Any failure counts, so a port this process lacks the right to bind reads as used too. The
  // probe is closed on return, so the answer holds only for that moment.
  bool used = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0;
  ::close(fd);
  return used;
}

base::Result<std::string> GetDnsIP(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Status::Fail("lookup " + host + ": " + gai_strerror(rc));
  if (!res) return base::Status::Fail("lookup " + host + ": no such host");
  char buf[INET6_ADDRSTRLEN] = {};
  // The address bytes lie at different places in the IPv4 and IPv6 structures, so the family picks
  // the cast.
  const void* src = res->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
  const char* ok = inet_ntop(res->ai_family, src, buf, sizeof buf);
  // src points into this list, so the text had to be written to buf first.
  freeaddrinfo(res);
  if (!ok) return Errno("lookup " + host);
  return std::string(buf);
}

base::Result<std::string> GetMac() {
  struct if_nameindex* list = if_nameindex();
  if (!list) return Errno("route ip+net");
  // The node identity is made from this address, so it must be one that
  // tells machines apart: the loopback interface (first on Linux) and
  // interfaces without a hardware address (tunnels, bridges being set up)
  // would give every node the same identity.
  std::string mac;
  // The list ends with an entry whose index is 0; the loop also ends at the first usable address.
  for (struct if_nameindex* i = list; i->if_index != 0 && mac.empty(); ++i) {
    const std::string name = i->if_name;
    if (name == "lo") continue;
    auto type = base::ReadFile("/sys/class/net/" + name + "/type");
    if (type.ok() && std::atoi(type->c_str()) == 772) continue;  // ARPHRD_LOOPBACK
    auto addr = base::ReadFile("/sys/class/net/" + name + "/address");
    if (!addr.ok()) continue;
    std::string text = *addr;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty() || text == "00:00:00:00:00:00") continue;
    mac = text;
  }
  if_freenameindex(list);
  if (mac.empty()) return base::Status::Fail("no network interface with a hardware address");
  return mac;
}

base::Result<bool> SqliteSupportSystem() {
  utsname u{};
  if (uname(&u) != 0) return Errno("uname");
  auto release = base::ReadFile("/etc/os-release");
  if (!release.ok()) return release.status();
  std::string platform;
  size_t pos = 0;
  const std::string& text = *release;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // "ID_LIKE=" and "VERSION_ID=" do not start with "ID=" and are passed over. If several lines
    // match, the last one counts.
    if (line.starts_with("ID=")) {
      line.remove_prefix(3);
      // os-release allows quoted values: ID="centos" and ID=centos both give centos.
      if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'')) line = line.substr(1, line.size() - 2);
      platform = std::string(line);
    }
    pos = end + 1;
  }
  const std::string arch = u.machine;
  return arch == "x86_64" && (platform == "centos" || platform == "ubuntu" || platform == "debian");
}

// Hashes exactly data.size() bytes, so zero bytes inside the text count as well.
std::string Md5Hex(std::string_view data) {
  // The library's own MD5 routines, not a digest fetched through EVP: the
  // first fetch builds the algorithm tables of its providers (about 100 KB
  // that stay), and the default password is hashed at every start.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5_CTX ctx;
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Init(&ctx);
  MD5_Update(&ctx, data.data(), data.size());
  MD5_Final(digest, &ctx);
#pragma GCC diagnostic pop
  return base::HexEncode(digest, MD5_DIGEST_LENGTH);
}

}  // namespace utils
