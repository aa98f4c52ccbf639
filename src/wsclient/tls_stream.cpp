#include "wsclient/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

namespace velmora::wsclient {

namespace {

using error_code = boost::system::error_code;

// A socket read takes up to this much: about eight records of the largest size.
constexpr std::size_t kInputBytes = 128 * 1024;
// Plaintext below a record's size is gathered before it is encrypted, so that a frame's header and
// the start of its payload share one record.
constexpr std::size_t kRecordBytes = 16 * 1024;
// Buffers that grew past this for one large write are given back after it.
constexpr std::size_t kKeptOutputBytes = 1024 * 1024;

std::atomic<int> g_writes{0};

error_code tls_error(unsigned long code) { return {static_cast<int>(code), asio::error::get_ssl_category()}; }

}  // namespace

// The stream's state, shared with the socket operations under way, so that a stream destroyed while
// one is pending leaves it a live state to complete into.
struct TlsStream::Core : std::enable_shared_from_this<TlsStream::Core> {
  Core(asio::any_io_executor executor, SSL_CTX* context) : socket(executor), ssl(SSL_new(context)) {
    if (!ssl || !bio_method()) std::abort();  // out of memory at the start of a connection
    BIO* bio = BIO_new(bio_method());
    if (!bio) std::abort();
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // one BIO both ways, one reference: the SSL object frees it
    SSL_set_connect_state(ssl);
    input.resize(kInputBytes);
  }
  ~Core() { SSL_free(ssl); }

