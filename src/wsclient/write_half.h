#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "util/async_mutex.h"

namespace velmora::wsclient {

class Connection;

// A registered session's write half behind its own FIFO lock, shared by the session, its heartbeat
// and every call task; each takes the lock for exactly one message. The last share closes the
// connection.
class WriteHalf {
 public:
  explicit WriteHalf(std::shared_ptr<Connection> connection);
  ~WriteHalf();
  WriteHalf(const WriteHalf&) = delete;
  WriteHalf& operator=(const WriteHalf&) = delete;

  boost::asio::awaitable<util::AsyncMutex::Guard> lock() { return mutex_.lock(); }
  // One text message, flushed, sent while the caller holds the lock.
  boost::asio::awaitable<std::expected<void, std::string>> send(const util::AsyncMutex::Guard& held,
                                                                std::string_view text);
  // Takes the lock for this one message.
  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string_view text);

 private:
  util::AsyncMutex mutex_;
  std::shared_ptr<Connection> connection_;
};

using SharedWriteHalf = std::shared_ptr<WriteHalf>;

}  // namespace velmora::wsclient
