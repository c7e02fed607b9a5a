// What parsing a peer's answer costs in memory, by the kind of answer: the
// peak resident memory a parse adds beside its text (the text is resident
// before the parse starts), as bytes and as a multiple of the text, with
// the answer's own bounds and with the value count unbounded, the way it
// was parsed before values were counted.
//   bench_json_cost   (no arguments; about a minute on a laptop)
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/core/json.h"

namespace {

using nv::base::JsonLimits;

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return 0;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Wrapped(const std::string& items) { return R"({"errCode":0,"errMsg":"","data":[)" + items + "]}"; }

std::string TinyValues(size_t bytes) {
  std::string s;
  s.reserve(bytes);
  while (s.size() + 2 < bytes) s += "0,";
  s += "0";
  return Wrapped(s);
}

std::string EmptyObjects(size_t bytes) {
  std::string s;
  s.reserve(bytes);
  while (s.size() + 3 < bytes) s += "{},";
  s += "{}";
  return Wrapped(s);
}

std::string Listing(size_t entries) {
  std::string s;
  for (size_t i = 0; i < entries; ++i) {
    s += i ? "," : "";
    s += R"({"name":"file-)" + std::to_string(i) + R"(.txt","size":1234,"modTime":1700000000,"isDir":false})";
  }
  return Wrapped(s);
}

void Measure(const char* name, const std::string& text, JsonLimits limits) {
  for (bool bounded : {false, true}) {
    JsonLimits l = limits;
    if (!bounded) l.values = std::numeric_limits<size_t>::max();
    malloc_trim(0);
    const long before = StatusKiB("VmRSS:");
    ResetPeak();
    std::string outcome;
    {
      auto r = nv::base::JsonParseBounded(text, l);
      outcome = r.ok() ? "parsed" : r.status().text;
    }
    const long peak = StatusKiB("VmHWM:");
    const double added = static_cast<double>(peak - before) * 1024;
    std::printf("  %-34s %-9s %7.1f MB text  %8.1f MB added  %6.2f x text  (%s)\n", name,
                bounded ? "bounded" : "unbounded", text.size() / 1e6, added / 1e6, added / text.size(),
                outcome.c_str());
  }
}

}  // namespace

int main() {
  const JsonLimits listing{nv::base::kJsonMaxDepth, size_t{64} << 20, size_t{1} << 20};     // a sync peer's folder listing
  const JsonLimits directory{nv::base::kJsonMaxDepth, size_t{32} << 20, size_t{1} << 19};   // the relay directory's list
  std::printf("peak resident memory a parse adds beside its text:\n");
  Measure("sync listing, 60 MB of tiny values", TinyValues(60'000'000), listing);
  Measure("sync listing, 60 MB of {}", EmptyObjects(60'000'000), listing);
  Measure("sync listing, 200,000 entries", Listing(200'000), listing);
  Measure("directory, 32 MB of tiny values", TinyValues(32'000'000), directory);
  Measure("directory, 32 MB of {}", EmptyObjects(32'000'000), directory);
  return 0;
}