  // The BIO between the TLS library and the socket: writes append to `pending`, reads take from
  // `input`.
  static BIO_METHOD* bio_method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora-link");
      if (!m) return m;
      BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) {
        BIO_clear_retry_flags(bio);
        static_cast<Core*>(BIO_get_data(bio))->pending.append(data, static_cast<std::size_t>(size));
        return size;
      });
      BIO_meth_set_read(m, [](BIO* bio, char* out, int size) {
        BIO_clear_retry_flags(bio);
        Core& core = *static_cast<Core*>(BIO_get_data(bio));
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(size), core.in_end - core.in_begin);
        if (n == 0) {
          BIO_set_retry_read(bio);
          return -1;
        }
        std::memcpy(out, core.input.data() + core.in_begin, n);
        core.in_begin += n;
        return static_cast<int>(n);
      });
      BIO_meth_set_ctrl(
          m, [](BIO*, int command, long, void*) -> long { return command == BIO_CTRL_FLUSH ? 1 : 0; });
      return m;
    }();
    return method;
  }

  // --- sending ---------------------------------------------------------------------------------

  struct Waiter {
    Finished done;
  };

  // Sends what is pending (after the send under way), then runs `done` with the outcome; with
  // nothing to send `done` runs once the send under way has ended.
  void flush(Finished done) {
    if (done) waiting.push_back({std::move(done)});
    if (!sending) send();
  }

  void send() {
    if (pending.empty()) {
      auto dones = std::exchange(waiting, {});
      for (auto& w : dones) w.done(failure);
      return;
    }
    if (failure) {
      pending.clear();
      auto dones = std::exchange(waiting, {});
      for (auto& w : dones) w.done(failure);
      return;
    }
    sending = true;
    std::swap(outgoing, pending);
    pending.clear();
    auto dones = std::exchange(waiting, {});
    g_writes.fetch_add(1, std::memory_order_relaxed);
    asio::async_write(
        socket, asio::buffer(outgoing),
        [self = shared_from_this(), dones = std::move(dones)](error_code ec, std::size_t) mutable {
          g_writes.fetch_sub(1, std::memory_order_relaxed);
          self->sending = false;
          if (self->outgoing.capacity() > kKeptOutputBytes)
            self->outgoing = {};
          else
            self->outgoing.clear();
          if (ec && !self->failure) self->failure = ec;
          // What was written meanwhile (a Pong) follows at once, before the writers resume.
          if (!self->held && (!self->pending.empty() || !self->waiting.empty())) self->send();
          for (auto& w : dones) w.done(ec ? ec : self->failure);
        });
  }

  // --- encrypting ------------------------------------------------------------------------------

  // Encrypts `from` into `pending`: whole records where the pieces are large, small pieces gathered
  // into one record first.
  error_code encrypt(const std::vector<std::span<const char>>& from) {
    for (std::span<const char> piece : from) {
      if (!gather.empty() || piece.size() < kRecordBytes) {
        const std::size_t take = std::min(piece.size(), kRecordBytes - gather.size());
        gather.append(piece.data(), take);
        piece = piece.subspan(take);
        if (gather.size() < kRecordBytes) continue;
        if (auto ec = seal(gather)) return ec;
        gather.clear();
      }
      const std::size_t whole = piece.size() - piece.size() % kRecordBytes;
      if (whole > 0)
        if (auto ec = seal({piece.data(), whole})) return ec;
      gather.append(piece.data() + whole, piece.size() - whole);
    }
    if (!gather.empty()) {
      if (auto ec = seal(gather)) return ec;
      gather.clear();
    }
    return {};
  }

  error_code seal(std::string_view plain) {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl, plain.data(), plain.size(), &written) != 1 || written != plain.size())
      return library_failure(0);
    return {};
  }

  // The error of a failed call of the TLS library (`result` its answer), as the TLS stream reports it.
  error_code library_failure(int result) {
    const int kind = SSL_get_error(ssl, result);
    const unsigned long code = ERR_get_error();
    if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (code != 0) return tls_error(code);
    if (kind == SSL_ERROR_SYSCALL) return asio::ssl::error::unspecified_system_error;
    return asio::ssl::error::unexpected_result;
  }

  // --- receiving -------------------------------------------------------------------------------

  // Reads from the socket into `input` (what is left of it moved to its start), then `then(ec)`.
  void receive(std::move_only_function<void(error_code)> then) {
    if (in_begin > 0) {
      std::memmove(input.data(), input.data() + in_begin, in_end - in_begin);
      in_end -= in_begin;
      in_begin = 0;
    }
    socket.async_read_some(
        asio::buffer(input.data() + in_end, input.size() - in_end),
        [self = shared_from_this(), then = std::move(then)](error_code ec, std::size_t n) mutable {
          self->in_end += n;
          if (ec == asio::error::eof && (SSL_get_shutdown(self->ssl) & SSL_RECEIVED_SHUTDOWN) == 0)
            ec = asio::ssl::error::stream_truncated;
          then(n > 0 ? error_code() : ec);
        });
  }

  // Decrypts into `into` what has arrived, as much as fits; the bytes taken, and an error only when
  // none were.
  std::size_t decrypt(const std::vector<std::span<char>>& into, error_code& ec) {
    if (read_failure) {
      ec = read_failure;
      return 0;
    }
    std::size_t got = 0;
    for (std::span<char> piece : into) {
      std::size_t at = 0;
      while (at < piece.size()) {
        ERR_clear_error();
        std::size_t n = 0;
        const int r = SSL_read_ex(ssl, piece.data() + at, piece.size() - at, &n);
        if (r == 1) {
          at += n;
          continue;
        }
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) ec = library_failure(r);
        break;
      }
      incoming.scan(piece.first(at));
      got += at;
      if (at < piece.size()) break;
    }
    // An error after some bytes is the next read's answer.
    if (got > 0 && ec) read_failure = std::exchange(ec, {});
    return got;
  }

  void read_some(std::vector<std::span<char>> into, Done done, bool started_here) {
    error_code ec;
    const std::size_t got = decrypt(into, ec);
    // Reading may have answered something of the peer's (an alert, a key update).
    if (!pending.empty() && !held) flush({});
    if (got > 0 || ec || into.empty()) {
      auto complete = [done = std::move(done), ec, got]() mutable { done(ec, got); };
      if (started_here)
        asio::post(socket.get_executor(), std::move(complete));
      else
        complete();
      return;
    }
    receive(
        [self = shared_from_this(), into = std::move(into), done = std::move(done)](error_code ec) mutable {
          if (ec) return done(ec, 0);
          self->read_some(std::move(into), std::move(done), false);
        });
  }

  void handshake(Finished done) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    const int kind = SSL_get_error(ssl, r);
    error_code ec = r == 1 || kind == SSL_ERROR_WANT_READ ? error_code() : library_failure(r);
    // What the step wrote (its next flight, or an alert) goes out first.
    flush([self = shared_from_this(), r, kind, ec, done = std::move(done)](error_code sent) mutable {
      if (ec || r == 1) return done(ec ? ec : sent);
      if (sent) return done(sent);
      if (kind != SSL_ERROR_WANT_READ) return done(asio::ssl::error::unexpected_result);
      if (self->in_begin < self->in_end) return self->handshake(std::move(done));
      self->receive([self, done = std::move(done)](error_code ec) mutable {
        if (ec) return done(ec);
        self->handshake(std::move(done));
      });
    });
  }

  // After close_notify went out: reads until the peer's comes (eof) or the stream ends.
  void await_close(Finished done) {
    std::vector<char> sink(kRecordBytes);
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl, sink.data(), sink.size(), &n);
      if (r == 1) continue;
      const int kind = SSL_get_error(ssl, r);
      if (kind == SSL_ERROR_WANT_READ) break;
      return done(library_failure(r));
    }
    receive([self = shared_from_this(), done = std::move(done)](error_code ec) mutable {
      if (ec) return done(ec);
      self->await_close(std::move(done));
    });
  }

  asio::ip::tcp::socket socket;
  SSL* ssl;
  IncomingFrames incoming;
  std::vector<char> input;  // read from the socket, not yet taken by the TLS library
  std::size_t in_begin = 0, in_end = 0;
  std::string gather;           // plaintext gathered into one record
  std::string pending;          // encrypted, not yet sent
  std::string outgoing;         // the send under way
  std::vector<Waiter> waiting;  // for what is in pending
  bool sending = false;
  bool held = false;
  error_code failure;       // a failed send fails what would have followed it
  error_code read_failure;  // met while decrypting, after bytes that were answered first
};

