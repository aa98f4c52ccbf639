// What the service sends, followed as it is read: the handshake's answer, then frames with 7-, 16-
// and 64-bit lengths, masked or not, control frames inside a fragmented message. Only the first
// frame of each text message changes (its opcode becomes binary's), however the bytes are cut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wsclient/incoming_frames.h"

namespace velmora::wsclient {
namespace {

struct Stream {
  std::string sent, seen;  // the bytes as sent, and as the WebSocket layer must see them
  std::vector<bool> kinds;

  void raw(const std::string& bytes) {
    sent += bytes;
    seen += bytes;
  }
  // One frame: `first` is its first byte as sent, `seen_first` as the layer sees it.
  void frame(unsigned char first, unsigned char seen_first, std::uint64_t size, bool masked = false) {
    std::string header(1, static_cast<char>(first));
    const unsigned char mask = masked ? 0x80 : 0;
    if (size < 126) {
      header += static_cast<char>(mask | size);
    } else if (size < 65536) {
      header += static_cast<char>(mask | 126);
      header += static_cast<char>(size >> 8);
      header += static_cast<char>(size);
    } else {
      header += static_cast<char>(mask | 127);
      for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(size >> shift);
    }
    if (masked) header += "\x01\x02\x03\x04";
    // A payload full of bytes that would be headers, were they read as such.
    const std::string payload(size, '\x81');
    sent += header + payload;
    header[0] = static_cast<char>(seen_first);
    seen += header + payload;
  }
};

TEST(IncomingFrames, TurnsOnlyEachTextMessagesFirstFrameIntoBinaryHoweverTheReadsAreCut) {
  Stream s;
  s.raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  s.frame(0x81, 0x82, 2);  // text, whole
  s.kinds.push_back(true);
  s.frame(0x82, 0x82, 126);  // binary, 16-bit length
  s.kinds.push_back(false);
  s.frame(0x01, 0x02, 3);  // text, first of three frames
  s.kinds.push_back(true);
  s.frame(0x89, 0x89, 4);            // a Ping between them
  s.frame(0x00, 0x00, 5);            // continuation
  s.frame(0x80, 0x80, 0);            // the last continuation, empty
  s.frame(0xc1, 0xc2, 65536, true);  // text with a reserved bit, 64-bit length, masked: left to the layer
  s.kinds.push_back(true);
  s.frame(0x88, 0x88, 2);  // Close

  for (std::size_t cut : {1u, 2u, 3u, 7u, 13u, 100u, 70000u, 1000000u}) {
    IncomingFrames incoming;
    std::string bytes = s.sent;
    for (std::size_t at = 0; at < bytes.size(); at += cut)
      incoming.scan({bytes.data() + at, std::min(cut, bytes.size() - at)});
    EXPECT_TRUE(bytes == s.seen) << "read " << cut << " bytes at a time";
    for (std::size_t m = 0; m < s.kinds.size(); ++m) EXPECT_EQ(incoming.next_is_text(), s.kinds[m]) << m;
  }
}

}  // namespace
}  // namespace velmora::wsclient
