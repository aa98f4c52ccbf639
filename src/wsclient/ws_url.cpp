/*
 * Turns a wss URL into the host to resolve, the port, the Host header and the request target;
 * service_host gives the authority part of any URL, and debug_form renders a received message as
 * readable text.
 */
#include <fmt/format.h>

#include "wsclient/connection.h"
#include "wsclient/runtime.h"

namespace velmora::wsclient {

std::string_view service_host(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  constexpr std::string_view kScheme = "wss://";
  // Only the TLS form is spoken: the service is reached over wss alone.
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                  [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b); }))
    return std::unexpected("URL scheme not supported");
  out.secure = true;
  url.remove_prefix(kScheme.size());

  const auto authority_end = url.find_first_of("/?#");
  const std::string_view authority = url.substr(0, authority_end);
  std::string_view rest =
      authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  // The fragment never reaches the target sent to the server.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  std::string_view host = authority;  // brackets kept for the Host header
  std::string_view port;
  std::size_t host_end = authority.size();
  // A bracketed host ends after ']'; otherwise the last colon splits off the port, as "h:8443"
  // gives host "h" and port "8443".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    host_end = close + 1;
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host_end = colon;
  }
  host = authority.substr(0, host_end);
  const std::string_view after = authority.substr(host_end);
  if (!after.empty()) {
    if (after.front() != ':') return std::unexpected("invalid port number");
    port = after.substr(1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::unexpected("invalid port number");
  // More than five digits is refused before stoul runs, and "70000" fails the 65535 limit.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
    return std::unexpected("invalid port number");
  // The brackets come off only for resolving; host_header keeps them.
  const std::string_view bare = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  if (bare.empty()) return std::unexpected("empty host");

  out.host = std::string(bare);
  // "h:" leaves the port empty, so it becomes 443 and the Host header carries no colon.
  out.port = port.empty() ? std::string("443") : std::string(port);
  out.host_header = port.empty() ? std::string(host) : std::string(host) + ":" + std::string(port);
  if (rest.empty())
    out.target = "/";
  else if (rest.front() == '?')
    out.target = "/" + std::string(rest);
  else
    out.target = std::string(rest);
  return out;
}

std::string WsMessage::debug_form() const {
  const auto bytes = [this] {
    std::string list = "[";
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i) list += ", ";
      list += std::to_string(static_cast<unsigned char>(data[i]));
    }
    return list + "]";
  };
  switch (kind) {
    case Kind::text:
      return fmt::format("Text({:?})", data);
    case Kind::binary:
      return "Binary(" + bytes() + ")";
    case Kind::ping:
      return "Ping(" + bytes() + ")";
    case Kind::pong:
      return "Pong(" + bytes() + ")";
    case Kind::close:
      return close_code ? fmt::format("Close({}, {:?})", *close_code, data) : std::string("Close()");
    case Kind::end:
      return "End()";
    case Kind::error:
      return "Error(" + data + ")";
    case Kind::timeout:
      return "Timeout()";
    case Kind::detached:
      return "Detached()";
  }
  return {};
}

}  // namespace velmora::wsclient