TlsStream::TlsStream(asio::any_io_executor executor, SSL_CTX* context)
    : core_(std::make_shared<Core>(std::move(executor), context)) {}

TlsStream::~TlsStream() {
  error_code ignored;
  core_->socket.close(ignored);
}

TlsStream::next_layer_type& TlsStream::next_layer() { return core_->socket; }
SSL* TlsStream::native_handle() { return core_->ssl; }
IncomingFrames& TlsStream::incoming() { return core_->incoming; }

void TlsStream::hold() { core_->held = true; }

void TlsStream::release(std::move_only_function<void(error_code)> done) {
  core_->held = false;
  asio::post(core_->socket.get_executor(),
             [core = core_, done = std::move(done)]() mutable { core->flush(std::move(done)); });
}

void TlsStream::handshake(Finished done) {
  asio::post(core_->socket.get_executor(),
             [core = core_, done = std::move(done)]() mutable { core->handshake(std::move(done)); });
}

void TlsStream::read_some(std::vector<std::span<char>> into, Done done) {
  core_->read_some(std::move(into), std::move(done), true);
}

void TlsStream::write_some(std::vector<std::span<const char>> from, Done done) {
  Core& core = *core_;
  std::size_t size = 0;
  for (auto piece : from) size += piece.size();
  error_code ec = core.failure;
  if (!ec) ec = core.encrypt(from);
  if (ec || core.held || size == 0) {
    // While a batch is held the bytes are taken at once; they leave with the release.
    asio::post(core.socket.get_executor(),
               [done = std::move(done), ec, n = ec ? 0 : size]() mutable { done(ec, n); });
    return;
  }
  core.flush([done = std::move(done), size](error_code ec) mutable { done(ec, ec ? 0 : size); });
}

void TlsStream::shutdown(Finished done) {
  asio::post(core_->socket.get_executor(), [core = core_, done = std::move(done)]() mutable {
    ERR_clear_error();
    const int r = SSL_shutdown(core->ssl);
    if (r < 0) {
      const error_code ec = core->library_failure(r);
      return core->flush([done = std::move(done), ec](error_code) mutable { done(ec); });
    }
    core->flush([core, done = std::move(done)](error_code ec) mutable {
      if (ec) return done(ec);
      if (SSL_get_shutdown(core->ssl) & SSL_RECEIVED_SHUTDOWN) return done(asio::error::eof);
      core->await_close(std::move(done));
    });
  });
}

bool writes_under_way() { return g_writes.load(std::memory_order_relaxed) > 0; }

void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
  // Only the asynchronous teardown is used; a synchronous one just ends the connection.
  stream.next_layer().close(ec);
}

}  // namespace velmora::wsclient
