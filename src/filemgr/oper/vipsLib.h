// libvips, loaded on the first thumbnail instead of at start: the library and
// the hundred or so libraries it pulls in are mapped and relocated only when a
// picture is asked for, so the process starts as fast as one that does not
// draw pictures. The few functions the thumbnail code calls sit in one typed
// table, looked up once.
#pragma once

#include <vips/vips.h>

#include <memory>
#include <string>

#include "base/io/shared_lib.h"

namespace oper {

// The library's functions, with the types its headers declare.
struct VipsLib {
  decltype(&::vips_version) version;
  decltype(&::vips_init) init;
  decltype(&::vips_cache_set_max) cache_set_max;
  decltype(&::vips_error_clear) error_clear;
  decltype(&::vips_source_new_from_descriptor) source_new_from_descriptor;
  decltype(&::vips_foreign_find_load_source) foreign_find_load_source;
  decltype(&::vips_image_new_from_source) image_new_from_source;
  decltype(&::vips_image_get_width) image_get_width;
  decltype(&::vips_image_get_height) image_get_height;
  decltype(&::vips_thumbnail_source) thumbnail_source;
  decltype(&::vips_image_hasalpha) image_hasalpha;
  decltype(&::vips_array_double_newv) array_double_newv;
  decltype(&::vips_area_unref) area_unref;
  decltype(&::vips_flatten) flatten;
  decltype(&::vips_jpegsave_buffer) jpegsave_buffer;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_free) free;
  std::unique_ptr<nv::base::SharedLib> so;  // kept open for the life of the process
};

// The library's name as the loader looks it up (its soname, set by the build).
const char* VipsSoname();

// Opens `soname` and looks up every function of the table. Fails, with a
// message naming the library and the cause in *error, when the library is
// missing or lacks a function; nothing stays loaded then. Does not initialise
// the library. Any thread.
std::unique_ptr<VipsLib> LoadVipsLib(const char* soname, std::string* error);

// The table for VipsSoname(), loaded and initialised (caches off) on the first
// call and kept; nullptr when that failed, with the reason in *error (the same
// on every later call). Any thread.
const VipsLib* Vips(std::string* error);

}  // namespace oper
