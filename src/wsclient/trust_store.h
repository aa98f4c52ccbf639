#pragma once

// The TLS settings a link's connections are made with: the system's trusted roots and peer
// verification. Seen only by the connection's own files.

#include <boost/asio/ssl/context.hpp>

namespace velmora::wsclient {

class TrustStore {
 public:
  TrustStore();
  boost::asio::ssl::context context;
};

}  // namespace velmora::wsclient
