#include "platform/process_setup.h"

#include <malloc.h>

#include <csignal>

namespace velmora::platform {

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  // One heap: a block freed by one thread serves the next large answer of any other, so memory
  // neither grows with the threads that ever ran nor is handed back and faulted in again for each
  // large answer (the link benchmark measures this beside the other choices).
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace velmora::platform
