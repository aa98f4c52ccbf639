#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/runtime/percent.h"
#include "util/asio.h"

namespace velmora::testing {

namespace asio = boost::asio;

// Sends `request` to 127.0.0.1:`port` in one write, ends the sending side and reads the reply until
// the server closes.
inline std::string http_exchange(std::uint16_t port, std::string_view request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer(request));
  boost::system::error_code ec;
  socket.shutdown(asio::socket_base::shutdown_send, ec);  // the server may have reset it already
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// True when nothing listens on 127.0.0.1:`port` any more.
inline bool port_refuses(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return ec == asio::error::connection_refused;
}

// The port of an address on 127.0.0.1 ("http://127.0.0.1:{port}/..."); 0 when it names none.
inline std::uint16_t port_of(std::string_view address) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!address.starts_with(kPrefix)) return 0;
  address.remove_prefix(kPrefix.size());
  return static_cast<std::uint16_t>(std::stoi(std::string(address.substr(0, address.find('/')))));
}

// Where the reply to a request for a sign-in's start address sends the browser (its Location);
// empty when it sends it nowhere or the listener is gone.
inline std::string follow_start(std::string_view start_address) {
  std::string reply;
  try {
    reply = http_exchange(port_of(start_address), "GET /start HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  } catch (const std::exception&) {
    return {};
  }
  constexpr std::string_view kLocation = "\r\nLocation: ";
  const auto at = reply.find(kLocation);
  if (!reply.starts_with("HTTP/1.1 302 Found\r\n") || at == std::string::npos) return {};
  const auto start = at + kLocation.size();
  return reply.substr(start, reply.find("\r\n", start) - start);
}

// The callback address inside a sign-in address ("...?cb=http%3A%2F%2F127.0.0.1%3A{port}%2Fcb%2F{secret}"):
// its port and its path; port 0 when the address holds none.
struct Callback {
  std::uint16_t port = 0;
  std::string path;
};
inline Callback callback_of(std::string_view address) {
  const auto query = address.find("?cb=");
  if (query == std::string_view::npos) return {};
  const std::string cb = runtime::percent_decode(address.substr(query + 4));
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  const auto slash = cb.find('/', kPrefix.size());
  if (!cb.starts_with(kPrefix) || slash == std::string::npos) return {};
  return {static_cast<std::uint16_t>(std::stoi(cb.substr(kPrefix.size(), slash - kPrefix.size()))),
          cb.substr(slash)};
}

}  // namespace velmora::testing
