// Writes one JSON object field by field straight onto the end of a text, for
// the answers written too often or too long to build as a tree first (a
// folder's listing rows, the relay directory's rows, the tunnel's messages).
// The text is the JSON writer's, byte for byte: JsonDump of the ordered_json
// object with the same keys and values (compact, keys in the order written,
// texts escaped by JsonAppendString). Keys are the program's own names, plain
// ASCII that needs no escape, and are written as given. One thread at a time.
//
//   base::JsonFields row(out);
//   row.Text("Name", f.Name).Bool("IsDir", f.IsDir).Int("Size", f.Size);
//   row.End();
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/json.h"

namespace nv::base {

class JsonFields {
 public:
  // Opens the object ("{").
  explicit JsonFields(std::string& out) : out_(out) { out_ += '{'; }
  JsonFields(const JsonFields&) = delete;
  JsonFields& operator=(const JsonFields&) = delete;

  JsonFields& Text(std::string_view key, std::string_view value) {
    Key(key);
    JsonAppendString(out_, value);
    return *this;
  }
  JsonFields& Int(std::string_view key, int64_t value) {
    Key(key);
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    return *this;
  }
  JsonFields& Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // Closes the object ("}"); nothing may be added afterwards.
  void End() { out_ += '}'; }

 private:
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace nv::base
