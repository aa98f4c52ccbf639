#pragma once

#include <cstddef>

namespace velmora::platform {

// Asks for large pages behind a large block that is about to be filled (a whole file, a long
// answer): filling it then costs a few page faults rather than one per small page, which on some
// machines costs more than the copy itself. The block is freed as usual; small blocks are left
// as they are.
void prefer_large_pages(void* data, std::size_t size);

// Hands the heap's free pages back to the system, wherever they lie in it: after large work the
// process's memory returns to its level. The next large work faults its pages in afresh.
void give_back_free_memory();

}  // namespace velmora::platform
