/*
 * Writes and reads the one-line JSON messages of the tunnel control protocol and builds the login
 * digest. Encode fixes the key order; Decode first tries CanonicalReader, which accepts just that
 * form, and proves the result by encoding it again. A line that fails this goes through the JSON
 * parser and DecodeFields, which matches keys loosely and checks types. Both ways fill a local
 * message and move it to the caller's only on success.
 */
#include "tunnel/msg/msg.h"

#include <cctype>
#include <charconv>
#include <functional>

#include "base/core/json.h"
#include "base/core/json_fields.h"
#include "tunnel/pcrypto/pcrypto.h"

namespace msg {

using nv::base::json;
using nv::base::Status;

namespace {

// Case is folded byte by byte. The casts are needed because std::tolower is undefined for negative
// char values.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Ties a JSON key to a setter that writes into a message of the calling Decode, so a table of
// these must not outlive that message.
struct Field {
  const char* key;
  std::function<bool(const json&)> set;  // false: wrong type
};

// Null counts as absent and leaves the field alone. The parser keeps non-negative integers as
// unsigned, so 5 takes the second branch and -5 the first; 9223372036854775808 is one too large
// and is refused, and so is 1.0, a floating-point value.
bool SetInt(const json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}
bool SetText(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool SetBool(const json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Stops at the first wrong type, when earlier fields may already be set; callers therefore pass
// setters for a scratch message. Keys that differ only in case, such as "type" and "Type", both
// reach the same field, and the later one in iteration order wins unless it is null.
Status DecodeFields(std::string_view line, const std::vector<Field>& fields) {
  json j = nv::base::JsonParse(line);
  if (j.is_discarded()) return Status::Fail("invalid character in message");
  if (!j.is_object()) return Status::Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into message");
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (const Field& f : fields) {
      if (!SameKey(it.key(), f.key)) continue;
      if (!f.set(it.value())) {
        return Status::Fail("json: cannot unmarshal " + std::string(it.value().type_name()) + " into field " + f.key);
      }
      break;
    }
  }
  return Status::Ok();
}

// Reads a line in exactly the form Encode writes, which is what every peer of
// this system sends: the keys in their order, integers in their shortest
// decimal form, texts of printable ASCII without escapes. Anything else
// fails here and goes through the JSON parser instead.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view line) : s_(line) {
    // One newline at most is removed, so that line() can be compared with the text Encode gives.
    if (!s_.empty() && s_.back() == '\n') s_.remove_suffix(1);
  }
  std::string_view line() const { return s_; }
  // `text`, then an integer.
  bool Int(std::string_view text, int64_t& v) {
    if (!Lit(text)) return false;
    // Leading zeros get through here: "007" reads as 7. The comparison with Encode in Decode
    // catches that, since 7 is written back as "7".
    auto [end, ec] = std::from_chars(s_.data() + at_, s_.data() + s_.size(), v);
    if (ec != std::errc()) return false;
    at_ = static_cast<size_t>(end - s_.data());
    return true;
  }
  // `text` (up to the opening quote), then a text and its closing quote.
  bool Text(std::string_view text, std::string& v) {
    if (!Lit(text)) return false;
    for (size_t j = at_; j < s_.size(); ++j) {
      const unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"') {
        v.assign(s_.substr(at_, j - at_));
        at_ = j + 1;
        return true;
      }
      // An escape or a byte outside printable ASCII would need real JSON decoding, so the line is
      // left to the parser.
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }
  bool Bool(std::string_view text, bool& v) {
    if (!Lit(text)) return false;
    // A failed Lit does not move the position, so the second word is tried at the same place.
    if (Lit("true")) {
      v = true;
    } else if (Lit("false")) {
      v = false;
    } else {
      return false;
    }
    return true;
  }
  // The closing brace ends the line.
  bool End() { return Lit("}") && at_ == s_.size(); }

