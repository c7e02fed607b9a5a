/*
 * Looks up the compiled-in gzip files by name and hands them out as whole files, folder listings
 * or a file-system view. GetTables builds, on the first call, a flat map of names to Unpacked
 * entries for reading and a tree of Node for listing folders. A read goes through Find, whose call
 * to Unpacked::Get runs the entry's accessor once and keeps the result. UnpackAsset runs the
 * accessor itself and leaves the kept copy alone. OpenView tries a path as a file first and as a
 * folder second.
 */
#include "frontend/asset/asset.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/core/text.h"
#include "base/core/text_map.h"
#include "frontend/asset/asset_table.h"

namespace asset {

namespace {

// One part of a name in the folder tree. A file has func set and a folder has it null; AssetDir
// tests it only as that mark.
struct Node {
  base::Result<asset> (*func)() = nullptr;
  std::map<std::string, std::unique_ptr<Node>> children;
};

// A file unpacked once, on its first use, and kept for the process's life.
struct Unpacked {
  base::Result<asset> (*func)() = nullptr;
  std::once_flag once;
  base::Status failure;
  // Shared and const, so that OpenView can hand out these bytes without copying them; null until
  // Get has succeeded.
  std::shared_ptr<const std::string> bytes;
  bindataFileInfo info;

  explicit Unpacked(base::Result<asset> (*f)()) : func(f) {}
  // Ok once the bytes are there; the unpacking failure otherwise.
  const base::Status& Get() {
    // A failure is kept as well: the lambda returns normally, so call_once counts as done and
    // later calls get the same status without unpacking again.
    std::call_once(once, [this] {
      auto a = func();
      if (!a.ok()) {
        failure = a.status();
        return;
      }
      info = std::move(a->info);
      bytes = std::make_shared<const std::string>(std::move(a->bytes));
    });
    return failure;
  }

  // The sealed memfd of the bytes (Get succeeded), made on the first ask;
  // -1 for a small file or when the kernel refuses one.
  int MemoryFd() {
    // Has a flag of its own, so that the descriptor is made only when OpenView asks, not for Asset
    // or AssetInfo. A file of 65535 bytes keeps -1, one of 65536 gets a descriptor.
    std::call_once(fd_once, [this] {
      if (bytes->size() >= kMemoryFdMin) memory_fd = MakeMemoryFd(info.name, *bytes);
    });
    return memory_fd;
  }

 private:
  // Smaller answers go with their head in one write: no descriptor for them.
  static constexpr size_t kMemoryFdMin = 64 << 10;
  std::once_flag fd_once;
  int memory_fd = -1;

