// Small helpers that every subsystem calls: file-system tests, size and type
// texts for file lists, the executable's directory, path unescaping, port
// checks and tests, random texts, name and address lookups. None keeps state
// between calls and none writes to the program log; each reports failure
// through its result. All may be called from any thread; none may be called
// while gConfigLock is held (some wait on the network).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/status.h"

namespace utils {

// The common head of a tunnel mapping on either side.
struct BaseConf {
  std::string Name;
  std::string Type;  // "tcp"
  int64_t MappingPort = 0;
  bool FlagEncryption = false;
  bool FlagGzip = false;
};

// -1 when the path cannot be examined, 0 for a directory, 1 for anything else.
// Links are followed.
int64_t IsObjectAttribute(const std::string& path);
// -1 when the path cannot be examined, 0 for a directory, else the size in bytes.
int64_t GetFileAttr(const std::string& path);
// "1023B", "1.0K", "1.5M", ... "1.0E" (the last step divides by 2^50).
std::string FormatInterFileSize(int64_t size);
// The running executable's directory; "" when it cannot be found.
std::string GetExePath();
// Creates the file, or cuts an existing one to length 0 (permission 0666).
base::Status CreateFile(const std::string& path);
// The part after the last "."; "null" when there is no "." at all.
std::string GetNameExt(std::string_view name);
// 0 picture, 1 word processor, 2 spreadsheet, 3 presentation, 4 PDF, 5 text,
// 6 archive, 7 video, 8 music, 9 other; by the lower-cased extension.
int64_t GetFileType(std::string_view name);
// The external IPv4 address as the outside address service answers it (the
// body unchanged); "127.0.0.1" when no answer comes within 3 seconds.
std::string GetExternalIP();
// The same against another address service (tests).
std::string GetExternalIP(const std::string& url);

struct PortCheck {
  int64_t port = -1;
  int64_t code = 1;
  std::string msg;
};
// (port, 0, "success") for a decimal 1-65535; (-1, 1, "illegal symbol(<text>)")
// for a text that is not a signed 64-bit decimal; (-1, 1, "invalid(<text>)")
// for a number outside 1-65535.
PortCheck CheckPortInvaildString(std::string_view text);

// `length` characters from 0-9, a-z, A-Z, drawn from a secure random source;
// "" for a length of 0 or less.
std::string GetRandomString(int64_t length);

// True when a TCP connection to host:port opens within 1 second.
bool PortUseByAddr(const std::string& host, int64_t port);
// True when a TCP listener on 0.0.0.0:port cannot be opened; false outside 1-65535.
bool PortUse(int64_t port);
// The first address of a DNS lookup of `host`; an answer without addresses fails.
base::Result<std::string> GetDnsIP(const std::string& host);
// The hardware address ("aa:bb:..") of the first network interface that has
// one, the loopback interface skipped; fails when there is none or no
// interface can be listed.
base::Result<std::string> GetMac();
// Whether the older SQL stores may be used here: linux on x86_64 with the
// platform centos, ubuntu or debian (read from /etc/os-release).
base::Result<bool> SqliteSupportSystem();

// 32 lower-case hex digits of the MD5 digest of `data` (account passwords).
std::string Md5Hex(std::string_view data);

}  // namespace utils
