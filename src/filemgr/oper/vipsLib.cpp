#include "filemgr/oper/vipsLib.h"

#include <dlfcn.h>

#include <mutex>

#include "core/nvlog/nvlog.h"

#ifndef NV_VIPS_SONAME
#define NV_VIPS_SONAME "libvips.so.42"
#endif

namespace oper {
namespace {

// Looks up `name` into `slot`; false, with the message, when it is missing.
template <typename F>
bool Bind(void* handle, const char* soname, const char* name, F& slot, std::string* error) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (slot != nullptr) return true;
  *error = std::string(soname) + " has no function " + name;
  return false;
}

}  // namespace

const char* VipsSoname() { return NV_VIPS_SONAME; }

std::unique_ptr<VipsLib> LoadVipsLib(const char* soname, std::string* error) {
  // RTLD_LOCAL: the library's symbols are reached only through the table.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = std::string("cannot load ") + soname + ": " + (why != nullptr ? why : "unknown error");
    return nullptr;
  }
  auto lib = std::make_unique<VipsLib>();
  lib->handle = handle;
  // g_object_unref and g_free are found in the libraries libvips depends on.
  const bool ok = Bind(handle, soname, "vips_version", lib->version, error) &&
                  Bind(handle, soname, "vips_init", lib->init, error) &&
                  Bind(handle, soname, "vips_cache_set_max", lib->cache_set_max, error) &&
                  Bind(handle, soname, "vips_error_clear", lib->error_clear, error) &&
                  Bind(handle, soname, "vips_source_new_from_descriptor", lib->source_new_from_descriptor, error) &&
                  Bind(handle, soname, "vips_foreign_find_load_source", lib->foreign_find_load_source, error) &&
                  Bind(handle, soname, "vips_image_new_from_source", lib->image_new_from_source, error) &&
                  Bind(handle, soname, "vips_image_get_width", lib->image_get_width, error) &&
                  Bind(handle, soname, "vips_image_get_height", lib->image_get_height, error) &&
                  Bind(handle, soname, "vips_thumbnail_source", lib->thumbnail_source, error) &&
                  Bind(handle, soname, "vips_image_hasalpha", lib->image_hasalpha, error) &&
                  Bind(handle, soname, "vips_array_double_newv", lib->array_double_newv, error) &&
                  Bind(handle, soname, "vips_area_unref", lib->area_unref, error) &&
                  Bind(handle, soname, "vips_flatten", lib->flatten, error) &&
                  Bind(handle, soname, "vips_jpegsave_buffer", lib->jpegsave_buffer, error) &&
                  Bind(handle, soname, "g_object_unref", lib->object_unref, error) &&
                  Bind(handle, soname, "g_free", lib->free, error);
  if (!ok) {
    ::dlclose(handle);
    return nullptr;
  }
  return lib;
}

const VipsLib* Vips(std::string* error) {
  static std::once_flag once;
  // A library that loaded but failed its checks stays mapped too: it may have
  // registered types and threads that an unload would leave dangling.
  static std::unique_ptr<VipsLib> lib;
  static bool ready = false;
  static std::string failure;
  std::call_once(once, [] {
    lib = LoadVipsLib(VipsSoname(), &failure);
    if (lib != nullptr) {
      // The library's ABI check, as its VIPS_INIT does.
      const int abi = lib->version(3) - lib->version(5);
      if (abi != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
        failure = std::string(VipsSoname()) + " has ABI version " + std::to_string(abi) + ", built for " +
                  std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
      } else if (lib->init("norvane-service") != 0) {
        failure = std::string(VipsSoname()) + " failed to initialise";
      } else {
        // Every request decodes anew: a cached result would show a picture
        // that has since been replaced on disk.
        lib->cache_set_max(0);
        ready = true;
      }
    }
    if (!ready) nvlog::Error("thumbnails unavailable: {}", failure);
  });
  if (!ready && error != nullptr) *error = failure;
  return ready ? lib.get() : nullptr;
}

}  // namespace oper
