/*
 * Makes a thumbnail in two passes over one descriptor: the first checks the format and reads the
 * dimensions, the second scales, flattens and encodes. libvips evaluates lazily, so most calls
 * only build a pipeline and the pixels are computed when the JPEG is saved. The Ref structs drop
 * their references on every return path.
 */
#include "filemgr/oper/thumbnail.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <string_view>

#include "filemgr/oper/vipsLib.h"

namespace oper {
namespace {

constexpr int kJpegQuality = 80;
constexpr int kJpegMaxSide = 65535;  // pixels; the JPEG format cannot hold more

// Holds one reference and gives it back once, so it must not be copied. Locals are destroyed in
// reverse order: the flattened image goes before the thumbnail, and that before its source.
struct ImageRef {
  const VipsLib& vips;
  VipsImage* img = nullptr;
  ~ImageRef() {
    if (img != nullptr) vips.object_unref(img);
  }
};

struct SourceRef {
  const VipsLib& vips;
  VipsSource* src = nullptr;
  ~SourceRef() {
    if (src != nullptr) vips.object_unref(src);
  }
};

// A source over the open file `fd`, read from its start.
bool OpenSource(int fd, SourceRef& ref) {
  // The first pass moves the file offset, so the second needs this rewind. A descriptor that
  // cannot seek, such as a pipe, fails here.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  ref.src = ref.vips.source_new_from_descriptor(fd);
  // libvips collects error messages in a buffer shared by the process; without clearing, they
  // would pile up across calls.
  if (ref.src == nullptr) ref.vips.error_clear();
  return ref.src != nullptr;
}

bool IsJpegOrPng(const VipsLib& vips, VipsSource* src) {
  const char* loader = vips.foreign_find_load_source(src);
  if (loader == nullptr) {
    vips.error_clear();
    return false;
  }
  // The loader is chosen from the content and named by class. Prefixes cover its variants, and PNG
  // has two because libvips can be built with either of two PNG readers.
  std::string_view name = loader;
  return name.starts_with("VipsForeignLoadJpeg") || name.starts_with("VipsForeignLoadPng") ||
         name.starts_with("VipsForeignLoadSpng");
}

}  // namespace

// The whole text must be a number: "250" gives 250, "12px" gives 100 and "9000" gives 4096. A
// number too large for int is cut to 4096 as well, but one too far below zero gives 100.
int ThumbnailWidth(const std::string& text) {
  int w = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), w);
  if (text.empty() || ec == std::errc::result_out_of_range) {
    if (ec == std::errc::result_out_of_range && !text.starts_with('-')) return kThumbMaxWidth;
    return kThumbDefaultWidth;
  }
  if (ec != std::errc() || end != text.data() + text.size() || w <= 5) return kThumbDefaultWidth;
  return w > kThumbMaxWidth ? kThumbMaxWidth : w;
}

base::Result<std::string> MakeThumbnail(int fd, int width) {
  const base::Status openFail{1, "Failed to open image"};
  const base::Status encodeFail{2, "Failed to encode image"};
  std::string missing;
  const VipsLib* lib = Vips(&missing);
  if (lib == nullptr) return base::Status{1, "Failed to open image: " + missing};
  const VipsLib& vips = *lib;
  int w = 0;
  int h = 0;
  {
    SourceRef src{vips};
    if (!OpenSource(fd, src) || !IsJpegOrPng(vips, src.src)) return openFail;
    ImageRef head{vips};
    head.img = vips.image_new_from_source(src.src, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (head.img == nullptr) {
      vips.error_clear();
      return openFail;
    }
    w = vips.image_get_width(head.img);
    h = vips.image_get_height(head.img);
  }
  if (w <= 0 || h <= 0) return openFail;
  // Computed in double so that width * h cannot overflow an int. A 4000x3000 picture at width 100
  // gives 75; a 10000x50 one gives 0.5, less than one row, and is refused.
  const double exact = static_cast<double>(width) * h / w;
  if (exact < 1 || exact > kJpegMaxSide) return encodeFail;
  const int height = static_cast<int>(std::trunc(exact));

  SourceRef src{vips};
  if (!OpenSource(fd, src)) return openFail;
  ImageRef thumb{vips};
  // VIPS_SIZE_FORCE yields exactly width by height instead of fitting inside that box. no_rotate
  // ignores the orientation tag, matching the unrotated dimensions the height was computed from.
  if (vips.thumbnail_source(src.src, &thumb.img, width, "height", height, "size", VIPS_SIZE_FORCE, "no_rotate",
                            TRUE, nullptr) != 0) {
    vips.error_clear();
    return openFail;
  }
  ImageRef flat{vips};
  VipsImage* rgb = thumb.img;
  if (vips.image_hasalpha(thumb.img)) {
    // One value serves all colour bands. The array can be released right after the call, as the
    // operation keeps its own reference.
    VipsArrayDouble* white = vips.array_double_newv(1, 255.0);
    int rc = vips.flatten(thumb.img, &flat.img, "background", white, nullptr);
    vips.area_unref(VIPS_AREA(white));
    if (rc != 0) {
      vips.error_clear();
      return openFail;
    }
    rgb = flat.img;
  }
  void* buf = nullptr;
  size_t len = 0;
  if (vips.jpegsave_buffer(rgb, &buf, &len, "Q", kJpegQuality, "strip", TRUE, nullptr) != 0) {
    vips.error_clear();
    // A picture whose pixels cannot be decoded fails here, when the pipeline runs.
    return openFail;
  }
  std::string out(static_cast<const char*>(buf), len);
  // The buffer belongs to libvips' allocator, so it is released through the library once copied.
  vips.free(buf);
  return out;
}

}  // namespace oper
