#pragma once

#include <optional>
#include <variant>

namespace velmora::platform {

// How a program ended: with an exit code of its own, or by a signal.
struct Exited {
  int code = 0;
  bool operator==(const Exited&) const = default;
};
struct Signalled {
  int signal = 0;
  bool operator==(const Signalled&) const = default;
};
using ExitStatus = std::variant<Exited, Signalled>;

// The exit code as the tools report it: none for a program that a signal ended.
inline std::optional<int> exit_code(const ExitStatus& status) {
  if (const auto* exited = std::get_if<Exited>(&status)) return exited->code;
  return std::nullopt;
}

}  // namespace velmora::platform
