#include "platform/process_setup.h"

#include <csignal>

namespace velmora::platform {

void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace velmora::platform
