#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/pty/pty_state.h"
#include "util/asio.h"
#include "util/event_sink.h"

namespace velmora::pty {

inline constexpr std::size_t PTY_READ_CHUNK = 8192;
inline constexpr std::size_t kReaderStackBytes = 2 * 1024 * 1024;

struct SpawnOptions {
  std::string id;
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

// Opens a session whose output and end reach `events` as "pty:data" and "pty:exit".
std::expected<void, std::string> pty_spawn(PtyState& state, util::EventSink& events, SpawnOptions options);
// Queues `data` behind the session's earlier writes and answers once it is written; a terminal that
// is full holds up no thread meanwhile.
asio::awaitable<std::expected<void, std::string>> pty_write(const PtyState& state, const std::string& id,
                                                            std::string_view data);
std::expected<void, std::string> pty_resize(const PtyState& state, const std::string& id, std::uint16_t cols,
                                            std::uint16_t rows);
std::expected<void, std::string> pty_kill(PtyState& state, const std::string& id);
std::vector<std::string> pty_list(const PtyState& state);

// The payload of "pty:data", keys in this order.
struct PtyDataPayload {
  std::string_view id;
  std::string_view chunk;  // UTF-8, whole characters only
  std::string json() const;
};

// The payload of "pty:exit"; `code` is null when unknown.
struct PtyExitPayload {
  std::string_view id;
  std::optional<int> code;
  std::string json() const;
};

}  // namespace velmora::pty
