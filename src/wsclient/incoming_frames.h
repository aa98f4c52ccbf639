#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace velmora::wsclient {

// Follows what the service sends, from the opening handshake's answer on, as it is read: the end of
// the answer's head, then each frame's header and payload. The first frame of each text message
// has its opcode turned into binary's before the WebSocket layer sees it, so that the layer does
// not check the message's UTF-8 byte by byte; the link checks it once, many bytes at a time
// (message_reader.cpp), and fails the connection as the layer would.
class IncomingFrames {
 public:
  // The next bytes of the stream, just read, changed in place.
  void scan(std::span<char> bytes);
  // Whether the next message the WebSocket layer completes was sent as text.
  bool next_is_text();

 private:
  void scan_head(std::span<char> bytes, std::size_t& i);
  void header_byte(char& byte);

  bool in_head_ = true;    // the handshake's answer, up to its blank line
  unsigned head_end_ = 0;  // how much of "\r\n\r\n" the last bytes matched
  std::array<unsigned char, 14> header_{};
  std::size_t have_ = 0;       // header bytes seen of the frame now read
  std::uint64_t payload_ = 0;  // payload bytes still to pass
  std::deque<bool> kinds_;     // per message begun and not yet taken: sent as text
};

}  // namespace velmora::wsclient
