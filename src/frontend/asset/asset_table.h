// The generated part of the store: the packed files and their accessors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/asset/asset.h"

namespace asset::detail {

struct PackedFile {
  const char* name;
  base::Result<asset> (*accessor)();
};
extern const PackedFile kFiles[];
extern const size_t kFileCount;

// An accessor's work: unpack and attach the file information.
base::Result<asset> Unpack(const char* name, const unsigned char* packed, size_t size, int64_t mod_time);

}  // namespace asset::detail
