#pragma once

// A client's WebSocket text frame, framed here: one unfragmented frame, masked as a client's
// frames must be.

#include <array>
#include <cstddef>
#include <span>

namespace velmora::wsclient {

using MaskKey = std::array<unsigned char, 4>;

// The longest header: two bytes, a 64-bit length and the masking key.
inline constexpr std::size_t kMaxFrameHeaderBytes = 14;

// Writes the header of the last (and only) frame of a text message of `payload_size` bytes into
// `out`: FIN and the text opcode, the mask bit with the length in 7, 16 or 64 bits (the shortest
// that holds it), then `key`. Answers the header's length.
std::size_t write_text_frame_header(std::size_t payload_size, const MaskKey& key,
                                    std::span<unsigned char, kMaxFrameHeaderBytes> out);

// Masks (or unmasks) a payload in place: byte i is XORed with key[i % 4].
void mask_payload(std::span<char> payload, const MaskKey& key);

}  // namespace velmora::wsclient
