#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace velmora::platform {

// Fills `out` with random bytes from the system's cryptographic source; the error is the
// system's text.
std::expected<void, std::string> fill_random(std::span<std::byte> out);

}  // namespace velmora::platform
