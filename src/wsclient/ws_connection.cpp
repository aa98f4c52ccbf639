// The only translation unit of the link that sees Beast and OpenSSL.

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/asio.h"
#include "wsclient/connection.h"

namespace velmora::wsclient {

class TrustStore {
 public:
  TrustStore() : context(boost::asio::ssl::context::tls_client) {
    context.set_default_verify_paths();
    context.set_verify_mode(boost::asio::ssl::verify_peer);
  }
  boost::asio::ssl::context context;
};

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// OpenSSL's own exit handler frees its tables while a connection thread may still be using them
// (or, just stopped, making its first context); the process leaves them to the system instead.
const bool kOpensslReady = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Messages up to this size share a write with the messages queued behind them, up to kBatchBytes.
constexpr std::size_t kBatchMessageBytes = 16 * 1024;
constexpr std::size_t kBatchBytes = 256 * 1024;
// The WebSocket layer masks a message in pieces of this size before it hands them on.
constexpr std::size_t kMaskPieceBytes = 64 * 1024;
// Messages from this size on are framed and masked here (write_own_frame).
constexpr std::size_t kOwnFrameBytes = 64 * 1024;
// A read buffer that grew beyond this for a large message is given back after it.
constexpr std::size_t kKeptReadBufferBytes = 64 * 1024;

// Sits between the WebSocket layer and TLS. While a batch is held, what the WebSocket layer writes
// (whole frames, its own control frames included) gathers in memory and is taken at once; the
// release sends it all in one TLS write. Otherwise writes pass straight through.
template <class Next>
class BatchingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BatchingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto start = [this](auto handler, const Buffers& buffers) {
      if (!held_ && !sending_) {
        // Passed on; a frame framed by the caller waits until the write is done (send_frame).
        ++passing_;
        auto ex = asio::get_associated_executor(handler, next_.get_executor());
        next_.async_write_some(buffers, asio::bind_executor(ex, [this, handler = std::move(handler)](
                                                                    error_code ec, std::size_t n) mutable {
                                 --passing_;
                                 start_frame_if_due();
                                 handler(ec, n);
                               }));
        return;
      }
      error_code ec = failure_;
      std::size_t n = 0;
      if (!ec) {
        for (auto b = asio::buffer_sequence_begin(buffers); b != asio::buffer_sequence_end(buffers); ++b) {
          const asio::const_buffer piece(*b);
          pending_.append(static_cast<const char*>(piece.data()), piece.size());
          n += piece.size();
        }
      }
      auto ex = asio::get_associated_executor(handler, next_.get_executor());
      asio::post(ex, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
    };
    return asio::async_initiate<Token, void(error_code, std::size_t)>(start, token, buffers);
  }

  void hold() { held_ = true; }

  // Ends the batch: what gathered goes out in one write, after any write of this layer still under
  // way; `done` then runs with its outcome. `owner` keeps this layer alive until then.
  void release(std::shared_ptr<void> owner, std::move_only_function<void(error_code)> done) {
    held_ = false;
    waiting_.push_back(std::move(done));
    if (!sending_) send(std::move(owner));
  }

  // Writes one whole frame that the caller framed itself (header, then payload) once no other
  // write is under way (the WebSocket layer writes its control frames, a Pong, by itself), and
  // gathers what the WebSocket layer writes meanwhile to send after it; `done` then runs with the
  // outcome. `owner` keeps this layer and both buffers alive until then. One frame at a time.
  void send_frame(std::shared_ptr<void> owner, asio::const_buffer header, asio::const_buffer payload,
                  std::move_only_function<void(error_code)> done) {
    frame_ = Frame{std::move(owner), header, payload, std::move(done)};
    start_frame_if_due();
  }

 private:
  struct Frame {
    std::shared_ptr<void> owner;
    asio::const_buffer header, payload;
    std::move_only_function<void(error_code)> done;
  };

