#pragma once

// The link's one Connection: the WebSocket client over TLS over TCP. Its jobs have files of their
// own: opening and closing (tls_connection.cpp), reading with a deadline (message_reader.cpp) and
// the queue of writers (write_queue.cpp); below it the TLS layer that batches writes and follows
// the frames read (tls_stream.h, incoming_frames.h), the TCP keep-alive (keep_alive.h) and the
// trust store.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wsclient/connection.h"
#include "wsclient/tls_stream.h"
#include "wsclient/trust_store.h"

namespace velmora::wsclient {

class TlsConnection final : public Connection, public std::enable_shared_from_this<TlsConnection> {
 public:
  TlsConnection(asio::any_io_executor strand, std::shared_ptr<TrustStore> trust, DeadPeerLimits dead_peer);
  ~TlsConnection() override;

  asio::awaitable<std::expected<void, std::string>> open(const WsUrl& url) override;
  asio::awaitable<WsMessage> read(std::optional<std::chrono::milliseconds> deadline) override;
  asio::awaitable<std::expected<void, std::string>> write_text(std::string_view text,
                                                               const std::atomic<bool>* cancelled) override;
  void post_text(std::string text, std::move_only_function<void(std::string)> on_failure) override;
  void detach_reader() override;
  void close() override;

 private:
  using error_code = boost::system::error_code;
  using tcp = asio::ip::tcp;

  // Whether a waiting reader or writer may be resumed inside the current handler (it runs on the
  // strand as a handler of its own) or must be resumed by a fresh one (inside an initiation, or
  // inside the client's own operation).
  enum class Resume { now, later };

  struct PendingWrite {
    std::string owned;      // a message handed over whole
    std::string_view text;  // or one its writer keeps until it resumes
    const std::atomic<bool>* cancelled;
    std::move_only_function<void(error_code)> done;

    std::string_view view() const { return owned.empty() ? text : std::string_view(owned); }
  };

  // Messages from this size on leave memory free behind them that goes back to the system once the
  // link has rested (give_back_memory_when_idle).
  static constexpr std::size_t kLargeMessageBytes = 1024 * 1024;

  TlsStream& tls() { return ws_.next_layer(); }

  // The WebSocket layer reads a message into this buffer, sized as the layer asks (a frame's whole
  // remaining payload once its header is in) with the frame parser's read-ahead room after it, and
  // without filling the space before the bytes arrive. A large message leaves in the buffer itself,
  // so that its bytes are not copied once more.
  class MessageBuffer {
   public:
    using const_buffers_type = asio::const_buffer;
    using mutable_buffers_type = asio::mutable_buffer;

    // The message read, with the frame parser's padding free after its bytes; the buffer is empty
    // then.
    std::string take();
    std::size_t size() const { return bytes_.size() - prepared_; }
    std::size_t max_size() const { return bytes_.max_size() - kTextMessagePadding; }
    std::size_t capacity() const;
    const_buffers_type data() const { return {bytes_.data(), size()}; }
    mutable_buffers_type prepare(std::size_t n);
    void commit(std::size_t n);
    void consume(std::size_t n);

   private:
    // From this size on the buffer itself becomes the message; below it the bytes are copied out.
    static constexpr std::size_t kHandedOverBytes = 16 * 1024;

    std::string bytes_;  // the bytes read, then those prepared for the read under way
    std::size_t prepared_ = 0;
  };

  // message_reader.cpp
  void deliver(WsMessage message, Resume resume);
  void start_read();
  void on_read(error_code ec);
  void fail_not_utf8();
  void on_control(boost::beast::websocket::frame_type kind, boost::beast::string_view payload);
  void start_deadline(std::chrono::milliseconds deadline);

  // write_queue.cpp
  std::string write_error(error_code ec) const;
  void write_next();
  void write_into_batch(std::size_t i);
  void finish_batch(std::vector<error_code> outcomes);

  asio::any_io_executor strand_;
  std::shared_ptr<TrustStore> trust_;  // outlives the stream that uses it
  DeadPeerLimits dead_peer_;
  tcp::resolver resolver_;
  boost::beast::websocket::stream<TlsStream> ws_;
  asio::steady_timer timer_;
  MessageBuffer buffer_;
  std::move_only_function<void(WsMessage)> reader_;
  std::deque<PendingWrite> writes_;
  std::vector<PendingWrite> batch_;  // the messages of the write under way
  std::vector<error_code> refused_;  // per message of the batch: what the WebSocket layer said
  bool writing_ = false;
  bool read_pending_ = false;
  bool strict_ = false;
  bool closed_ = false;
  std::atomic<bool> ended_{false};  // read by writers on other executors
  std::uint64_t deadline_id_ = 0;
};

}  // namespace velmora::wsclient
