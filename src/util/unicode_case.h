#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

// `text` (UTF-8) fully lower-cased as the root locale does it, the final-sigma rule included;
// text of ASCII alone takes a short way, and text that cannot be mapped is lower-cased as ASCII.
std::string lower_case(std::string_view text);

}  // namespace velmora::util