  void start_frame_if_due() {
    if (!frame_ || sending_ || held_ || passing_ > 0) return;
    Frame frame = std::move(*frame_);
    frame_.reset();
    if (failure_) {
      asio::post(next_.get_executor(), [done = std::move(frame.done), ec = failure_]() mutable { done(ec); });
      return;
    }
    sending_ = true;
    const std::array<asio::const_buffer, 2> buffers{frame.header, frame.payload};
    asio::async_write(next_, buffers,
                      [this, owner = std::move(frame.owner), done = std::move(frame.done)](
                          error_code ec, std::size_t) mutable {
                        sending_ = false;
                        if (ec && !failure_) failure_ = ec;
                        send_what_waits(owner);
                        done(ec);
                      });
  }

  // After a send: what the WebSocket layer wrote meanwhile (a Pong) follows at once, before the
  // writers resume and write more.
  void send_what_waits(const std::shared_ptr<void>& owner) {
    if (!held_ && (!pending_.empty() || !waiting_.empty()))
      send(owner);
    else
      start_frame_if_due();
  }

  void send(std::shared_ptr<void> owner) {
    if (pending_.empty()) {
      for (auto& done : std::exchange(waiting_, {}))
        asio::post(next_.get_executor(), [done = std::move(done)]() mutable { done({}); });
      start_frame_if_due();
      return;
    }
    sending_ = true;
    outgoing_ = std::exchange(pending_, {});
    auto dones = std::exchange(waiting_, {});
    asio::async_write(next_, asio::buffer(outgoing_),
                      [this, owner, dones = std::move(dones)](error_code ec, std::size_t) mutable {
                        sending_ = false;
                        outgoing_ = {};
                        if (ec && !failure_) failure_ = ec;
                        send_what_waits(owner);
                        for (auto& done : dones) done(ec);
                      });
  }

  Next next_;
  std::string pending_;                                             // gathered since the last send
  std::string outgoing_;                                            // the send under way
  std::vector<std::move_only_function<void(error_code)>> waiting_;  // for what is in pending_
  std::optional<Frame> frame_;                                      // framed by the caller, not yet sent
  std::size_t passing_ = 0;  // writes passed straight on and not yet done
  bool held_ = false;
  bool sending_ = false;
  error_code failure_;  // a failed send fails what would have followed it
};

