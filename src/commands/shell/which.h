#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// The first "<dir>/<name>" along PATH that is an executable regular file, as built; none when
// PATH is unset or not UTF-8, or nothing matches. Blocks the calling thread on file queries.
std::optional<std::string> shell_which(std::string_view name);

}  // namespace velmora::shell
