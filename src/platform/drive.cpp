/*
 * Translates between drive-letter paths and native Linux paths through one table of 26 native
 * roots, in which an empty entry means an absent drive. The clean-up is purely lexical and touches
 * neither the table nor the disk. ToNative cleans its text first and then looks up the letter;
 * FromNative searches the table in the other direction. MapDrive writes the table and the lookups
 * read it under the same mutex, so a mapping may change while other threads translate.
 */
#include "platform/drive.h"

#include <array>
#include <cctype>
#include <mutex>

#include "base/core/text.h"

namespace nv::platform {
namespace {

std::mutex gDriveLock;
// Index 0 is A:. guarded by gDriveLock
std::array<std::string, 26> gDrives = [] {
  std::array<std::string, 26> d{};
  d['C' - 'A'].assign(1, '/');  // not = "/": g++ 12 warns (-Wrestrict) on that assignment, wrongly
  return d;
}();

}  // namespace

bool HasDrive(std::string_view p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

std::string CleanWinPath(std::string_view path) {
  if (path.empty()) return "";
  std::string head;
  std::string_view rest = path;
  if (HasDrive(path)) {
    head = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))) + ":";
    rest = path.substr(2);
  }
  // A drive head counts as rooted even with no slash after it, so "c:a" becomes "C:/a". An
  // unrooted text keeps its leading "..", as in "../x".
  const bool rooted = !head.empty() || rest.starts_with('/') || rest.starts_with('\\');
  const std::vector<std::string_view> parts =
      nv::base::CleanPathParts(rest, {.backslash = true, .keep_top_dotdot = !rooted});
  std::string out = head;
  if (rooted) out += '/';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out.assign(1, '.');  // not = ".": g++ 12's false -Wrestrict
  return out;
}

std::optional<std::string> ToNative(std::string_view winPath) {
  if (!HasDrive(winPath)) return std::nullopt;
  std::string clean = CleanWinPath(winPath);
  std::string root;
  {
    std::lock_guard lock(gDriveLock);
    root = gDrives[clean[0] - 'A'];
  }
  if (root.empty()) return std::nullopt;
  // Cleaning a drive-form text leaves at least "X:/", so cutting three characters cannot throw.
  std::string_view tail = std::string_view(clean).substr(3);  // after "X:/"
  if (tail.empty()) return root;
  if (root.back() == '/') return root + std::string(tail);
  return root + "/" + std::string(tail);
}

std::optional<std::string> FromNative(std::string_view nativePath) {
  std::lock_guard lock(gDriveLock);
  int best = -1;
  size_t bestLen = 0;
  for (int i = 0; i < 26; ++i) {
    const std::string& r = gDrives[i];
    if (r.empty()) continue;
    // A slash must follow the root, or a mapping of /data would claim /database too.
    bool under = r == "/" ? nativePath.starts_with('/')
                          : nativePath == r || (nativePath.starts_with(r) && nativePath.size() > r.size() &&
                                                nativePath[r.size()] == '/');
    // On equal lengths the earlier letter stays.
    if (under && (best < 0 || r.size() > bestLen)) {
      best = i;
      bestLen = r.size();
    }
  }
  if (best < 0) return std::nullopt;
  std::string_view tail = nativePath.substr(gDrives[best] == "/" ? 1 : bestLen);
  while (tail.starts_with('/')) tail.remove_prefix(1);
  return std::string(1, static_cast<char>('A' + best)) + ":/" + std::string(tail);
}

void MapDrive(char letter, std::string nativeRoot) {
  int i = std::toupper(static_cast<unsigned char>(letter)) - 'A';
  if (i < 0 || i >= 26) return;
  // FromNative looks for the slash right behind the root's text, so a stored "/data/" would match
  // nothing below it.
  nativeRoot.resize(nv::base::TrimTrailingSlashes(nativeRoot, nv::base::SlashTrim::kKeepRoot).size());
  std::lock_guard lock(gDriveLock);
  gDrives[i] = std::move(nativeRoot);
}

std::vector<char> MappedDrives() {
  std::lock_guard lock(gDriveLock);
  std::vector<char> out;
  for (int i = 0; i < 26; ++i)
    if (!gDrives[i].empty()) out.push_back(static_cast<char>('A' + i));
  return out;
}

}  // namespace nv::platform