template <class Next>
void teardown(boost::beast::role_type role, BatchingStream<Next>& stream, error_code& ec) {
  using boost::beast::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchingStream<Next>& stream, Handler&& handler) {
  using boost::beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

class BeastConnection final : public Connection, public std::enable_shared_from_this<BeastConnection> {
 public:
  BeastConnection(asio::any_io_executor strand, std::shared_ptr<TrustStore> trust, DeadPeerLimits dead_peer)
      : strand_(strand),
        trust_(std::move(trust)),
        dead_peer_(dead_peer),
        resolver_(strand),
        ws_(strand, trust_->context),
        timer_(strand) {}

  ~BeastConnection() override {
    error_code ignored;
    boost::beast::get_lowest_layer(ws_).close(ignored);
  }

  asio::awaitable<std::expected<void, std::string>> open(const WsUrl& url) override {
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
    watch_for_dead_peer();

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
    co_await tls().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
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

  asio::awaitable<WsMessage> read(std::optional<std::chrono::milliseconds> deadline) override {
    // A named initiation, not a temporary of the co_await expression (util/asio.h).
    auto start = [this](auto handler, std::optional<std::chrono::milliseconds> deadline) {
      reader_ = [h = std::move(handler)](WsMessage m) mutable { h(std::move(m)); };
      strict_ = deadline.has_value();
      if (deadline) start_deadline(*deadline);
      if (closed_)
        deliver(
            {WsMessage::Kind::error, asio::error::make_error_code(asio::error::operation_aborted).message()},
            Resume::later);
      else if (!read_pending_)
        start_read();
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WsMessage)>(
        start, asio::use_awaitable, deadline);
  }

  asio::awaitable<std::expected<void, std::string>> write_text(std::string_view text,
                                                               const std::atomic<bool>* cancelled) override {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto start = [self = shared_from_this()](auto handler, std::string_view text,
                                             const std::atomic<bool>* cancelled) {
      asio::dispatch(self->strand_, [self, text, cancelled, h = std::move(handler)]() mutable {
        self->writes_.push_back({{}, text, cancelled, [h = std::move(h)](error_code ec) mutable { h(ec); }});
        self->write_next();
      });
    };
    co_await asio::async_initiate<decltype(token), void(error_code)>(start, token, text, cancelled);
    if (ec == asio::error::operation_aborted && cancelled && cancelled->load())
      co_return std::unexpected("cancelled");
    if (ec) co_return std::unexpected(write_error(ec));
    co_return std::expected<void, std::string>{};
  }

  void post_text(std::string text, std::move_only_function<void(std::string)> on_failure) override {
    asio::dispatch(strand_, [self = shared_from_this(), text = std::move(text),
                             on_failure = std::move(on_failure)]() mutable {
      self->writes_.push_back(
          {std::move(text), {}, nullptr, [self, on_failure = std::move(on_failure)](error_code ec) mutable {
             if (ec) on_failure(self->write_error(ec));
           }});
      self->write_next();
    });
  }

  void detach_reader() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->reader_) self->deliver({WsMessage::Kind::detached, {}}, Resume::now);
    });
  }

  void close() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->closed_ = true;
      self->ended_ = true;
      error_code ignored;
      self->resolver_.cancel();
      self->timer_.cancel();
      boost::beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

 private:
  // Whether a waiting reader or writer may be resumed inside the current handler (it runs on the
  // strand as a handler of its own) or must be resumed by a fresh one (inside an initiation, or
  // inside the client's own operation).
  enum class Resume { now, later };

  void deliver(WsMessage message, Resume resume) {
    strict_ = false;
    ++deadline_id_;
    timer_.cancel();
    auto reader = std::exchange(reader_, nullptr);
    if (resume == Resume::now)
      reader(std::move(message));
    else
      asio::post(strand_,
                 [reader = std::move(reader), m = std::move(message)]() mutable { reader(std::move(m)); });
  }

  // Writers take turns in arrival order; each one's message is written and flushed before the
  // next one's starts. Its writer then resumes on the strand's thread, where it only passes on.
  std::string write_error(error_code ec) const {
    // The client refuses writes on a stream that has ended with "Operation canceled"; say why.
    if (ec == asio::error::operation_aborted && ended_) return "connection closed";
    return ec.message();
  }

  struct PendingWrite {
    std::string owned;      // a message handed over whole
    std::string_view text;  // or one its writer keeps until it resumes
    const std::atomic<bool>* cancelled;
    std::move_only_function<void(error_code)> done;

    std::string_view view() const { return owned.empty() ? text : std::string_view(owned); }
  };

  ssl::stream<tcp::socket>& tls() { return ws_.next_layer().next_layer(); }

  // Takes the next write from the queue: one message, or several small ones that leave together in
  // one TLS write. A writer whose message is cancelled by the time its turn comes is answered
  // "cancelled" without sending.
  void write_next() {
    if (writing_) return;
    std::size_t bytes = 0;
    while (!writes_.empty()) {
      PendingWrite& next = writes_.front();
      if (next.cancelled && next.cancelled->load()) {
        auto done = std::move(next.done);
        writes_.pop_front();
        asio::post(strand_, [done = std::move(done)]() mutable { done(asio::error::operation_aborted); });
        continue;
      }
      const std::size_t size = next.view().size();
      if (!batch_.empty() && (size > kBatchMessageBytes || bytes + size > kBatchBytes)) break;
      bytes += size;
      batch_.push_back(std::move(next));
      writes_.pop_front();
      if (size > kBatchMessageBytes) break;
    }
    if (batch_.empty()) return;
    writing_ = true;
    if (batch_.size() == 1 && batch_.front().owned.size() >= kOwnFrameBytes &&
        write_own_frame(batch_.front().owned))
      return;
    if (batch_.size() == 1) {
      const std::string_view text = batch_.front().view();
      ws_.async_write(asio::buffer(text.data(), text.size()),
                      [self = shared_from_this()](error_code ec, std::size_t) { self->finish_batch({ec}); });
      return;
    }
    ws_.next_layer().hold();
    refused_.clear();
    write_into_batch(0);
  }

  // Frames a large message here, masked in place, and writes it straight to the TLS layer: the
  // WebSocket layer would copy it piece by piece into a buffer of its own and mask it four bytes at
  // a time. False once the WebSocket layer has begun a close (no message may follow the close frame)
  // or when no mask can be drawn; the WebSocket layer writes it then, or reports why it cannot.
  bool write_own_frame(std::string& payload) {
    if (!ws_.is_open()) return false;
    unsigned char key[4];
    if (RAND_bytes(key, sizeof key) != 1) return false;
    const std::size_t n = payload.size();
    std::size_t h = 0;
    own_header_[h++] = 0x81;  // the last frame of a text message
    if (n < 126) {
      own_header_[h++] = static_cast<unsigned char>(0x80 | n);
    } else if (n < 65536) {
      own_header_[h++] = 0x80 | 126;
      own_header_[h++] = static_cast<unsigned char>(n >> 8);
      own_header_[h++] = static_cast<unsigned char>(n);
    } else {
      own_header_[h++] = 0x80 | 127;
      for (int shift = 56; shift >= 0; shift -= 8) own_header_[h++] = static_cast<unsigned char>(n >> shift);
    }
    std::memcpy(own_header_.data() + h, key, sizeof key);
    h += sizeof key;
    mask(payload, key);
    ws_.next_layer().send_frame(shared_from_this(), asio::buffer(own_header_.data(), h),
                                asio::buffer(payload.data(), payload.size()),
                                [self = shared_from_this()](error_code ec) { self->finish_batch({ec}); });
    return true;
  }

  // Byte i of the payload XORed with key[i % 4], eight bytes at a time.
  static void mask(std::string& payload, const unsigned char (&key)[4]) {
    std::uint32_t k4;
    std::memcpy(&k4, key, 4);
    const std::uint64_t k8 = (static_cast<std::uint64_t>(k4) << 32) | k4;
    char* p = payload.data();
    const std::size_t n = payload.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      word ^= k8;
      std::memcpy(p + i, &word, 8);
    }
    for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
  }

  // The WebSocket layer frames message `i` of the batch into the held write, then the next one.
  void write_into_batch(std::size_t i) {
    if (i == batch_.size()) {
      ws_.next_layer().release(shared_from_this(), [self = shared_from_this()](error_code ec) {
        // Each message's outcome, as it would be had it been sent alone: the first one framed
        // into a failed write gets the failure, the ones behind it find the stream broken.
        std::vector<error_code> outcomes = std::move(self->refused_);
        bool failure_told = false;
        for (auto& outcome : outcomes) {
          if (outcome || !ec) continue;
          outcome = failure_told ? error_code(asio::error::operation_aborted) : ec;
          failure_told = true;
        }
        self->finish_batch(std::move(outcomes));
      });
      return;
    }
    const std::string_view text = batch_[i].view();
    ws_.async_write(asio::buffer(text.data(), text.size()),
                    [self = shared_from_this(), i](error_code ec, std::size_t) {
                      self->refused_.push_back(ec);
                      self->write_into_batch(i + 1);
                    });
  }

  void finish_batch(std::vector<error_code> outcomes) {
    auto batch = std::exchange(batch_, {});
    writing_ = false;
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(outcomes[i]);
    write_next();
  }

  // Lets the kernel end the connection when the peer stops answering at the TCP level (a failure
  // to set an option only leaves that watch out).
  void watch_for_dead_peer() {
    const int fd = boost::beast::get_lowest_layer(ws_).native_handle();
    const auto set = [fd](int level, int name, int value) {
      ::setsockopt(fd, level, name, &value, sizeof value);
    };
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
    set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(dead_peer_.idle.count()));
    set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(dead_peer_.interval.count()));
    set(IPPROTO_TCP, TCP_KEEPCNT, dead_peer_.probes);
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(dead_peer_.unacknowledged.count()));
  }

  void start_read() {
    read_pending_ = true;
    buffer_.clear();
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    read_pending_ = false;
    if (ec) ended_ = true;
    WsMessage message{WsMessage::Kind::text, {}};
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      message.kind = WsMessage::Kind::close;
      if (reason.code != websocket::close_code::none)
        message.close_code = static_cast<std::uint16_t>(reason.code);
      message.data = std::string(reason.reason.data(), reason.reason.size());
    } else if (ec == asio::error::eof) {
      message.kind = WsMessage::Kind::end;
    } else if (ec) {
      message = {WsMessage::Kind::error, ec.message()};
    } else {
      message.kind = ws_.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
      const auto data = buffer_.data();
      message.data.reserve(data.size() + kTextMessagePadding);
      message.data.assign(static_cast<const char*>(data.data()), data.size());
    }
    buffer_.clear();
    if (buffer_.capacity() > kKeptReadBufferBytes) buffer_.shrink_to_fit();
    // Nobody waits when the reader was detached or a control frame or the deadline answered it.
    if (reader_) deliver(std::move(message), Resume::now);
  }

  // While the first reply is awaited a Ping or Pong ends the wait; afterwards the client answers
  // Ping by itself and Pong is nobody's business.
  void on_control(websocket::frame_type kind, boost::beast::string_view payload) {
    if (!strict_ || !reader_ || kind == websocket::frame_type::close) return;
    deliver({kind == websocket::frame_type::ping ? WsMessage::Kind::ping : WsMessage::Kind::pong,
             std::string(payload.data(), payload.size())},
            Resume::later);
  }

  void start_deadline(std::chrono::milliseconds deadline) {
    const std::uint64_t id = ++deadline_id_;
    timer_.expires_after(deadline);
    timer_.async_wait([weak = weak_from_this(), id](error_code ec) {
      auto self = weak.lock();
      if (!self || ec || id != self->deadline_id_ || !self->reader_) return;
      self->deliver({WsMessage::Kind::timeout, {}}, Resume::now);
    });
  }

  asio::any_io_executor strand_;
  std::shared_ptr<TrustStore> trust_;  // outlives the stream that uses it
  DeadPeerLimits dead_peer_;
  tcp::resolver resolver_;
  websocket::stream<BatchingStream<ssl::stream<tcp::socket>>> ws_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::move_only_function<void(WsMessage)> reader_;
  std::deque<PendingWrite> writes_;
  std::vector<PendingWrite> batch_;             // the messages of the write under way
  std::vector<error_code> refused_;             // per message of the batch: what the WebSocket layer said
  std::array<unsigned char, 14> own_header_{};  // the header of a frame framed here, while it is written
  bool writing_ = false;
  bool read_pending_ = false;
  bool strict_ = false;
  bool closed_ = false;
  std::atomic<bool> ended_{false};  // read by writers on other executors
  std::uint64_t deadline_id_ = 0;
};

}  // namespace

std::shared_ptr<TrustStore> system_trust_store() {
  if (!kOpensslReady) OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return std::make_shared<TrustStore>();
}

std::shared_ptr<Connection> make_connection(asio::any_io_executor strand, std::shared_ptr<TrustStore> trust,
                                            DeadPeerLimits dead_peer) {
  return std::make_shared<BeastConnection>(std::move(strand), std::move(trust), dead_peer);
}

}  // namespace velmora::wsclient
