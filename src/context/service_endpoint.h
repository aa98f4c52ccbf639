#pragma once

#include <string>

namespace velmora::context {

// The service's WebSocket endpoint, fixed at build time: it comes with the page's library.
std::string service_ws_url();

}  // namespace velmora::context
