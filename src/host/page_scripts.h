#pragma once

#include <string_view>

// Scripts the host places in the page at document start, ahead of the page's own.
namespace velmora::host::scripts {

// The private script world of the top frame that alone holds the message handler.
inline constexpr const char* kWorld = "velmora-bridge";
inline constexpr const char* kHandler = "velmora";

// The page world's `window.__VELMORA__` (invoke, transformCallback, unregisterCallback) and the
// delivery function that answers and events arrive through.
extern const char* const kBridge;
// Private world: hands the bridge's calls to the message handler.
extern const char* const kRelay;
// Dialog plug-in: `alert` becomes a message box that does not hold up the page.
extern const char* const kAlert;
// Opener plug-in: clicks on links with target "_blank" open in the system's handler.
extern const char* const kLinks;

}  // namespace velmora::host::scripts
