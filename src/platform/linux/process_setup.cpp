#include "platform/process_setup.h"

#include <malloc.h>

#include <csignal>

namespace velmora::platform {

namespace {

// Blocks from this size on are mapped on their own and unmapped when freed. Setting it also keeps
// the allocator from raising it after each large block it frees, which would let later large
// blocks stay in the heaps of whichever threads used them.
constexpr int kMapThresholdBytes = 256 * 1024;

}  // namespace

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  tune_allocator();
}

void tune_allocator() { mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes); }

}  // namespace velmora::platform
