// Tray icon and menus on GtkStatusIcon (an XEmbed tray icon): the one GTK 3 facility that reports
// the left button's release on the icon.

#include <gtk/gtk.h>

#include "host/gtk_parts.h"

namespace velmora::host::detail {

namespace {

// Owns its widget: ref_sink takes the floating reference a new widget starts with, and the
// destructor drops it, so the widget lives as long as the item.
class GtkItem final : public MenuItem {
 public:
  GtkItem(std::string id, GtkWidget* widget) : id_(std::move(id)), widget_(widget) {
    g_object_ref_sink(widget_);
  }
  ~GtkItem() override { g_object_unref(widget_); }
  const std::string& id() const override { return id_; }
  GtkWidget* widget() const { return widget_; }

 private:
  std::string id_;
  GtkWidget* widget_;
};

class GtkMenuBox final : public Menu {
 public:
  explicit GtkMenuBox(std::vector<std::shared_ptr<GtkItem>> items)
      : menu_(gtk_menu_new()), items_(std::move(items)) {
    g_object_ref_sink(menu_);
    for (const auto& item : items_) gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item->widget());
    gtk_widget_show_all(menu_);
  }
  ~GtkMenuBox() override {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  GtkWidget* widget() const { return menu_; }
  const std::vector<std::shared_ptr<GtkItem>>& items() const { return items_; }

 private:
  GtkWidget* menu_;
  std::vector<std::shared_ptr<GtkItem>> items_;
};

// GtkStatusIcon is deprecated in GTK 3; the macro pair silences those warnings for TrayIcon only.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class TrayIcon {
 public:
  // A given icon name wins over the RGBA image, and the pixbuf is unreferenced once the status
  // icon holds it. The menu is used only when spec_.menu is a GtkMenuBox; menu_ points into it and
  // stays valid because spec_ holds it.
  TrayIcon(AppHandle& app, TrayIconSpec spec, const std::optional<std::string>& icon_name)
      : app_(app), spec_(std::move(spec)) {
    if (icon_name) {
      icon_ = gtk_status_icon_new_from_icon_name(icon_name->c_str());
    } else {
      GdkPixbuf* pixbuf = new_pixbuf(spec_.icon);
      icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_status_icon_set_name(icon_, spec_.id.c_str());
    if (spec_.tooltip) gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip->c_str());
    if (spec_.title) gtk_status_icon_set_title(icon_, spec_.title->c_str());
    // One handler serves press and release, so each click yields a Down and an Up event.
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    if (auto* menu = dynamic_cast<GtkMenuBox*>(spec_.menu.get())) {
      menu_ = menu;
      for (const auto& item : menu->items())
        g_signal_connect(item->widget(), "activate", G_CALLBACK(on_activate), this);
    }
    gtk_status_icon_set_visible(icon_, TRUE);
  }
  // Handlers are disconnected by this pointer before the icon is released, so no later signal
  // reaches a destroyed TrayIcon.
  ~TrayIcon() {
    if (menu_)
      for (const auto& item : menu_->items()) g_signal_handlers_disconnect_by_data(item->widget(), this);
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
  }

 private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<TrayIcon*>(self);
    TrayEvent e;
    e.id = tray->spec_.id;
    // Button 1 maps to Left and 3 to Right; any other number, such as 2 or 8, maps to Middle.
    e.button = event->button == 1   ? MouseButton::Left
               : event->button == 3 ? MouseButton::Right
                                    : MouseButton::Middle;
    e.kind = event->type == GDK_2BUTTON_PRESS ? TrayEvent::Kind::DoubleClick : TrayEvent::Kind::Click;
    e.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
    // A triple press is consumed without an event, while a double press reports DoubleClick with
    // state Down after the single presses before it.
    if (event->type == GDK_3BUTTON_PRESS) return TRUE;
    if (tray->spec_.on_tray_event) tray->spec_.on_tray_event(tray->app_, e);
    // The menu opens at the pointer on the release of the left and of the right button.
    if (event->type == GDK_BUTTON_RELEASE && e.button != MouseButton::Middle && tray->menu_)
      gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_->widget()), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }
  // Finds the item by comparing widget pointers in a linear pass and reports its id; no match or
  // no on_menu_event reports nothing.
  static void on_activate(GtkMenuItem* widget, gpointer self) {
    auto* tray = static_cast<TrayIcon*>(self);
    for (const auto& item : tray->menu_->items()) {
      if (item->widget() == GTK_WIDGET(widget) && tray->spec_.on_menu_event) {
        tray->spec_.on_menu_event(tray->app_, MenuEvent{item->id()});
        return;
      }
    }
  }

  AppHandle& app_;
  TrayIconSpec spec_;
  GtkStatusIcon* icon_ = nullptr;
  GtkMenuBox* menu_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

std::expected<std::shared_ptr<MenuItem>, std::string> new_menu_item(std::string id, std::string label,
                                                                    bool enabled,
                                                                    std::optional<std::string> accelerator) {
  // Any accelerator is refused before a widget is built.
  if (accelerator) return std::unexpected(std::string("menu accelerators are not supported"));
  GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
  gtk_widget_set_sensitive(widget, enabled);
  return std::make_shared<GtkItem>(std::move(id), widget);
}

// Accepts only items from new_menu_item that have no parent yet, since a GTK widget sits in one
// container at a time. The first offending item fails the whole call.
std::expected<std::shared_ptr<Menu>, std::string> new_menu(std::vector<std::shared_ptr<MenuItem>> items) {
  std::vector<std::shared_ptr<GtkItem>> own;
  for (auto& item : items) {
    auto gtk_item = std::dynamic_pointer_cast<GtkItem>(item);
    if (!gtk_item) return std::unexpected(std::string("a menu item of another application"));
    if (gtk_widget_get_parent(gtk_item->widget()))
      return std::unexpected("menu item `" + item->id() + "` is in a menu already");
    own.push_back(std::move(gtk_item));
  }
  return std::make_shared<GtkMenuBox>(std::move(own));
}

std::expected<std::shared_ptr<void>, std::string> new_tray_icon(AppHandle& app, TrayIconSpec spec,
                                                                std::optional<std::string> icon_name) {
  // The image must be non-empty RGBA of its size: 16 by 16 needs 16*16*4 = 1024 bytes. The check
  // runs even when an icon name replaces the image.
  if (spec.icon.width == 0 || spec.icon.height == 0 ||
      spec.icon.rgba.size() != spec.icon.width * spec.icon.height * 4)
    return std::unexpected(std::string("the tray icon's image is not RGBA of its size"));
  // The caller gets an opaque owner; dropping its last reference destroys the TrayIcon, its signal
  // connections and the icon. The AppHandle must outlive it.
  return std::static_pointer_cast<void>(std::make_shared<TrayIcon>(app, std::move(spec), icon_name));
}

}  // namespace velmora::host::detail
