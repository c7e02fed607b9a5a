// The parser of the WebDAV "If" request header: syntax only; the lock system
// decides whether a condition holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webdav {

struct Condition {
  bool Not = false;
  std::string Token;  // a state token (coded URL or bare word)
  std::string ETag;   // the text between "[" and "]", quotes kept
  bool operator==(const Condition&) const = default;
};

struct ifList {
  std::string resourceTag;  // empty for an untagged list
  std::vector<Condition> conditions;
  bool operator==(const ifList&) const = default;
};

// The lists in header order; false (and no lists) when the header does not
// parse, an empty header included.
bool parseIfHeader(std::string_view header, std::vector<ifList>* lists);

}  // namespace webdav
