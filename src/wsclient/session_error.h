#pragma once

#include <string>

namespace velmora::wsclient {

// How a session failed: before it was connected, by the service's refusal of the token, or on the
// way (a register timeout, a read error, an unexpected reply).
struct SessionError {
  enum class Kind { Connect, Auth, Io };
  Kind kind;
  std::string detail;

  // The fixed prefix of the kind, then the detail: "connect failed: …", "auth failed: …", "io: …".
  std::string text() const;
  bool operator==(const SessionError&) const = default;
};

}  // namespace velmora::wsclient
