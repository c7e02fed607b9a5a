#include "base/http/server_residency.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace nv::base::http {

namespace {

// The kernel's count of a file range's pages in the page cache
// (cachestat, Linux 6.5), declared here: the system headers may predate it.
struct CacheStatRange {
  uint64_t off, len;
};
struct CacheStat {
  uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};
constexpr long kCacheStatCall = 451;  // the same number on every architecture

// How many pages of [off, off + len) are cached, or -1 when the kernel
// cannot tell (too old: then it is not asked again).
int64_t CachedPages(int fd, uint64_t off, uint64_t len) {
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return -1;
  CacheStatRange range{off, len};
  CacheStat got{};
  if (::syscall(kCacheStatCall, fd, &range, &got, 0) == 0) return static_cast<int64_t>(got.nr_cache);
  if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
  return -1;
}

}  // namespace

Residency::Residency(int fd, uint64_t offset, uint64_t length) : fd_(fd) {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  page_ = page;
  base_ = offset / page * page;
  size_ = offset + length - base_;
}

Residency::~Residency() {
  if (map_) ::munmap(map_, size_);
}

uint64_t Residency::Resident(uint64_t offset, uint64_t want) {
  if (want == 0) return 0;
  if (offset < cached_end_) return std::min(want, cached_end_ - offset);
  const uint64_t first = (offset - base_) / page_;
  const uint64_t last = (offset + want - 1 - base_) / page_;
  const uint64_t pages = last - first + 1;
  if (CachedPages(fd_, base_ + first * page_, pages * page_) == static_cast<int64_t>(pages)) {
    cached_end_ = offset + want;
    return want;
  }
  if (!map_ && !mapped_) {
    mapped_ = true;
    void* m = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(base_));
    if (m != MAP_FAILED) map_ = static_cast<char*>(m);
  }
  if (!map_) return 0;
  pages_.resize(static_cast<size_t>(pages));
  if (::mincore(map_ + first * page_, pages * page_, pages_.data()) != 0) return 0;
  size_t n = 0;
  while (n < pages_.size() && (pages_[n] & 1)) ++n;
  if (n == pages_.size()) {
    cached_end_ = offset + want;
    return want;
  }
  const uint64_t end = base_ + (first + n) * page_;  // the first byte not cached
  return end > offset ? end - offset : 0;
}

}  // namespace nv::base::http
