// The frames the link writes itself, against the WebSocket framing rules for a client: FIN set, a
// text opcode, the mask bit with a 7-, 16- or 64-bit length (the shortest that holds it, in
// network byte order), the masking key, and a payload XORed with it; and the layer under the
// WebSocket client, which keeps the client's own frames (a Pong) from landing inside such a frame.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "wsclient/batching_stream.h"
#include "wsclient/frame_writer.h"

namespace velmora::wsclient {
namespace {

using Bytes = std::vector<unsigned char>;
constexpr MaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};

Bytes header_of(std::size_t payload_size) {
  std::array<unsigned char, kMaxFrameHeaderBytes> out{};
  const std::size_t n = write_text_frame_header(payload_size, kKey, out);
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(FrameWriter, HeaderHasFinTextMaskTheShortestLengthAndTheKey) {
  struct Case {
    std::uint64_t size;
    Bytes length;  // the second byte (mask bit and 7-bit length) and any extended length
  };
  const Case cases[] = {
      {0, {0x80}},
      {1, {0x81}},
      {125, {0xfd}},
      {126, {0xfe, 0x00, 0x7e}},
      {65535, {0xfe, 0xff, 0xff}},
      {65536, {0xff, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
      {(std::uint64_t{1} << 32) + 258, {0xff, 0, 0, 0, 0x01, 0, 0, 0x01, 0x02}},
  };
  for (const auto& c : cases) {
    Bytes want{0x81};  // FIN, no reserved bits, opcode 1 (text)
    want.insert(want.end(), c.length.begin(), c.length.end());
    want.insert(want.end(), kKey.begin(), kKey.end());
    EXPECT_EQ(header_of(c.size), want) << c.size;
  }
}

TEST(FrameWriter, MaskXorsEachByteWithTheKeyByteOfItsPositionAndUndoesItself) {
  // Lengths on both sides of the eight-byte steps, so the tail is covered too.
  for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 1001u}) {
    std::string payload;
    for (std::size_t i = 0; i < n; ++i) payload += static_cast<char>(i * 7 + 3);
    const std::string original = payload;
    mask_payload(payload, kKey);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(static_cast<unsigned char>(payload[i]), static_cast<unsigned char>(original[i]) ^ kKey[i % 4])
          << "byte " << i << " of " << n;
    mask_payload(payload, kKey);
    EXPECT_EQ(payload, original) << n;
  }
}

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

TEST(BatchingStream, AFrameOfItsOwnLeavesWholeBeforeAControlFrameWrittenMeanwhile) {
  asio::io_context io;
  auto layer = std::make_shared<BatchingStream<RecordingStream>>(io);
  std::string payload(100'000, 'p');
  mask_payload(payload, kKey);
  const Bytes header = header_of(payload.size());
  const std::string pong = "\x8a\x80\x01\x02\x03\x04";  // a masked Pong without payload
  bool frame_sent = false, pong_sent = false;

  layer->send_frame(layer, asio::buffer(header.data(), header.size()), asio::buffer(payload),
                    [&](boost::system::error_code ec) { frame_sent = !ec; });
  layer->async_write_some(asio::buffer(pong), [&](boost::system::error_code ec, std::size_t n) {
    pong_sent = !ec && n == pong.size();
  });
  io.run();

  ASSERT_TRUE(frame_sent);
  ASSERT_TRUE(pong_sent);
  EXPECT_EQ(layer->next_layer().written, std::string(header.begin(), header.end()) + payload + pong);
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
