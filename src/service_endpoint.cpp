// The service host is a build setting (VELMORA_SERVICE_HOST). It lives in this one file, compiled
// into the library of the page that was built for the same host, so that a program for another
// host differs from the product only in that library.

#include "wsclient/runtime.h"

namespace velmora::wsclient {

std::string service_ws_url() { return "wss://" VELMORA_SERVICE_HOST "/api/v1/desktop/runtime/ws"; }

}  // namespace velmora::wsclient
