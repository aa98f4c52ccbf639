#pragma once

#include <expected>
#include <functional>
#include <string>

namespace velmora::platform {

// Opens an address in the user's default browser; the error is the text the user sees.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& address)>;

// Starts the desktop's URL handler with the address as its one argument and does not wait for it
// (it is still reaped). Error: the system's text.
std::expected<void, std::string> start_url_handler(const std::string& address);

// The system's opener: start_url_handler; error "не удалось открыть браузер: " and the system's text.
std::expected<void, std::string> open_browser(const std::string& address);

}  // namespace velmora::platform
