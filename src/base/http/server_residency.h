// Which bytes of a file range are in the page cache, asked so that asking
// never blocks on the disk: the HTTP server's sendfile sends what is cached
// from the connection's own thread and the rest from the blocking pool. A
// whole window is asked by count first (one walk over the cache's folios);
// only a window that is not all cached is asked page by page, from a
// mapping that is never touched (mincore, a look-up per page: at the rate a
// socket drains it cost more than the sending itself). What was found
// cached is not asked again. One owner at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace nv::base::http {

class Residency {
 public:
  Residency(int fd, uint64_t offset, uint64_t length);
  ~Residency();
  Residency(const Residency&) = delete;
  Residency& operator=(const Residency&) = delete;

  // How many bytes from `offset` (at most `want`) are cached: 0 when the
  // first page is not, or when it cannot be told.
  uint64_t Resident(uint64_t offset, uint64_t want);

 private:
  int fd_;
  uint64_t page_ = 4096, base_ = 0, size_ = 0;
  uint64_t cached_end_ = 0;  // the bytes before it were found cached
  bool mapped_ = false;      // the mapping was tried
  char* map_ = nullptr;
  std::vector<unsigned char> pages_;
};

}  // namespace nv::base::http
