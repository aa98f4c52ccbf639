#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.h"
#include "platform/browser.h"
#include "util/tasks.h"
#include "wsclient/runtime.h"

namespace velmora::runtime {

inline constexpr std::chrono::seconds kLoginLimit{300};
inline constexpr std::string_view kLoginTimeoutError = "истёк таймаут входа (5 мин)";
// Only this much of a callback request is examined.
inline constexpr std::size_t kCallbackReadLimit = 4096;
// A connection that has not sent its request (or taken its reply) by then is closed. Connections
// are served side by side, each under its own limit, so a silent one holds up no other.
inline constexpr std::chrono::seconds kCallbackConnectionLimit{5};
// The path of the address the browser is started with: it answers with the way on to the
// service's sign-in page, so that the callback's secret never stands on a command line.
inline constexpr std::string_view kStartPath = "/start";
// Random bytes of each sign-in's secret, the last segment of its callback path.
inline constexpr std::size_t kCallbackSecretBytes = 16;

struct LoginOptions {
  platform::BrowserOpener open_browser = platform::open_browser;
  std::chrono::milliseconds limit = kLoginLimit;
  std::chrono::milliseconds connection_limit = kCallbackConnectionLimit;
};

// The pages the callback listener answers with; Forbidden goes to a connection from another user.
enum class CallbackPage { Done, NoToken, NotSaved, Forbidden };
// The whole HTTP reply for a page: status line, headers and body.
std::string callback_reply(CallbackPage page);

// The path of the callback address of a sign-in with `secret` (lower-case hexadecimal):
// "/cb/" and the secret.
std::string callback_path(std::string_view secret);

// The non-empty token that a callback request's target carries after "token=", decoded; none
// for a request without one and for one whose target does not start with `callback_path`.
std::optional<std::string> callback_token(std::string_view request, std::string_view callback_path);

// The service's sign-in page with the callback address "http://127.0.0.1:{port}{callback_path}".
std::string sign_in_address(std::string_view ws_url, std::uint16_t port, std::string_view callback_path);

// The address the browser is started with: "http://127.0.0.1:{port}" and kStartPath.
std::string start_address(std::uint16_t port);

// The reply to a request for kStartPath: "302 Found" to `location`.
std::string redirect_reply(std::string_view location);

// Signs the link in through the browser: waits for the callback, saves its token and restarts
// the link with it. Only connections from programs of the same user are served; any other is
// answered "403 Forbidden" and closed. Errors are the texts the page shows.
asio::awaitable<std::expected<void, std::string>> runtime_login(host::AppHandle& app,
                                                                wsclient::Runtime runtime,
                                                                LoginOptions options = {});

}  // namespace velmora::runtime
