// Reads the JSON configuration text of an output: keys matched without regard
// to letter case, absent keys keep the defaults, a wrong type fails the set-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <strings.h>

#include "base/core/json.h"
#include "base/core/status.h"

namespace logs {

// A reader asks for its keys one after another and checks status() once at the end. Nothing is
// thrown on a wrong type, and keys read before or after it are still stored, so a failed status
// means the outputs may be partly changed.
class ConfigKeys {
 public:
  explicit ConfigKeys(std::string_view text) : j_(base::JsonParse(text)) {
    // After a failed parse or a non-object value, Find answers nullptr and every output keeps its
    // value. A bare null passes as a configuration without keys.
    if (j_.is_discarded()) {
      st_ = base::Status::Fail("invalid character in configuration: " + std::string(text));
    } else if (!j_.is_object() && !j_.is_null()) {
      st_ = base::Status::Fail("json: cannot unmarshal " + std::string(j_.type_name()) + " into the configuration");
    }
  }
  void Int(std::string_view key, int64_t& out) {
    if (const base::json* v = Find(key)) {
      // 5 is accepted, while 5.0 and "5" are wrong types.
      if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else if (!v->is_null()) {
        Wrong(key, "int64");
      }
    }
  }
  void Bool(std::string_view key, bool& out) {
    if (const base::json* v = Find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else if (!v->is_null()) {
        Wrong(key, "bool");
      }
    }
  }
  void Text(std::string_view key, std::string& out) {
    if (const base::json* v = Find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else if (!v->is_null()) {
        Wrong(key, "string");
      }
    }
  }
  const base::Status& status() const { return st_; }

 private:
  const base::json* Find(std::string_view key) const {
    if (!j_.is_object()) return nullptr;
    const base::json* found = nullptr;
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      // The sizes are compared first, since strncasecmp alone would let "levels" match "level".
      if (it.key().size() == key.size() && strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
        found = &it.value();  // a later key wins
      }
    }
    return found;
  }
  void Wrong(std::string_view key, std::string_view type) {
    // The first failure is kept; later ones don't replace it.
    if (st_.ok()) st_ = base::Status::Fail("json: cannot unmarshal into field " + std::string(key) + " of type " + std::string(type));
  }

  base::json j_;
  base::Status st_;
};

}  // namespace logs
