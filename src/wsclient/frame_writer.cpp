/*
 * Builds the header of one masked, unfragmented client text frame and masks its payload in place,
 * so that a caller can send the header and then the payload. The two functions share only the key,
 * which must be the same in both calls.
 */
#include "wsclient/frame_writer.h"

#include <cstdint>
#include <cstring>

namespace velmora::wsclient {

std::size_t write_text_frame_header(std::size_t payload_size, const MaskKey& key,
                                    std::span<unsigned char, kMaxFrameHeaderBytes> out) {
  constexpr unsigned char kFinText = 0x81;
  constexpr unsigned char kMasked = 0x80;
  const std::uint64_t n = payload_size;
  std::size_t h = 0;
  out[h++] = kFinText;
  // A 300-byte payload takes the 16-bit form: 0xFE, then 0x01 0x2C, big-endian, which makes four
  // bytes before the key and eight in all.
  if (n < 126) {
    out[h++] = static_cast<unsigned char>(kMasked | n);
  } else if (n < 65536) {
    out[h++] = kMasked | 126;
    out[h++] = static_cast<unsigned char>(n >> 8);
    out[h++] = static_cast<unsigned char>(n);
  } else {
    out[h++] = kMasked | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[h++] = static_cast<unsigned char>(n >> shift);
  }
  std::memcpy(out.data() + h, key.data(), key.size());
  return h + key.size();
}

void mask_payload(std::span<char> payload, const MaskKey& key) {
  // Eight bytes at a time: the key twice over, in memory order.
  std::uint32_t k4;
  std::memcpy(&k4, key.data(), 4);
  const std::uint64_t k8 = (static_cast<std::uint64_t>(k4) << 32) | k4;
  char* p = payload.data();
  const std::size_t n = payload.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    word ^= k8;
    std::memcpy(p + i, &word, 8);
  }
  // The words stop at a multiple of 8, so key[i % 4] carries on with the key's next byte for the
  // remaining 0 to 7 bytes.
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
}

}  // namespace velmora::wsclient
