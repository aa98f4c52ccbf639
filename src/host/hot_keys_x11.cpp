// The global hot-key plug-in on X11: passive key grabs on the root window, read through a GDK
// event filter.

// Before X11's headers, whose macros clash with ordinary names.
#include "util/logging.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "host/gtk_parts.h"

namespace velmora::host::detail {

namespace {

std::optional<KeySym> keysym_for(std::string_view code) {
  if (code == "Space") return XK_space;
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return static_cast<KeySym>(XK_a + (code[3] - 'A'));
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
    return static_cast<KeySym>(XK_0 + (code[5] - '0'));
  return std::nullopt;
}

unsigned x_modifiers(unsigned modifiers) {
  unsigned m = 0;
  if (modifiers & kShift) m |= ShiftMask;
  if (modifiers & kControl) m |= ControlMask;
  if (modifiers & kAlt) m |= Mod1Mask;
  if (modifiers & kSuper) m |= Mod4Mask;
  return m;
}

std::string shortcut_text(const Shortcut& s) {
  std::string text;
  if (s.modifiers & kControl) text += "Ctrl+";
  if (s.modifiers & kShift) text += "Shift+";
  if (s.modifiers & kAlt) text += "Alt+";
  if (s.modifiers & kSuper) text += "Super+";
  return text + s.code;
}

unsigned num_lock_mask(Display* display) {
  unsigned mask = 0;
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  for (int m = 0; m < 8 && num_lock; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[m * map->max_keypermod + k] == num_lock) mask = 1u << m;
  XFreeModifiermap(map);
  return mask;
}

class X11HotKeys final : public HotKeys {
 public:
  X11HotKeys(AppHandle& app, ShortcutHandler handler) : app_(app), handler_(std::move(handler)) {}
  ~X11HotKeys() override {
    // The filter was registered with this object as its data pointer, so it is removed here to
    // keep it from being called on a destroyed object.
    if (filtering_) gdk_window_remove_filter(gdk_get_default_root_window(), filter, this);
  }

  // Fails without grabbing anything when the display is not X11, the key name is unsupported, or
  // the keyboard has no keycode for it.
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk))
      return std::unexpected(std::string("global shortcuts need an X11 display, and this session has none"));
    auto keysym = keysym_for(shortcut.code);
    if (!keysym) return std::unexpected(fmt::format("unsupported key `{}`", shortcut.code));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk);
    const KeyCode keycode = XKeysymToKeycode(display, *keysym);
    if (!keycode) return std::unexpected(fmt::format("no key for `{}` on this keyboard", shortcut.code));
    const unsigned modifiers = x_modifiers(shortcut.modifiers);
    // Recomputed on every registration, so the filter always masks the current Num Lock slot.
    ignored_ = LockMask | num_lock_mask(display);
    const ::Window root = gdk_x11_get_default_root_xwindow();

    // Caps Lock and Num Lock must not stop the combination, so each of their states is grabbed.
    const unsigned extras[] = {0, LockMask, ignored_ & ~LockMask, ignored_};
    std::vector<unsigned> grabbed;
    for (unsigned extra : extras) {
      const unsigned mask = modifiers | extra;
      if (std::find(grabbed.begin(), grabbed.end(), mask) != grabbed.end()) continue;
      // The trap turns an X error from the grab into a return value; popping it reports the error
      // code.
      gdk_x11_display_error_trap_push(gdk);
      XGrabKey(display, keycode, mask, root, False, GrabModeAsync, GrabModeAsync);
      const int error = gdk_x11_display_error_trap_pop(gdk);
      if (error) {
        // Only this shortcut's partial grabs are undone, while shortcuts registered earlier stay
        // grabbed.
        for (unsigned done : grabbed) XUngrabKey(display, keycode, done, root);
        XFlush(display);
        if (error == BadAccess)
          return std::unexpected(
              fmt::format("{} is already grabbed by another client", shortcut_text(shortcut)));
        return std::unexpected(
            fmt::format("grabbing {} failed with X error {}", shortcut_text(shortcut), error));
      }
      grabbed.push_back(mask);
    }
    // Starts as not held, so the first press fires.
    grabs_.push_back({keycode, modifiers, shortcut, false});
    // One filter serves every grab; it is installed on the first successful registration only.
    if (!filtering_) {
      gdk_window_add_filter(gdk_get_default_root_window(), filter, this);
      filtering_ = true;
    }
    return {};
  }

 private:
  struct Grab {
    KeyCode keycode;
    unsigned modifiers;
    Shortcut shortcut;
    bool down;
  };

  // Returns GDK_FILTER_REMOVE to swallow a key event that matches a grab and GDK_FILTER_CONTINUE
  // for everything else.
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* keys = static_cast<X11HotKeys*>(self);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    // Caps Lock and the Num Lock bit are masked out, so the state can equal the grabbed modifiers
    // exactly. For example, Control|Mod2 with Num Lock on Mod2 becomes Control.
    const unsigned relevant =
        (ShiftMask | ControlMask | Mod1Mask | Mod4Mask | LockMask | Mod2Mask | Mod3Mask | Mod5Mask) &
        ~keys->ignored_;
    for (auto& grab : keys->grabs_) {
      if (grab.keycode != key.keycode) continue;
      if (event->type == KeyPress) {
        // A press counts only when the modifiers match exactly; Ctrl+Shift+K does not fire a
        // Ctrl+K grab.
        if ((key.state & relevant) != grab.modifiers) continue;
        // Auto-repeat arrives as further presses without releases: one press fires once.
        if (grab.down) {
          log::trace(log::kProgramTarget, "ignored an auto-repeat of {}", shortcut_text(grab.shortcut));
          return GDK_FILTER_REMOVE;
        }
        grab.down = true;
        if (keys->handler_) keys->handler_(keys->app_, grab.shortcut, ShortcutState::Pressed);
      } else {
        // A release is matched by keycode alone, so letting go of Ctrl before K still reports
        // Released. It is reported only after a press was seen.
        if (!grab.down) continue;
        grab.down = false;
        if (keys->handler_) keys->handler_(keys->app_, grab.shortcut, ShortcutState::Released);
      }
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  AppHandle& app_;
  ShortcutHandler handler_;
  std::vector<Grab> grabs_;
  // Starts as Caps Lock alone and gains the Num Lock bit on each registration.
  unsigned ignored_ = LockMask;
  bool filtering_ = false;
};

}  // namespace

std::unique_ptr<HotKeys> new_hot_keys(AppHandle& app, ShortcutHandler handler) {
  return std::make_unique<X11HotKeys>(app, std::move(handler));
}

}  // namespace velmora::host::detail
