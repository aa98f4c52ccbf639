// Reading one message at a time, with a deadline while the first reply is awaited.

#include <boost/asio/post.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/utf8.h"
#include "wsclient/loop.h"
#include "wsclient/tls_connection.h"

namespace velmora::wsclient {

namespace websocket = boost::beast::websocket;

std::string TlsConnection::MessageBuffer::take() {
  bytes_.resize(size());
  prepared_ = 0;
  if (bytes_.size() >= kHandedOverBytes) return std::exchange(bytes_, {});
  // A small message gets a string of its own size, from the allocator's per-thread cache, and the
  // buffer stays for the next one.
  std::string message;
  message.reserve(bytes_.size() + kTextMessagePadding);
  message.assign(bytes_);
  bytes_.clear();
  return message;
}

std::size_t TlsConnection::MessageBuffer::capacity() const {
  return std::max(size(), bytes_.capacity() - std::min(bytes_.capacity(), kTextMessagePadding));
}

TlsConnection::MessageBuffer::mutable_buffers_type TlsConnection::MessageBuffer::prepare(std::size_t n) {
  const std::size_t size = this->size();
  if (n > max_size() - size) throw std::length_error("message buffer overflow");
  bytes_.resize(size);
  // Geometric growth for a message of many frames, whose length the layer cannot know at once.
  if (size + n + kTextMessagePadding > bytes_.capacity())
    bytes_.reserve(std::max(size + n, 2 * size) + kTextMessagePadding);
  // The read writes the new bytes; commit() keeps those it wrote.
  bytes_.resize_and_overwrite(size + n, [](char*, std::size_t all) { return all; });
  prepared_ = n;
  return {bytes_.data() + size, n};
}

void TlsConnection::MessageBuffer::commit(std::size_t n) {
  bytes_.resize(size() + std::min(n, prepared_));
  prepared_ = 0;
}

void TlsConnection::MessageBuffer::consume(std::size_t n) {
  bytes_.resize(size());
  prepared_ = 0;
  bytes_.erase(0, std::min(n, bytes_.size()));
}

asio::awaitable<WsMessage> TlsConnection::read(std::optional<std::chrono::milliseconds> deadline) {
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

void TlsConnection::detach_reader() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->reader_) self->deliver({WsMessage::Kind::detached, {}}, Resume::now);
  });
}

void TlsConnection::deliver(WsMessage message, Resume resume) {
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

void TlsConnection::start_read() {
  read_pending_ = true;
  buffer_.consume(buffer_.size());
  ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
}

void TlsConnection::on_read(error_code ec) {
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
    message.data = buffer_.take();
    const bool text = tls().incoming().next_is_text();
    if (text && !util::is_valid_utf8(message.data)) {
      fail_not_utf8();
      return;
    }
    if (message.data.size() >= kLargeMessageBytes) give_back_memory_when_idle();
    message.kind = text ? WsMessage::Kind::text : WsMessage::Kind::binary;
  }
  buffer_.consume(buffer_.size());
  // Nobody waits when the reader was detached or a control frame or the deadline answered it.
  if (reader_) deliver(std::move(message), Resume::now);
}

// As the WebSocket layer fails a text message that is not UTF-8: a close frame that says so, and
// once the closing is done, its error.
void TlsConnection::fail_not_utf8() {
  ended_ = true;
  ws_.async_close(websocket::close_code::bad_payload, [self = shared_from_this()](error_code) {
    const std::string text = make_error_code(websocket::error::bad_frame_payload).message();
    if (self->reader_) self->deliver({WsMessage::Kind::error, text}, Resume::now);
  });
}

// While the first reply is awaited a Ping or Pong ends the wait; afterwards the client answers
// Ping by itself and Pong is nobody's business.
void TlsConnection::on_control(websocket::frame_type kind, boost::beast::string_view payload) {
  if (!strict_ || !reader_ || kind == websocket::frame_type::close) return;
  deliver({kind == websocket::frame_type::ping ? WsMessage::Kind::ping : WsMessage::Kind::pong,
           std::string(payload.data(), payload.size())},
          Resume::later);
}

void TlsConnection::start_deadline(std::chrono::milliseconds deadline) {
  const std::uint64_t id = ++deadline_id_;
  timer_.expires_after(deadline);
  timer_.async_wait([weak = weak_from_this(), id](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || id != self->deadline_id_ || !self->reader_) return;
    self->deliver({WsMessage::Kind::timeout, {}}, Resume::now);
  });
}

}  // namespace velmora::wsclient
