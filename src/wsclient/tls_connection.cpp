#include "wsclient/tls_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>

#include "wsclient/keep_alive.h"

namespace velmora::wsclient {

namespace {

// The WebSocket layer masks a message in pieces of this size before it hands them on.
constexpr std::size_t kMaskPieceBytes = 256 * 1024;

}  // namespace

TlsConnection::TlsConnection(asio::any_io_executor strand, std::shared_ptr<TrustStore> trust,
                             DeadPeerLimits dead_peer)
    : strand_(strand),
      trust_(std::move(trust)),
      dead_peer_(dead_peer),
      resolver_(strand),
      ws_(strand, trust_->context.native_handle()),
      timer_(strand) {}

TlsConnection::~TlsConnection() {
  error_code ignored;
  boost::beast::get_lowest_layer(ws_).close(ignored);
}

asio::awaitable<std::expected<void, std::string>> TlsConnection::open(const WsUrl& url) {
  namespace websocket = boost::beast::websocket;
  error_code ec;
  auto endpoints =
      co_await resolver_.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && closed_) ec = asio::error::operation_aborted;
  if (ec) co_return std::unexpected(ec.message());

  co_await asio::async_connect(boost::beast::get_lowest_layer(ws_), endpoints,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && closed_) ec = asio::error::operation_aborted;
  if (ec) co_return std::unexpected(ec.message());
  // Small frames go out at once instead of waiting for the previous one's acknowledgement.
  error_code ignored;
  boost::beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
  watch_for_dead_peer(boost::beast::get_lowest_layer(ws_).native_handle(), dead_peer_);

  SSL* ssl = tls().native_handle();
  error_code not_ip;
  asio::ip::make_address(url.host, not_ip);
  if (not_ip) {
    // A name: send it as SNI and check it against the certificate's names.
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    SSL_set1_host(ssl, url.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
  }
  co_await tls().async_handshake(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && closed_) ec = asio::error::operation_aborted;
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      co_return std::unexpected(fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verify)));
    co_return std::unexpected(ec.message());
  }

  ws_.auto_fragment(false);
  ws_.text(true);
  ws_.write_buffer_bytes(kMaskPieceBytes);
  ws_.control_callback(
      [this](websocket::frame_type kind, boost::beast::string_view payload) { on_control(kind, payload); });
  co_await ws_.async_handshake(url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && closed_) ec = asio::error::operation_aborted;
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

void TlsConnection::close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    self->ended_ = true;
    error_code ignored;
    self->resolver_.cancel();
    self->timer_.cancel();
    boost::beast::get_lowest_layer(self->ws_).close(ignored);
  });
}

std::shared_ptr<Connection> make_connection(asio::any_io_executor strand, std::shared_ptr<TrustStore> trust,
                                            DeadPeerLimits dead_peer) {
  return std::make_shared<TlsConnection>(std::move(strand), std::move(trust), dead_peer);
}

}  // namespace velmora::wsclient