  static int MakeMemoryFd(const std::string& name, const std::string& data) {
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // write may take only part of the data, so the loop goes on from off. Afterwards the file
    // offset stands at the end, so a user of the descriptor has to give its own offset.
    for (size_t off = 0; off < data.size();) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(fd);
        return -1;
      }
      off += static_cast<size_t>(w);
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

struct Tables {
  // Held by pointer because a once_flag can be neither copied nor moved, while GetTables returns
  // its Tables by value.
  base::TextMap<std::unique_ptr<Unpacked>> names;
  Node root;
};

const Tables& GetTables() {
  static const Tables tables = [] {
    Tables t;
    for (size_t i = 0; i < detail::kFileCount; ++i) {
      const auto& f = detail::kFiles[i];
      t.names.emplace(f.name, std::make_unique<Unpacked>(f.accessor));
      Node* n = &t.root;
      std::string_view rest = f.name;
      // Takes one part of the name per turn and makes the nodes still missing: "static/css/a.css"
      // goes through static and css to a.css, which gets the accessor.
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

// The table's entry of a name, "\\" read as "/"; a name without one is
// looked up as it is.
auto FindName(const Tables& t, std::string_view name) {
  return name.find('\\') == std::string_view::npos ? t.names.find(name) : t.names.find(Normalise(name));
}

}  // namespace

base::Result<std::string> bindataRead(std::string_view packed, std::string_view name) {
  auto fail = [&](std::string_view cause) {
    return base::Status::Fail("read \"" + std::string(name) + "\": " + std::string(cause));
  };
  // A gzip member has a 10-byte header and an 8-byte trailer at least, so 18 bytes also keep the
  // reads of the last four in range.
  if (packed.size() < 18 || uint8_t(packed[0]) != 0x1f || uint8_t(packed[1]) != 0x8b || packed[2] != 8)
    return fail("gzip: invalid header");
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib expect the gzip wrapper and check its trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("gzip: cannot start inflate");
  std::string out;
  // The member's last four bytes give the unpacked length (modulo 2^32).
  uint32_t isize = uint32_t(uint8_t(packed[packed.size() - 4])) | uint32_t(uint8_t(packed[packed.size() - 3])) << 8 |
                   uint32_t(uint8_t(packed[packed.size() - 2])) << 16 | uint32_t(uint8_t(packed[packed.size() - 1])) << 24;
  // The length is only a hint at this point, so it reserves 64 MiB at most; longer output still
  // grows by append.
  out.reserve(std::min<uint32_t>(isize, 64u << 20));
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
  // All input was given at once and each turn has an empty buffer, so no progress means that the
  // input ended before the member did.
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
  // The size has to be read before the next statement moves the bytes away.
  a.info = bindataFileInfo{name, static_cast<int64_t>(bytes->size()), 0644, mod_time};
  a.bytes = std::move(*bytes);
  return a;
}
}  // namespace detail

namespace {
// The unpacked file of that name; {1, "<what> <name> not found"} or
// {1, "<what> <name> can't read by error: ..."}.
base::Result<Unpacked*> Find(std::string_view what, std::string_view name) {
  const auto& t = GetTables();
  auto it = FindName(t, name);
  if (it == t.names.end()) return base::Status::Fail(std::string(what) + " " + std::string(name) + " not found");
  if (const auto& st = it->second->Get(); !st.ok())
    return base::Status::Fail(std::string(what) + " " + std::string(name) + " can't read by error: " + st.text);
  return it->second.get();
}
}  // namespace

base::Result<std::string> Asset(std::string_view name) {
  auto u = Find("Asset", name);
  if (!u.ok()) return u.status();
  return *(*u)->bytes;
}

base::Result<std::string> UnpackAsset(std::string_view name) {
  const auto& t = GetTables();
  auto it = FindName(t, name);
  if (it == t.names.end()) return base::Status::Fail("Asset " + std::string(name) + " not found");
  // Calls the accessor directly instead of Get, so each call unpacks again and fills nothing in
  // the table.
  auto a = it->second->func();
  if (!a.ok()) return base::Status::Fail("Asset " + std::string(name) + " can't read by error: " + a.status().text);
  return std::move(a->bytes);
}

base::Result<bindataFileInfo> AssetInfo(std::string_view name) {
  auto u = Find("AssetInfo", name);
  if (!u.ok()) return u.status();
  return (*u)->info;
}

std::vector<std::string> AssetNames() {
  std::vector<std::string> out;
  for (const auto& [name, u] : GetTables().names) out.push_back(name);
  return out;
}

base::Result<std::vector<std::string>> AssetDir(std::string_view name) {
  const Node* n = &GetTables().root;
  if (!name.empty()) {
    std::string s = Normalise(name);
    std::string_view rest = s;
    for (;;) {
      // An empty part is looked up like any other, so "static/" is not found while "static" is.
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
  std::string name = "static";
  name.reserve(name.size() + 1 + path.size());
  for (std::string_view p : nv::base::CleanPathParts(path)) {
    name += '/';
    name += p;
  }
  ViewEntry e;
  if (auto u = Find("Asset", name); u.ok()) {
    e.held = (*u)->bytes;
    e.bytes = *e.held;
    e.memory_fd = (*u)->MemoryFd();
    e.mod_time = (*u)->info.modTime;
    return e;
  } else if (u.status().text.find("not found") == std::string::npos) {
    // Find's wording decides here: "not found" goes on to the folder lookup, while a file that
    // exists but cannot be unpacked is reported as such.
    return u.status();
  }
  auto dir = AssetDir(name);
  if (!dir.ok()) return base::Status::Fail("file does not exist", 404);
  e.is_dir = true;
  // AssetDir succeeds only for folders, so its outcome is the child's folder mark.
  for (const auto& child : *dir) e.children.emplace_back(child, AssetDir(name + "/" + child).ok());
  return e;
}

}  // namespace asset
