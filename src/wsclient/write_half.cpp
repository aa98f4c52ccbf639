#include "wsclient/write_half.h"

#include "wsclient/connection.h"

namespace velmora::wsclient {

WriteHalf::WriteHalf(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

WriteHalf::~WriteHalf() { connection_->close(); }

boost::asio::awaitable<std::expected<void, std::string>> WriteHalf::send(const util::AsyncMutex::Guard&,
                                                                         std::string_view text) {
  return connection_->write_text(text);
}

boost::asio::awaitable<std::expected<void, std::string>> WriteHalf::send_text(std::string_view text) {
  auto held = co_await mutex_.lock();
  co_return co_await connection_->write_text(text);
}

}  // namespace velmora::wsclient
