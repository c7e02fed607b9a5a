#include "base/io/heap_return.h"

#include <malloc.h>

#include <mutex>
#include <thread>

namespace nv::base {

size_t ReturnFreeHeap() {
  const struct mallinfo2 info = mallinfo2();
  // fordblks: the free chunks of every arena, the top chunk included.
  const size_t free_bytes = info.fordblks;
  if (HeapWorthTrimming(free_bytes)) malloc_trim(0);
  return free_bytes;
}

void StartHeapReturn() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kHeapCheckInterval);
        ReturnFreeHeap();
      }
    }).detach();
  });
}

}  // namespace nv::base
