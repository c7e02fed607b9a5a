// The HTTP layer without sockets, for unit tests of handlers: what the
// connection sends of an answer a handler set.
#pragma once

#include <string>

#include "base/http/request.h"

namespace nv::base::http::fake {

// The body as the connection would send it: the bytes set, or a file
// answer's source read through.
inline std::string BodyOf(Response& res) {
  const auto& src = res.source();
  if (!src) return res.body();
  std::string out;
  for (const auto& seg : src->segments) {
    if (seg.length == 0) {
      out += seg.bytes;
      continue;
    }
    if (seg.shared) {  // sent from the bytes held, as the server does
      out.append(*seg.shared, static_cast<size_t>(seg.offset), static_cast<size_t>(seg.length));
      continue;
    }
    std::string piece(seg.length, '\0');
    int64_t got = src->read_at(seg.offset, piece.data(), piece.size());
    out.append(piece, 0, got > 0 ? static_cast<size_t>(got) : 0);
  }
  return out;
}

}  // namespace nv::base::http::fake
