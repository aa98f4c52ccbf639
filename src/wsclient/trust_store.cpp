#include "wsclient/trust_store.h"

#include <openssl/ssl.h>

#include <memory>

#include "wsclient/connection.h"

namespace velmora::wsclient {

namespace {

// OpenSSL's own exit handler frees its tables while a connection thread may still be using them
// (or, just stopped, making its first context); the process leaves them to the system instead.
const bool kOpensslReady = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

TrustStore::TrustStore() : context(boost::asio::ssl::context::tls_client) {
  context.set_default_verify_paths();
  context.set_verify_mode(boost::asio::ssl::verify_peer);
}

std::shared_ptr<TrustStore> system_trust_store() {
  if (!kOpensslReady) OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return std::make_shared<TrustStore>();
}

}  // namespace velmora::wsclient
