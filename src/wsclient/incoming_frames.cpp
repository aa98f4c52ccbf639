/*
 * Follows the raw bytes read from the service: it skips the handshake answer's head, then decodes
 * each frame's header byte by byte and passes payloads over unread. A message's first text frame
 * is rewritten in the buffer to binary, and its true kind is queued for next_is_text. scan must
 * see every byte in stream order, since state carries across reads.
 */
#include "wsclient/incoming_frames.h"

#include <algorithm>

namespace velmora::wsclient {

namespace {

constexpr unsigned char kOpcodeBits = 0x0f;
constexpr unsigned char kText = 0x1;
constexpr unsigned char kBinary = 0x2;
constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kLengthBits = 0x7f;

}  // namespace

void IncomingFrames::scan(std::span<char> bytes) {
  std::size_t i = 0;
  if (in_head_) scan_head(bytes, i);
  while (i < bytes.size()) {
    if (payload_ > 0) {
      // A payload split across reads is passed in parts, and payload_ keeps the rest for the next
      // scan.
      const std::uint64_t pass = std::min<std::uint64_t>(payload_, bytes.size() - i);
      i += static_cast<std::size_t>(pass);
      payload_ -= pass;
      continue;
    }
    header_byte(bytes[i++]);
  }
}

bool IncomingFrames::next_is_text() {
  // Every message the layer completes was begun in what passed here; none missing is the text the
  // link expects.
  if (kinds_.empty()) return true;
  const bool text = kinds_.front();
  kinds_.pop_front();
  return text;
}

void IncomingFrames::scan_head(std::span<char> bytes, std::size_t& i) {
  static constexpr char kEnd[] = "\r\n\r\n";
  while (i < bytes.size()) {
    const char c = bytes[i++];
    // A '\r' that breaks a partial match may start a new one, so the match restarts at 1 rather
    // than 0.
    head_end_ = c == kEnd[head_end_] ? head_end_ + 1 : (c == '\r' ? 1 : 0);
    if (head_end_ == 4) {
      in_head_ = false;
      return;
    }
  }
}

void IncomingFrames::header_byte(char& byte) {
  const auto b = static_cast<unsigned char>(byte);
  if (have_ == 0) {
    // Continuations and control frames keep their opcode; a message begins with text or binary.
    const unsigned char opcode = b & kOpcodeBits;
    if (opcode == kText) byte = static_cast<char>((b & ~kOpcodeBits) | kBinary);
    if (opcode == kText || opcode == kBinary) kinds_.push_back(opcode == kText);
  }
  header_[have_++] = b;
  if (have_ < 2) return;
  const unsigned length = header_[1] & kLengthBits;
  // Example: a second byte of 0xFE means length 126, so two extended bytes follow and, with no
  // mask bit, need is 4.
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  const std::size_t need = 2 + extended + ((header_[1] & kMaskBit) ? 4 : 0);
  if (have_ < need) return;
  std::uint64_t n = extended == 0 ? length : 0;
  for (std::size_t k = 0; k < extended; ++k) n = (n << 8) | header_[2 + k];
  payload_ = n;
  have_ = 0;
}

}  // namespace velmora::wsclient
