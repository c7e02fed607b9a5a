// URL encoding and form values: query strings, URL-encoded bodies and the
// text fields of multipart forms all become Values. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/text.h"

namespace nv::base::http {

// Key/value pairs in the order sent; a key may repeat.
class Values {
 public:
  // The first value of `key`, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  void Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// The segments of a slash path cleaned as a URL path below "/": empty
// segments and "." dropped, ".." removes the one before (never above the top).
std::vector<std::string> CleanPathSegments(std::string_view path);
// Parses "a=1&b=2" (also ";" free, as browsers send); keys and values decoded.
Values ParseQuery(std::string_view query);

}  // namespace nv::base::http
