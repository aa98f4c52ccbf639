// The service host is a build setting (VELMORA_SERVICE_HOST). It lives in this one file, compiled
// into the library of the page that was built for the same host (not into the context's own
// library, hence its folder), so that a program for another host differs from the product only in
// that library.

#include "context/service_endpoint.h"

namespace velmora::context {

std::string service_ws_url() { return "wss://" VELMORA_SERVICE_HOST "/api/v1/desktop/runtime/ws"; }

}  // namespace velmora::context
