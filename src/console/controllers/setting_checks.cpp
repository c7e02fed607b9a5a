/*
 * Implements the checks of the settings forms and the text conversions beside them, as plain
 * functions without shared state. The form checks work on the raw field text and stop at the first
 * failure, whose message becomes the answer. ParseDecimal reads the numeric fields that are not
 * ports; parseMappingPort splits a list and hands each item to parsePerPort.
 */
#include "console/controllers/setting.h"

#include <charconv>

#include "core/utils/utils.h"

namespace controllers {

// ---- Checks -------------------------------------------------------------------

base::Status parsePerPort(std::string_view item) {
  if (item.find('-') == std::string_view::npos) {
    utils::PortCheck c = utils::CheckPortInvaildString(item);
    if (c.code == 0) return {};
    return base::Status::Fail(std::string(item) + " is invalid(" + c.msg + ")");
  }
  const base::Status bad = base::Status::Fail(std::string(item) + " is invalid");
  // "8000-8010" has its dash at 4 and splits into "8000" and "8010". Equal ends pass; a second
  // dash or a reversed range such as "90-80" does not.
  size_t dash = item.find('-');
  if (item.find('-', dash + 1) != std::string_view::npos) return bad;
  utils::PortCheck a = utils::CheckPortInvaildString(item.substr(0, dash));
  utils::PortCheck b = utils::CheckPortInvaildString(item.substr(dash + 1));
  if (a.code != 0 || b.code != 0 || b.port < a.port) return bad;
  return {};
}

base::Status parseMappingPort(std::string_view list) {
  size_t start = 0;
  for (;;) {
    // For "80,90-95" the comma at 2 yields "80", then start is 3 and the rest yields "90-95". A
    // trailing comma leaves one more, empty item, because substr accepts a start equal to the
    // length.
    size_t comma = list.find(',', start);
    base::Status st = parsePerPort(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!st) return st;
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // One sign at most is stripped, so "+-5" fails in the digit loop.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+".
  std::string_view num = text[0] == '+' ? text.substr(1) : text;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // Digits alone do not guarantee a value: 9223372036854775808 is one above the 64-bit maximum and
  // makes from_chars report an error.
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return v;
}

base::Result<int64_t> CheckWebProtocolForm(std::string_view protocol, std::string_view webPort) {
  if (protocol != "https" && protocol != "http") {
    return base::Status::Fail("protocol(" + std::string(protocol) + ") is error");
  }
  if (webPort.empty()) return base::Status::Fail("webPort is null");
  utils::PortCheck c = utils::CheckPortInvaildString(webPort);
  // Passes on the port check's own code in place of Fail's default.
  if (c.code != 0) return base::Status::Fail(c.msg, static_cast<int>(c.code));
  return c.port;
}

base::Result<LogSettings> CheckLogConfigForm(std::string_view level, std::string_view day,
                                             std::string_view userlogday) {
  if (level != "debug" && level != "info" && level != "warn" && level != "error") {
    return base::Status::Fail("level(" + std::string(level) + ") is error");
  }
  LogSettings s{std::string(level)};
  std::optional<int64_t> d = ParseDecimal(day);
  if (!d) return base::Status::Fail("day(" + std::string(day) + ") is error");
  // "31" gets a message that names the range, while a text that is no number is refused above
  // without it.
  if (*d < 1 || *d > 30) return base::Status::Fail("day(" + std::string(day) + ") is error(1-30)");
  std::optional<int64_t> u = ParseDecimal(userlogday);
  if (!u) return base::Status::Fail("userLogDay(" + std::string(userlogday) + ") is error");
  if (*u < 1 || *u > 365) return base::Status::Fail("userLogDay(" + std::string(userlogday) + ") is error(1-365)");
  s.day = *d;
  s.userLogDay = *u;
  return s;
}

base::Result<int64_t> CheckTmpStorageForm(std::string_view folder, std::string_view time) {
  if (folder.empty()) return base::Status::Fail("tmpStorage is null");
  if (time.empty()) return base::Status::Fail("tmpStorageTime is null");
  std::optional<int64_t> t = ParseDecimal(time);
  if (!t) return base::Status::Fail("time(" + std::string(time) + ") is error");
  return *t;
}

std::string ReplyMapText(const base::Status& st) {
  return "map[errCode:" + std::to_string(st.code) + " errMsg:" + st.text + "]";
}

namespace {
constexpr int kBlock = 8;
constexpr int kOrder[4] = {2, 0, 3, 1};  // block i of the token is block kOrder[i] of the digest
}  // namespace

std::string DigestToLinkToken(std::string_view digest) {
  if (digest.size() != 4 * kBlock) return std::string(digest);
  std::string out;
  // A digest with the blocks A B C D becomes C A D B.
  for (int b : kOrder) out += digest.substr(b * kBlock, kBlock);
  return out;
}

std::string LinkTokenToDigest(std::string_view token) {
  if (token.size() != 4 * kBlock) return std::string(token);
  std::string out(token.size(), '\0');
  // Puts each token block back where it came from: C A D B goes to blocks 2, 0, 3 and 1, giving A
  // B C D. kOrder is a permutation, so the filler bytes of out are all overwritten.
  for (int i = 0; i < 4; ++i) out.replace(kOrder[i] * kBlock, kBlock, token.substr(i * kBlock, kBlock));
  return out;
}

}  // namespace controllers
