#include "filemgr/oper/vipsLib.h"

#include <mutex>

#include "core/nvlog/nvlog.h"

#ifndef NV_VIPS_SONAME
#define NV_VIPS_SONAME "libvips.so.42"
#endif

namespace oper {

const char* VipsSoname() { return NV_VIPS_SONAME; }

std::unique_ptr<VipsLib> LoadVipsLib(const char* soname, std::string* error) {
  std::unique_ptr<nv::base::SharedLib> so = nv::base::SharedLib::Open(soname, error);
  if (so == nullptr) return nullptr;
  auto lib = std::make_unique<VipsLib>();
  // g_object_unref and g_free are found in the libraries libvips depends on.
  const bool ok = so->Bind("vips_version", lib->version, error) &&
                  so->Bind("vips_init", lib->init, error) &&
                  so->Bind("vips_cache_set_max", lib->cache_set_max, error) &&
                  so->Bind("vips_error_clear", lib->error_clear, error) &&
                  so->Bind("vips_source_new_from_descriptor", lib->source_new_from_descriptor, error) &&
                  so->Bind("vips_foreign_find_load_source", lib->foreign_find_load_source, error) &&
                  so->Bind("vips_image_new_from_source", lib->image_new_from_source, error) &&
                  so->Bind("vips_image_get_width", lib->image_get_width, error) &&
                  so->Bind("vips_image_get_height", lib->image_get_height, error) &&
                  so->Bind("vips_thumbnail_source", lib->thumbnail_source, error) &&
                  so->Bind("vips_image_hasalpha", lib->image_hasalpha, error) &&
                  so->Bind("vips_array_double_newv", lib->array_double_newv, error) &&
                  so->Bind("vips_area_unref", lib->area_unref, error) &&
                  so->Bind("vips_flatten", lib->flatten, error) &&
                  so->Bind("vips_jpegsave_buffer", lib->jpegsave_buffer, error) &&
                  so->Bind("g_object_unref", lib->object_unref, error) &&
                  so->Bind("g_free", lib->free, error);
  if (!ok) return nullptr;  // the library is closed again
  lib->so = std::move(so);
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
