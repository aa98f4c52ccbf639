#pragma once

#include <cstddef>

namespace velmora::platform {

// Asks for large pages behind a large block that is about to be filled (a whole file, a long
// answer): filling it then costs a few page faults rather than one per small page, which on some
// machines costs more than the copy itself. The block is freed as usual; small blocks are left
// as they are.
void prefer_large_pages(void* data, std::size_t size);

// Gives the memory that the allocator holds free back to the system, wherever it lies in the heap:
// a large value made of many small blocks (a long frame's parsed tree), or a large answer's buffer,
// leaves it free but with the process when it goes. The next large work faults its pages in afresh.
void release_free_memory();

}  // namespace velmora::platform
