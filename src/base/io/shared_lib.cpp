/*
 * Ties a dlopen handle to an object that closes it on destruction.
 */
#include "base/io/shared_lib.h"

#include <dlfcn.h>

namespace nv::base {

std::unique_ptr<SharedLib> SharedLib::Open(const char* soname, std::string* error) {
  // RTLD_NOW resolves all undefined symbols here, so a missing one fails the open, not a later
  // call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = std::string("cannot load ") + soname + ": " + (why != nullptr ? why : "unknown error");
    return nullptr;
  }
  return std::unique_ptr<SharedLib>(new SharedLib(handle, soname));
}

SharedLib::~SharedLib() { ::dlclose(handle_); }

void* SharedLib::Find(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace nv::base
