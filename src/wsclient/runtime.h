#pragma once

#include <memory>
#include <string>

namespace velmora::wsclient {

// The service's WebSocket endpoint, fixed at build time.
std::string service_ws_url();

// The runtime link's shared state: a cloneable handle to one record.
class Runtime {
 public:
  explicit Runtime(std::string ws_url);
  const std::string& ws_url() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::wsclient
