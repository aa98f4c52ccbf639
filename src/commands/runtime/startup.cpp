#include "commands/runtime/startup.h"

namespace velmora::runtime {

// The token store comes with the runtime commands; until then no token is ever saved.
void start_saved_token_connection(host::AppHandle&) {}

}  // namespace velmora::runtime
