// Picture thumbnails for the file list: a JPEG of a JPEG or PNG file,
// scaled to a width, transparent parts shown white. Decodes, scales and
// encodes in the calling thread (libvips, shrink-on-load); call it from the
// handler pool.
#pragma once

#include <string>

#include "base/core/status.h"

namespace oper {

inline constexpr int kThumbDefaultWidth = 100;  // pixels, when the width asked is missing or 5 or less
inline constexpr int kThumbMaxWidth = 4096;     // pixels; larger widths are cut to this

// The width to draw for the text of the query: decimal, > 5, at most
// kThumbMaxWidth; else kThumbDefaultWidth.
int ThumbnailWidth(const std::string& text);

// A baseline JPEG (quality 80) `width` pixels wide and width * h / w pixels
// high (cut toward zero) of the picture in the open file `fd` (read from its
// start; the descriptor stays the caller's). The format is
// taken from the content: JPEG and PNG only. Fails with {1, "Failed to open
// image"} when the file cannot be read or decoded and {2, "Failed to encode
// image"} when the JPEG cannot be made (a side of 0 or of 65536 pixels or more).
// The picture library is loaded on the first call (vipsLib.h); when it cannot
// be, every call fails with {1, "Failed to open image: <why>"}.
base::Result<std::string> MakeThumbnail(int fd, int width);

}  // namespace oper
