#pragma once

#include <openssl/ssl.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/asio.h"
#include "wsclient/incoming_frames.h"

namespace velmora::wsclient {

// TLS over a TCP socket, as the layer under the WebSocket client. The records go through memory
// instead of the socket a record at a time: what the layer above writes is encrypted into one
// buffer and leaves in one socket write, and a socket read takes as many records as have arrived,
// which one read of the layer above then decrypts. Batches: while one is held (hold()), what is
// written gathers and is taken at once, and release() sends it all in one write; otherwise each
// write leaves as soon as the write before it has. What is read is followed frame by frame on its
// way up (incoming()). One thread at a time, the connection's.
class TlsStream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using error_code = boost::system::error_code;

  TlsStream(asio::any_io_executor executor, SSL_CTX* context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  next_layer_type& next_layer();
  executor_type get_executor() noexcept { return next_layer().get_executor(); }
  SSL* native_handle();
  IncomingFrames& incoming();

  // The client's side of the handshake; the error is the TLS library's (see TrustStore for the
  // peer's verification).
  template <class Token>
  auto async_handshake(Token&& token) {
    return initiate<void(error_code)>(token, [this](Finished done) { handshake(std::move(done)); });
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return initiate<void(error_code, std::size_t)>(
        token, [this, into = pieces<asio::mutable_buffer>(buffers)](Done done) mutable {
          read_some(std::move(into), std::move(done));
        });
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return initiate<void(error_code, std::size_t)>(
        token, [this, from = pieces<asio::const_buffer>(buffers)](Done done) mutable {
          write_some(std::move(from), std::move(done));
        });
  }

  // Sends close_notify and waits for the peer's; ends with eof when it came, as a TLS stream does.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return initiate<void(error_code)>(token, [this](Finished done) { shutdown(std::move(done)); });
  }

  void hold();
  // Ends the batch: what gathered goes out in one write, after any write still under way; `done`
  // then runs with its outcome. (The stream's state lives until then by itself.)
  void release(std::move_only_function<void(error_code)> done);

  struct Core;

 private:
  // Completions run where their handler's executor says, never inside the call that started them.
  using Done = std::move_only_function<void(error_code, std::size_t)>;
  using Finished = std::move_only_function<void(error_code)>;

  template <class Buffer, class Buffers>
  static std::vector<
      std::span<std::conditional_t<std::is_same_v<Buffer, asio::mutable_buffer>, char, const char>>>
  pieces(const Buffers& buffers) {
    using Char = std::conditional_t<std::is_same_v<Buffer, asio::mutable_buffer>, char, const char>;
    std::vector<std::span<Char>> out;
    for (auto b = asio::buffer_sequence_begin(buffers); b != asio::buffer_sequence_end(buffers); ++b) {
      const Buffer piece(*b);
      if (piece.size() > 0) out.emplace_back(static_cast<Char*>(piece.data()), piece.size());
    }
    return out;
  }

  // Starts an operation with its completion bound to the handler's executor: `start(done)`.
  template <class Signature, class Token, class Start>
  auto initiate(Token& token, Start start) {
    auto begin = [this](auto handler, Start start) {
      auto ex = asio::get_associated_executor(handler, get_executor());
      start([ex, handler = std::move(handler)](auto... results) mutable {
        asio::dispatch(ex, [handler = std::move(handler), results...]() mutable { handler(results...); });
      });
    };
    return asio::async_initiate<Token, Signature>(begin, token, std::move(start));
  }

  void handshake(Finished done);
  void read_some(std::vector<std::span<char>> into, Done done);
  void write_some(std::vector<std::span<const char>> from, Done done);
  void shutdown(Finished done);

  std::shared_ptr<Core> core_;
};

// Whether a socket write of some stream is under way: it then waits for the peer to take what it
// sent, as long as the network takes.
bool writes_under_way();

void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace velmora::wsclient
