// Points the program log at a fresh file of the test's own and reads it back.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/io/file_util.h"
#include "core/nvlog/nvlog.h"

namespace coretest {

// True when `s` is not empty and every character is in `alphabet`.
inline bool AllOf(std::string_view s, std::string_view alphabet) {
  return !s.empty() && s.find_first_not_of(alphabet) == std::string_view::npos;
}
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kAlnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Each line without its "YYYY/MM/DD hh:mm:ss " stamp; a line whose stamp has
// another shape reads "<bad stamp>".
inline std::string StripStamps(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    constexpr std::string_view kShape = "9999/99/99 99:99:99 ";
    bool ok = line.size() >= kShape.size();
    for (size_t i = 0; ok && i < kShape.size(); ++i) {
      ok = kShape[i] == '9' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    }
    if (!ok) {
      out += "<bad stamp>";
      continue;
    }
    out += line.substr(kShape.size());
  }
  return out;
}

class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "debug") {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("nv_logcap_" + std::to_string(getpid()) + "_" + std::to_string(++serial_));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The file output's name is relative to the executable's folder.
    std::string rel = fs::relative(dir_ / "console.txt", fs::canonical("/proc/self/exe").parent_path()).string();
    nvlog::InitLog("file", rel, level, 3);
  }
  ~LogCapture() { std::filesystem::remove_all(dir_); }
  std::string Text() const {
    nvlog::Flush();
    auto r = nv::base::ReadFile((dir_ / "console.txt").string());
    return r.ok() ? *r : "";
  }
  std::filesystem::path dir() const { return dir_; }

 private:
  static inline int serial_ = 0;
  std::filesystem::path dir_;
};

}  // namespace coretest
