#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/asio.h"
#include "wsclient/runtime.h"

namespace velmora::wsclient {

// A WebSocket URL taken apart for connecting.
struct WsUrl {
  bool secure = false;
  std::string host;         // without brackets for an IPv6 literal
  std::string port;         // as written, or the scheme's default
  std::string host_header;  // the host as written, with ":port" when the URL names one
  std::string target;       // path and query, "/" when empty
};
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

inline constexpr std::size_t kTextMessagePadding = 64;

struct WsMessage {
  enum class Kind {
    text,
    binary,
    ping,
    pong,
    close,
    end,       // the stream ended without a closing handshake
    error,     // `data` holds the client's error text
    timeout,   // the deadline of read() passed
    detached,  // the reader was detached while waiting
  };
  Kind kind;
  // The text, the payload, the close reason or the error text. A received message keeps
  // kTextMessagePadding bytes of spare capacity after it, which the frame parser reads ahead into.
  std::string data;
  std::optional<std::uint16_t> close_code;

  // Kind and content, as "Binary([1, 2, 3])", "Ping([])" or "Close(1000, \"bye\")".
  std::string debug_form() const;
};

// One client WebSocket connection over TLS. open() and read() run on the connection's own strand,
// where its opener and reader live; write_text() may be awaited from any executor, and its caller
// resumes on the strand's thread.
class Connection {
 public:
  virtual ~Connection() = default;

  // Resolves, connects by TCP, runs TLS and the opening handshake; the error is the client's text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> open(const WsUrl& url) = 0;

  // The next message. With a deadline (the wait for a first reply) control frames count as
  // messages too, and the wait ends with `timeout` when the deadline passes first. Otherwise
  // Ping is answered with Pong by the client itself and Pong is skipped.
  virtual boost::asio::awaitable<WsMessage> read(std::optional<std::chrono::milliseconds> deadline) = 0;

  // Waits for its turn among the writers (first come, first served), then sends one text message
  // and flushes it. When `cancelled` is set by the time its turn comes nothing is sent and the
  // error is "cancelled". `text` must outlive the wait.
  virtual boost::asio::awaitable<std::expected<void, std::string>> write_text(
      std::string_view text, const std::atomic<bool>* cancelled = nullptr) = 0;

  // Queues one text message behind the writers already waiting and returns at once; when its send
  // fails, `on_failure` runs on the strand with the error text.
  virtual void post_text(std::string text, std::move_only_function<void(std::string)> on_failure) = 0;

  // A waiting read() returns `detached` now; the socket read it started stays until close().
  virtual void detach_reader() = 0;
  // Closes the TCP connection without a closing handshake; pending operations fail. Any thread.
  virtual void close() = 0;
};

// The certificates that connections trust: the system's roots, with SSL_CERT_FILE and SSL_CERT_DIR
// honoured as they are set when the store is made. Shared by the connections of one link.
class TrustStore;
std::shared_ptr<TrustStore> system_trust_store();

std::shared_ptr<Connection> make_connection(asio::any_io_executor strand, std::shared_ptr<TrustStore> trust,
                                            DeadPeerLimits dead_peer);

}  // namespace velmora::wsclient
