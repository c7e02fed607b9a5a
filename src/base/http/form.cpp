/*
 * Splits a query string into decoded pairs kept in order, which lookups scan linearly, comparing
 * keys exactly, letter case included.
 */
#include "base/http/form.h"

#include "base/core/text.h"

namespace nv::base::http {

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return {};
}

// Tells a key sent with an empty value from an absent one; Get answers "" for both.
bool Values::Has(std::string_view key) const {
  for (const auto& kv : items_)
    if (kv.first == key) return true;
  return false;
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (k == key) out.push_back(v);
  return out;
}

std::vector<std::string> CleanPathSegments(std::string_view path) {
  std::vector<std::string> out;
  // Each part is copied, so the result may outlive `path`.
  for (std::string_view part : CleanPathParts(path)) out.emplace_back(part);
  return out;
}

Values ParseQuery(std::string_view query) {
  Values v;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", a bare "a" an empty value.
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Decoded after splitting, so "%26" or "%3D" inside a value never acts as a separator.
    v.Add(PercentDecode(k, true), PercentDecode(val, true));
  }
  return v;
}

}  // namespace nv::base::http
