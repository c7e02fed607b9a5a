// A shared library opened by its soname when a feature first needs it,
// instead of linked: the library and the ones it depends on are mapped and
// relocated only then, so a process that never uses the feature never pays
// for them. Its functions are looked up into typed tables (see curl_lib.h).
#pragma once

#include <memory>
#include <string>

namespace nv::base {

class SharedLib {
 public:
  // Opens `soname` with its symbols kept local (reached only through the
  // tables). nullptr, with "cannot load <soname>: <loader's reason>" in
  // *error, when it cannot. Any thread.
  static std::unique_ptr<SharedLib> Open(const char* soname, std::string* error);
  // Closes the library. Tables that may still be called keep it open for
  // the life of the process instead.
  ~SharedLib();
  SharedLib(const SharedLib&) = delete;
  SharedLib& operator=(const SharedLib&) = delete;

  // Looks `name` up into `slot`, typed as the library's header declares it;
  // false, with "<soname> has no function <name>" in *error, when missing.
  template <typename F>
  bool Bind(const char* name, F& slot, std::string* error) const {
    slot = reinterpret_cast<F>(Find(name));
    if (slot != nullptr) return true;
    *error = soname_ + " has no function " + name;
    return false;
  }

  const std::string& soname() const { return soname_; }

 private:
  SharedLib(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* Find(const char* name) const;

  void* handle_;
  std::string soname_;
};

}  // namespace nv::base
