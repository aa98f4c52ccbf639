// The layer under the WebSocket client: writes made while a batch is held leave in one write when
// it is released, and a frame the client writes meanwhile (a Pong) never lands inside the batch.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <string>

#include "wsclient/batching_stream.h"

namespace velmora::wsclient {
namespace {

// A stream that keeps what is written to it in order, taking at most kPiece bytes per write (as the
// TLS layer takes a record at a time), so that a large frame takes several writes.
class RecordingStream {
 public:
  using executor_type = asio::io_context::executor_type;
  static constexpr std::size_t kPiece = 16 * 1024;
  explicit RecordingStream(asio::io_context& io) : io_(io) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto start = [this](auto handler, const Buffers& buffers) {
      std::size_t n = 0;
      for (auto b = asio::buffer_sequence_begin(buffers);
           b != asio::buffer_sequence_end(buffers) && n < kPiece; ++b) {
        const asio::const_buffer piece(*b);
        const std::size_t take = std::min(piece.size(), kPiece - n);
        written.append(static_cast<const char*>(piece.data()), take);
        n += take;
      }
      ++writes;
      asio::post(io_,
                 [handler = std::move(handler), n]() mutable { handler(boost::system::error_code(), n); });
    };
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(start, token, buffers);
  }

  std::string written;
  int writes = 0;

 private:
  asio::io_context& io_;
};

TEST(BatchingStream, AFrameWrittenWhileABatchIsSentFollowsTheWholeBatch) {
  asio::io_context io;
  auto layer = std::make_shared<BatchingStream<RecordingStream>>(io);
  const std::string batch(100'000, 'b');                // several writes below
  const std::string pong = "\x8a\x80\x01\x02\x03\x04";  // a masked Pong without payload
  layer->hold();
  layer->async_write_some(asio::buffer(batch), [](boost::system::error_code, std::size_t) {});
  bool released = false, pong_sent = false;
  layer->release(layer, [&](boost::system::error_code ec) { released = !ec; });
  layer->async_write_some(asio::buffer(pong), [&](boost::system::error_code ec, std::size_t n) {
    pong_sent = !ec && n == pong.size();
  });
  io.run();
  EXPECT_TRUE(released);
  EXPECT_TRUE(pong_sent);
  EXPECT_TRUE(layer->next_layer().written == batch + pong);
}

TEST(BatchingStream, WritesWhileHeldLeaveInOneWriteOnRelease) {
  asio::io_context io;
  auto layer = std::make_shared<BatchingStream<RecordingStream>>(io);
  layer->hold();
  int taken = 0;
  for (const char* frame : {"one", "two", "three"})
    layer->async_write_some(asio::buffer(std::string_view(frame)),
                            [&](boost::system::error_code ec, std::size_t) { taken += !ec; });
  bool released = false;
  layer->release(layer, [&](boost::system::error_code ec) { released = !ec; });
  io.run();
  EXPECT_EQ(taken, 3);
  EXPECT_TRUE(released);
  EXPECT_EQ(layer->next_layer().written, "onetwothree");
  EXPECT_EQ(layer->next_layer().writes, 1);
}

}  // namespace
}  // namespace velmora::wsclient
