// Gives freed memory back to the system while the process runs. glibc keeps
// what is freed inside its heap (the trim threshold is set high at start,
// so that archives of many small files do not trim and fault in the heap top
// for every entry, and freed blocks in the middle of the heap are never
// returned on their own): after a burst of transfers or WebDAV bodies the
// resident size stays at the burst's peak. A thread of its own looks at the
// heap every kHeapCheckInterval and, when more than kHeapFreeFloor lies
// free in it, hands those pages back (malloc_trim), at most once an
// interval, so a busy archive build pays one trim in ten seconds, not one
// an entry, and an idle process is back near its working set within one
// interval of the load's end.
#pragma once

#include <chrono>
#include <cstddef>

namespace nv::base {

inline constexpr std::chrono::seconds kHeapCheckInterval{10};
inline constexpr size_t kHeapFreeFloor = size_t{1} << 20;  // bytes free in the heap before a trim (1 MiB)

// Whether `free_bytes` lying free in the heap is worth a trim.
inline bool HeapWorthTrimming(size_t free_bytes) { return free_bytes > kHeapFreeFloor; }

// Starts the thread (once; later calls do nothing). It never ends: the
// process leaves with it running. Any thread.
void StartHeapReturn();

// One look: trims when HeapWorthTrimming; the bytes that were free before.
size_t ReturnFreeHeap();

}  // namespace nv::base
