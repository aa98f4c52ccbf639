/*
 * Forwards a session's text messages to its shared Connection and closes that connection when the
 * last share is destroyed. post_text's failure callback captures this WriteHalf, so a queued
 * message keeps it, and the connection, alive until it is sent.
 */
#include "wsclient/write_half.h"

#include "util/logging.h"
#include "wsclient/connection.h"

namespace velmora::wsclient {

WriteHalf::WriteHalf(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

WriteHalf::~WriteHalf() { connection_->close(); }

boost::asio::awaitable<std::expected<void, std::string>> WriteHalf::send_text(
    std::string_view text, const std::atomic<bool>* cancelled) {
  return connection_->write_text(text, cancelled);
}

void WriteHalf::post_text(std::string text, std::move_only_function<void(std::string)> on_failure) {
  // The captured share is never read; it only lives as long as the queued callback.
  connection_->post_text(std::move(text), [share = shared_from_this(), on_failure = std::move(on_failure)](
                                              std::string error) mutable { on_failure(std::move(error)); });
}

void WriteHalf::send_result(std::string_view id, CallOutcome outcome) {
  post_text(result_frame(id, std::move(outcome)), [](std::string error) {
    log::warn(log::kWsclientTarget, "runtime: failed to send result: {}", error);
  });
}

}  // namespace velmora::wsclient
