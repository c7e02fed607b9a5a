/*
 * Answers questions about an account root from file-system status calls and keeps no state. A root
 * text is first mapped by NativeOf, and the native path then goes to stat or statvfs; a failed
 * query comes back as false or "NA", so list code can use the result directly.
 */
#include "console/oper/sys.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/nvlog/nvlog.h"
#include "platform/drive.h"

namespace oper {

// The unit is chosen from the whole byte count before rounding, so 1048575, one byte short of a
// megabyte, gives "1024.00KB" and not "1.00MB".
std::string formatFileSize(uint64_t size) {
  constexpr uint64_t kKB = 1ull << 10;
  constexpr uint64_t kMB = 1ull << 20;
  constexpr uint64_t kGB = 1ull << 30;
  constexpr uint64_t kTB = 1ull << 40;
  constexpr uint64_t kEB = 1ull << 50;  // labelled EB: the unit table has no PB step
  const double n = static_cast<double>(size);
  if (size < kKB) return fmt::format("{:.2f}B", n);
  if (size < kMB) return fmt::format("{:.2f}KB", n / static_cast<double>(kKB));
  if (size < kGB) return fmt::format("{:.2f}MB", n / static_cast<double>(kMB));
  if (size < kTB) return fmt::format("{:.2f}GB", n / static_cast<double>(kGB));
  if (size < kEB) return fmt::format("{:.2f}TB", n / static_cast<double>(kTB));
  return fmt::format("{:.2f}EB", n / static_cast<double>(kEB));
}

std::string GetDirSize(std::string_view path) {
  if (path.empty()) return "path is NULL";
  return GetWindowsSize(path);
}

std::optional<std::string> NativeOf(std::string_view path) {
  if (nv::platform::HasDrive(path)) return nv::platform::ToNative(path);
  return std::string(path);
}

bool IsDirectory(std::string_view path) {
  std::optional<std::string> native = NativeOf(path);
  if (!native || native->empty()) return false;
  struct stat st {};
  return ::stat(native->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string GetWindowsSize(std::string_view path) {
  // Tested before the mapping, because a text without a drive is queried as written and "/" would
  // report the volume of the native root folder.
  if (path == "/") {
    nvlog::Info("path:{}", path);
    return "NA";
  }
  std::optional<std::string> native = NativeOf(path);
  if (!native) return "NA";
  struct statvfs vfs {};
  if (statvfs(native->c_str(), &vfs) != 0) return "NA";
  // statvfs counts blocks in f_frsize units; f_bsize stands in when that is 0. With 262144 blocks
  // of 4096 bytes the total is "1.00GB".
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  const uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * unit;
  const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * unit;
  // f_bfree includes blocks reserved for privileged processes, so the returned figure can exceed
  // the available one, which is just logged.
  const uint64_t free = static_cast<uint64_t>(vfs.f_bfree) * unit;
  nvlog::Info("Available  {}", formatFileSize(available));
  nvlog::Info("Total      {}", formatFileSize(total));
  nvlog::Info("Free       {}", formatFileSize(free));
  return "free:" + formatFileSize(free) + "(total:" + formatFileSize(total) + ")";
}

}  // namespace oper
