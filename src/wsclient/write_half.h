#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/asio.h"
#include "wsclient/calls.h"

namespace velmora::wsclient {

class Connection;

// A registered session's write half, shared by the session, its heartbeat and every call task.
// Senders take turns first come, first served, each for exactly one message including its flush,
// so messages never interleave. The last share closes the connection. A call's results go out
// through it as well.
class WriteHalf final : public ResultSink, public std::enable_shared_from_this<WriteHalf> {
 public:
  explicit WriteHalf(std::shared_ptr<Connection> connection);
  ~WriteHalf() override;
  WriteHalf(const WriteHalf&) = delete;
  WriteHalf& operator=(const WriteHalf&) = delete;

  // Waits for the turn and sends one text message; with `cancelled` set when the turn comes it
  // sends nothing ("cancelled"). `text` must outlive the call.
  boost::asio::awaitable<std::expected<void, std::string>> send_text(
      std::string_view text, const std::atomic<bool>* cancelled = nullptr);
  // Takes its turn behind the senders already waiting and returns at once; the queued message
  // keeps this share, and so the connection, until it is sent. A failed send calls `on_failure`
  // with the error text.
  void post_text(std::string text, std::move_only_function<void(std::string)> on_failure);

  // Posts the call's "result" frame; a failed send is only logged.
  void send_result(std::string_view id, CallOutcome outcome) override;

 private:
  std::shared_ptr<Connection> connection_;
};

using SharedWriteHalf = std::shared_ptr<WriteHalf>;

}  // namespace velmora::wsclient
