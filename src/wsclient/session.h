#pragma once

// One session with the service (internal to the link).

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/asio.h"
#include "wsclient/loop.h"
#include "wsclient/runtime.h"
#include "wsclient/session_error.h"
#include "wsclient/write_half.h"

namespace velmora::wsclient {

// The device label: COMPUTERNAME, else HOSTNAME, else USER + "@unknown-host", else
// "velmora-desktop"; unset or non-UTF-8 variables count as missing.
std::string device_label();
// The register frame with the device label computed now; keys sorted.
std::string register_frame(std::string_view token);
// The parsed reply, or the Io text "bad register response json: …".
std::expected<nlohmann::json, SessionError> register_reply_json(std::string_view text);
std::optional<std::string> to_owned_opt(std::optional<std::string_view> text);
// `Some("…")` with the text quoted and escaped, or `None`.
std::string debug_option(const std::optional<std::string>& text);

// One session: connect, register, then serve frames until the connection ends. Runs on the loop's
// strand; nothing on success.
asio::awaitable<std::optional<SessionError>> run_session(Runtime runtime, std::string url, std::string token,
                                                         util::EventSink* events,
                                                         std::shared_ptr<LoopControl> loop);

asio::awaitable<void> heartbeat(SharedWriteHalf write_half, std::shared_ptr<HeartbeatControl> control,
                                std::chrono::milliseconds interval);

}  // namespace velmora::wsclient
