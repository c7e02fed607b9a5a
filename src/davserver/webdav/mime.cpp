/*
 * Finds a content type either from a name's extension or from the first bytes of the content;
 * neither way calls the other, so the caller chooses. Extensions are looked up in a table built
 * once, at the first lookup. Sniffing tries HTML tags, then fixed signatures, then MP4, and only
 * then lets the presence of binary bytes decide between plain text and unknown binary.
 */
#include "davserver/webdav/mime.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace webdav {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char may have, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::map<std::string, std::string> LoadTypes() {
  // The core wins over the system table, so the common types never depend on
  // what the machine has installed.
  std::map<std::string, std::string> t = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // When the file cannot be opened, the loop ends at once and the core stands alone.
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    // A line "text/csv csv" adds ".csv" as "text/csv; charset=utf-8". emplace below never replaces
    // an entry, so the core and earlier lines win.
    if (type.starts_with("text/") && type.find("charset") == std::string::npos) type += "; charset=utf-8";
    while (fields >> ext) t.emplace("." + Lower(ext), type);
  }
  return t;
}

const std::map<std::string, std::string>& Types() {
  // Initialised once even with several threads, and only read afterwards, so lookups need no lock;
  // later changes to the system file are not seen.
  static const std::map<std::string, std::string> types = LoadTypes();
  return types;
}

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
// Binary data bytes of the MIME Sniffing standard.
bool IsBinary(unsigned char c) { return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F); }

// An HTML tag pattern (case-insensitive), ended by a blank or ">".
bool HtmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // One byte more than the pattern is needed, for the end checked below.
  if (data.size() < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char want = static_cast<unsigned char>(sig[k]), have = static_cast<unsigned char>(data[k]);
    // Clearing bit 0x20 turns "a" (0x61) into "A" (0x41), so patterns must be in upper case. Other
    // characters, such as "<" or "1", must match exactly.
    if (std::isalpha(want)) have &= 0xDF;
    if (want != have) return false;
  }
  // Without this check "<B" would also match "<BLOCKQUOTE>".
  unsigned char end = static_cast<unsigned char>(data[sig.size()]);
  return end == ' ' || end == '>';
}

// mask and pat must have the same length, and pat must be 0 wherever mask is 0, since the masked
// data byte is compared with it.
struct Masked {
  std::string_view mask, pat;
  bool skipWS;
  const char* type;
};

bool MaskMatch(std::string_view data, const Masked& m) {
  if (m.skipWS) {
    size_t i = 0;
    while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < m.pat.size()) return false;
  for (size_t i = 0; i < m.pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i]))
      return false;
  return true;
}

using namespace std::string_view_literals;

bool IsMP4(std::string_view d) {
  // The least that holds the box size, "ftyp" and the major brand.
  if (d.size() < 12) return false;
  // The box size is big-endian: 00 00 00 18 is 24.
  uint32_t boxSize = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                     (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The whole box must lie within the sniffed bytes. A size of 0 passes here but gives the loop
  // nothing to look at, so the answer is false.
  if (d.size() < boxSize || boxSize % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each: a box of 24 bytes has them at 8, 16 and 20. Three letters are
  // compared, so "mp41" and "mp42" both count.
  for (uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// The answer points into `name` and keeps the dot: "a/x.tar.gz" gives ".gz", "a.b/c" gives "", and
// ".profile" is all extension.
std::string_view ExtensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

std::string TypeByExtension(std::string_view ext) {
  // The extension must come with its dot, as the table's keys have it.
  if (ext.empty()) return {};
  auto it = Types().find(Lower(ext));
  return it == Types().end() ? std::string() : it->second;
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE", "<B",     "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHtml)
    if (HtmlSig(data, sig)) return "text/html; charset=utf-8";
  // The first match wins. The sv suffix keeps the zero bytes that would end a plain C string.
  // "AIFF" and "AVI " are separate literals because their "A" would be read as part of the hex
  // escape before it. The padded byte order marks match only when at least four bytes are there.
  static const Masked kMasked[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00""AIFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00""AVI "sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
      {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
      {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
      {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
      {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
      {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
  };
  for (const Masked& m : kMasked)
    if (MaskMatch(data, m)) return m.type;
  if (IsMP4(data)) return "video/mp4";
  // This must come after the signatures, as formats such as PNG hold binary bytes too. Bytes from
  // 0x80 up are not counted as binary, so text in other encodings stays text.
  for (char c : data)
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace webdav
