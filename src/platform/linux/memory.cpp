#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace velmora::platform {

namespace {

constexpr std::uintptr_t kLargePage = 2 * 1024 * 1024;
// Below this a block holds at most one whole large page: not worth a call.
constexpr std::size_t kMinBytes = 4 * 1024 * 1024;

}  // namespace

void prefer_large_pages(void* data, std::size_t size) {
  if (size < kMinBytes) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t last = (start + size) & ~(kLargePage - 1);
  if (last <= first) return;
  // Only advice: where the system has no large pages the block works as it is.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace velmora::platform
