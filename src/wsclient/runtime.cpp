#include "wsclient/runtime.h"

namespace velmora::wsclient {

struct Runtime::Shared {
  std::string ws_url;
};

std::string service_ws_url() { return "wss://" VELMORA_SERVICE_HOST "/api/v1/desktop/runtime/ws"; }

Runtime::Runtime(std::string ws_url) : shared_(std::make_shared<Shared>(Shared{std::move(ws_url)})) {}

const std::string& Runtime::ws_url() const { return shared_->ws_url; }

}  // namespace velmora::wsclient
