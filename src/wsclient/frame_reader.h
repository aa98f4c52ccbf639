#pragma once

// Reads the service's frames on the link's thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::wsclient {

// What the frame loop takes from a frame: its type (the member `type` when the frame is an object
// and that member a string, else empty) and, for a call, its `id` and `method` (strings, else
// empty) and `args` (any value, null when absent).
struct ServiceFrame {
  std::string type;
  std::string id;
  std::string method;
  nlohmann::json args;
};

// The deepest nesting of arrays and objects a frame of the service may have: a deeper one is
// refused as text that is not JSON, before any value of it is built.
inline constexpr std::size_t kMaxNesting = 512;
// The error for a text nested deeper than kMaxNesting ("nesting deeper than 512 levels at byte
// 513"), or none; brackets inside strings do not count.
std::optional<std::string> nesting_error(std::string_view text);

// Parses one text frame with the rules of the generic JSON reader, which it also answers with:
// the same values (the last of two equal keys wins, "-0" is a signed integer) and, for text that
// is not JSON, the reader's own error text. A text with spare capacity for the fast parser's
// padding is read where it is.
std::expected<ServiceFrame, std::string> read_service_frame(const std::string& text);

}  // namespace velmora::wsclient
