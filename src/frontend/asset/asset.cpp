#include "frontend/asset/asset.h"

#include <zlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>

#include "base/http/form.h"
#include "frontend/asset/asset_table.h"

namespace asset {

namespace {

struct Node {
  base::Result<asset> (*func)() = nullptr;
  std::map<std::string, std::unique_ptr<Node>> children;
};

struct Tables {
  std::unordered_map<std::string, base::Result<asset> (*)()> names;
  Node root;
};

const Tables& GetTables() {
  static const Tables tables = [] {
    Tables t;
    for (size_t i = 0; i < detail::kFileCount; ++i) {
      const auto& f = detail::kFiles[i];
      t.names.emplace(f.name, f.accessor);
      Node* n = &t.root;
      std::string_view rest = f.name;
      while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string part(rest.substr(0, slash));
        auto& child = n->children[part];
        if (!child) child = std::make_unique<Node>();
        n = child.get();
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      }
      n->func = f.accessor;
    }
    return t;
  }();
  return tables;
}

std::string Normalise(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

const int64_t kProgramStart =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

}  // namespace

base::Result<std::string> bindataRead(std::string_view packed, std::string_view name) {
  auto fail = [&](std::string_view cause) {
    return base::Status::Fail("read \"" + std::string(name) + "\": " + std::string(cause));
  };
  if (packed.size() < 18 || uint8_t(packed[0]) != 0x1f || uint8_t(packed[1]) != 0x8b || packed[2] != 8)
    return fail("gzip: invalid header");
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("gzip: cannot start inflate");
  std::string out;
  char buf[64 << 10];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  std::string msg = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR) return fail("unexpected EOF");
  if (msg.find("header") != std::string::npos) return fail("gzip: invalid header");
  if (msg.find("data check") != std::string::npos || msg.find("length check") != std::string::npos)
    return fail("gzip: invalid checksum");
  return fail("flate: corrupt input (" + msg + ")");
}

namespace detail {
base::Result<asset> Unpack(const char* name, const unsigned char* packed, size_t size, int64_t mod_time) {
  auto bytes = bindataRead(std::string_view(reinterpret_cast<const char*>(packed), size), name);
  if (!bytes.ok()) return bytes.status();
  asset a;
  a.info = bindataFileInfo{name, static_cast<int64_t>(bytes->size()), 0644, mod_time};
  a.bytes = std::move(*bytes);
  return a;
}
}  // namespace detail

base::Result<std::string> Asset(std::string_view name) {
  const auto& t = GetTables();
  auto it = t.names.find(Normalise(name));
  if (it == t.names.end()) return base::Status::Fail("Asset " + std::string(name) + " not found");
  auto a = it->second();
  if (!a.ok()) return base::Status::Fail("Asset " + std::string(name) + " can't read by error: " + a.status().text);
  return std::move(a->bytes);
}

base::Result<bindataFileInfo> AssetInfo(std::string_view name) {
  const auto& t = GetTables();
  auto it = t.names.find(Normalise(name));
  if (it == t.names.end()) return base::Status::Fail("AssetInfo " + std::string(name) + " not found");
  auto a = it->second();
  if (!a.ok()) return base::Status::Fail("AssetInfo " + std::string(name) + " can't read by error: " + a.status().text);
  return a->info;
}

std::vector<std::string> AssetNames() {
  std::vector<std::string> out;
  for (const auto& [name, fn] : GetTables().names) out.push_back(name);
  return out;
}

base::Result<std::vector<std::string>> AssetDir(std::string_view name) {
  const Node* n = &GetTables().root;
  if (!name.empty()) {
    std::string s = Normalise(name);
    std::string_view rest = s;
    for (;;) {
      size_t slash = rest.find('/');
      std::string part(rest.substr(0, slash));
      auto it = n->children.find(part);
      if (it == n->children.end()) return base::Status::Fail("Asset " + std::string(name) + " not found");
      n = it->second.get();
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  if (n->func) return base::Status::Fail("Asset " + std::string(name) + " not found");
  std::vector<std::string> out;
  for (const auto& [child, node] : n->children) out.push_back(child);
  return out;
}

base::Result<ViewEntry> OpenView(std::string_view path) {
  // Clean as a slash path below "/": "." and ".." resolved, "//" folded.
  std::vector<std::string> parts = nv::base::http::CleanPathSegments(path);
  std::string name = "static";
  for (const auto& p : parts) name += "/" + p;
  ViewEntry e;
  if (auto bytes = Asset(name); bytes.ok()) {
    e.bytes = std::move(*bytes);
    auto info = AssetInfo(name);
    e.mod_time = info.ok() ? info->modTime : kProgramStart;
    return e;
  } else if (bytes.status().text.find("not found") == std::string::npos) {
    return bytes.status();
  }
  auto dir = AssetDir(name);
  if (!dir.ok()) return base::Status::Fail("file does not exist", 404);
  e.is_dir = true;
  for (const auto& child : *dir) e.children.emplace_back(child, AssetDir(name + "/" + child).ok());
  return e;
}

}  // namespace asset
