/*
 * Decides navigation, media permissions and asset serving for the window's page, all hinging on
 * the own_address prefix test.
 */
#include "host/page_policy.h"

namespace velmora::host {

bool own_address(std::string_view uri) { return uri.starts_with(kOwnOrigin); }

NavigationDecision decide_navigation(NavigationKind kind, std::string_view uri) {
  // New windows are refused before the address is checked, so even an own address gets no window.
  if (kind == NavigationKind::NewWindow) return {false, "refused new window for " + std::string(uri)};
  if (own_address(uri)) return {true, std::nullopt};
  return {false, "refused navigation to " + std::string(uri)};
}

bool allow_permission(const PermissionRequest& request) {
  // Every condition must hold: a media request for audio only, with no video or display capture,
  // from an own-origin page.
  return request.user_media && request.audio && !request.video && !request.display &&
         own_address(request.page_uri);
}

std::optional<AssetResponse> serve_asset(const context::AssetTable& assets, std::string_view uri,
                                         std::string_view path,
                                         const std::optional<std::string>& content_policy) {
  if (!own_address(uri)) return std::nullopt;
  // An empty path and "/" both serve "/index.html"; the MIME type follows the resolved file name.
  const std::string file = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
  std::optional<std::string> body = assets.get(file);
  if (!body) return AssetResponse{404, "Not Found", "text/plain", {}, content_policy};
  return AssetResponse{200, "OK", std::string(context::mime_type_for(file)), std::move(*body),
                       content_policy};
}

}  // namespace velmora::host
