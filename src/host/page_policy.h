#pragma once

// The window's decisions about its page, apart from the webview that asks for them: which
// documents it may show, which permissions it gets, and what the program's own scheme serves.

#include <optional>
#include <string>
#include <string_view>

#include "context/assets.h"

namespace velmora::host {

// The program's own origin, where the embedded page is served.
inline constexpr std::string_view kOwnScheme = "velmora";
inline constexpr std::string_view kOwnOrigin = "velmora://localhost/";

// Whether `uri` is an address of the program's own origin (an absent address is not).
bool own_address(std::string_view uri);

enum class NavigationKind { Navigate, NewWindow };
struct NavigationDecision {
  bool allow = false;
  std::optional<std::string> debug_line;  // what a refusal logs
};
// Every frame of the window shows only the program's own documents, and no page opens a window.
NavigationDecision decide_navigation(NavigationKind kind, std::string_view uri);

struct PermissionRequest {
  bool user_media = false;  // a media capture request; the flags below say which devices
  bool audio = false;
  bool video = false;
  bool display = false;
  std::string_view page_uri;  // the address the window shows
};
// The microphone alone, for the program's own page; nothing else.
bool allow_permission(const PermissionRequest& request);

struct AssetResponse {
  int status = 200;
  std::string_view reason;
  std::string content_type;
  std::string body;
  std::optional<std::string> content_policy;  // the Content-Security-Policy header
};
// The answer of the program's own scheme to `uri` with the path `path`: the embedded file
// (decompressed anew), "/index.html" for the root, 404 for any other path, each with the page's
// content security policy when there is one; none for an address of another host, which fails as
// unknown.
std::optional<AssetResponse> serve_asset(const context::AssetTable& assets, std::string_view uri,
                                         std::string_view path,
                                         const std::optional<std::string>& content_policy);

}  // namespace velmora::host