 private:
  // Moves only over bytes that matched, so at_ never passes the end of s_, where substr would
  // throw.
  bool Lit(std::string_view t) {
    if (s_.substr(at_, t.size()) != t) return false;
    at_ += t.size();
    return true;
  }
  // A view, not a copy: the line must outlive the reader.
  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

std::string Encode(const ChannelResquest& m) {
  std::string out;
  nv::base::JsonFields f(out);
  // The keys, their order and the punctuation must agree with the literals in Decode below. If
  // they part, messages still decode, but each one takes the slower way through the parser.
  f.Int("type", m.Type).Text("proxy_name", m.MappingName).Text("auth_key", m.PrivConnectToken);
  f.Bool("use_encryption", m.FlagEncryption).Bool("use_gzip", m.FlagGzip).Text("proxy_type", m.ProxyType);
  f.Int("mapping_port", m.MappingPort).Int("timestamp", m.Timestamp).End();
  return out;
}

std::string Encode(const ChannelResponse& m) {
  std::string out;
  nv::base::JsonFields f(out);
  f.Int("type", m.Type).Int("code", m.Code).Text("msg", m.Msg).Int("port", m.Port).End();
  return out;
}

Status Decode(std::string_view line, ChannelResquest& m) {
  ChannelResquest r;
  // Each work connection's login comes this way: no parser and no tree. The
  // fields read are written again and must give the line itself, so this
  // answers just what the parser would.
  CanonicalReader c(line);
  if (c.Int("{\"type\":", r.Type) && c.Text(",\"proxy_name\":\"", r.MappingName) &&
      c.Text(",\"auth_key\":\"", r.PrivConnectToken) && c.Bool(",\"use_encryption\":", r.FlagEncryption) &&
      c.Bool(",\"use_gzip\":", r.FlagGzip) && c.Text(",\"proxy_type\":\"", r.ProxyType) &&
      c.Int(",\"mapping_port\":", r.MappingPort) && c.Int(",\"timestamp\":", r.Timestamp) && c.End() &&
      Encode(r) == c.line()) {
    m = std::move(r);
    return Status::Ok();
  }
  // The quick attempt may have filled some fields before it failed; without this reset they would
  // stand in for keys the line does not have.
  r = ChannelResquest{};
  Status st = DecodeFields(line, {
      {"type", [&](const json& v) { return SetInt(v, r.Type); }},
      {"proxy_name", [&](const json& v) { return SetText(v, r.MappingName); }},
      {"auth_key", [&](const json& v) { return SetText(v, r.PrivConnectToken); }},
      {"use_encryption", [&](const json& v) { return SetBool(v, r.FlagEncryption); }},
      {"use_gzip", [&](const json& v) { return SetBool(v, r.FlagGzip); }},
      {"proxy_type", [&](const json& v) { return SetText(v, r.ProxyType); }},
      {"mapping_port", [&](const json& v) { return SetInt(v, r.MappingPort); }},
      {"timestamp", [&](const json& v) { return SetInt(v, r.Timestamp); }},
  });
  // On failure the caller's message keeps its old content.
  if (st) m = std::move(r);
  return st;
}

Status Decode(std::string_view line, ChannelResponse& m) {
  ChannelResponse r;
  CanonicalReader c(line);  // as for a request
  if (c.Int("{\"type\":", r.Type) && c.Int(",\"code\":", r.Code) && c.Text(",\"msg\":\"", r.Msg) &&
      c.Int(",\"port\":", r.Port) && c.End() && Encode(r) == c.line()) {
    m = std::move(r);
    return Status::Ok();
  }
  // Cleared for the same reason as in the request's Decode.
  r = ChannelResponse{};
  Status st = DecodeFields(line, {
      {"type", [&](const json& v) { return SetInt(v, r.Type); }},
      {"code", [&](const json& v) { return SetInt(v, r.Code); }},
      {"msg", [&](const json& v) { return SetText(v, r.Msg); }},
      {"port", [&](const json& v) { return SetInt(v, r.Port); }},
  });
  if (st) m = std::move(r);
  return st;
}

// The parts are joined without separators, so name "web", token "abc" and time 1700 give
// "webabc1700". Whoever compares digests has to join the same parts in the same order, with the
// timestamp sent in the message.
std::string LoginDigest(std::string_view name, std::string_view token, int64_t timestamp) {
  std::string text(name);
  text += token;
  text += std::to_string(timestamp);
  return pcrypto::EncryptedToken(text);
}

}  // namespace msg
