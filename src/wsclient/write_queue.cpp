// Writers take turns in arrival order; each one's message is written and flushed before the next
// one's starts. Its writer then resumes on the strand's thread, where it only passes on.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "wsclient/loop.h"
#include "wsclient/tls_connection.h"

namespace velmora::wsclient {

namespace {

// Messages up to this size share a write with the messages queued behind them, up to kBatchBytes.
constexpr std::size_t kBatchMessageBytes = 16 * 1024;
constexpr std::size_t kBatchBytes = 256 * 1024;

}  // namespace

asio::awaitable<std::expected<void, std::string>> TlsConnection::write_text(
    std::string_view text, const std::atomic<bool>* cancelled) {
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

void TlsConnection::post_text(std::string text, std::move_only_function<void(std::string)> on_failure) {
  asio::dispatch(strand_, [self = shared_from_this(), text = std::move(text),
                           on_failure = std::move(on_failure)]() mutable {
    self->writes_.push_back(
        {std::move(text), {}, nullptr, [self, on_failure = std::move(on_failure)](error_code ec) mutable {
           if (ec) on_failure(self->write_error(ec));
         }});
    self->write_next();
  });
}

std::string TlsConnection::write_error(error_code ec) const {
  // The client refuses writes on a stream that has ended with "Operation canceled"; say why.
  if (ec == asio::error::operation_aborted && ended_) return "connection closed";
  return ec.message();
}

// Takes the next write from the queue: one message, or several small ones that leave together in
// one TLS write. A writer whose message is cancelled by the time its turn comes is answered
// "cancelled" without sending.
void TlsConnection::write_next() {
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
  if (batch_.size() == 1) {
    const std::string_view text = batch_.front().view();
    ws_.async_write(asio::buffer(text.data(), text.size()),
                    [self = shared_from_this()](error_code ec, std::size_t) { self->finish_batch({ec}); });
    return;
  }
  tls().hold();
  refused_.clear();
  write_into_batch(0);
}

// The WebSocket layer frames message `i` of the batch into the held write, then the next one.
void TlsConnection::write_into_batch(std::size_t i) {
  if (i == batch_.size()) {
    tls().release([self = shared_from_this()](error_code ec) {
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

void TlsConnection::finish_batch(std::vector<error_code> outcomes) {
  auto batch = std::exchange(batch_, {});
  writing_ = false;
  if (batch.size() == 1 && batch.front().view().size() >= kLargeMessageBytes) give_back_memory_when_idle();
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(outcomes[i]);
  write_next();
}

}  // namespace velmora::wsclient
