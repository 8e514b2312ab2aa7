// The menu-bar icon. GTK's status icon stands in for the macOS status item: the left button
// never opens the menu, any other button does.
#include "shell/gtk_app.h"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace quelvarin::shell {
namespace {

// What one menu item's handler needs. The signal connection owns it and deletes it when the
// handler is disconnected.
struct MenuItemData {
  GtkApp* app;
  std::string id;
};

// GDK reports a double click as an extra event after the ordinary presses, so kClick covers those
// presses and the releases too.
TrayIconEvent::Kind click_kind(GdkEventType type) {
  return type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::kDoubleClick
                                   : TrayIconEvent::Kind::kClick;
}

// Buttons above 2 count as right, so extra mouse buttons act like button 3.
MouseButton button_of(guint button) {
  switch (button) {
    case 1:
      return MouseButton::kLeft;
    case 2:
      return MouseButton::kMiddle;
    default:
      return MouseButton::kRight;
  }
}

}  // namespace

// Builds plain data only; create_tray_icon makes the widgets. The id is what on_menu_event
// receives to tell items apart.
std::expected<MenuEntry, std::string> GtkApp::new_menu_item(std::string id, std::string text,
                                                            bool enabled) {
  if (id.empty()) return std::unexpected("a menu item needs an id");
  return MenuEntry{MenuEntry::Kind::kItem, std::move(id), std::move(text), enabled};
}

std::expected<MenuEntry, std::string> GtkApp::new_separator() {
  return MenuEntry{MenuEntry::Kind::kSeparator, "", "", true};
}

std::expected<std::vector<MenuEntry>, std::string> GtkApp::new_menu(
    std::vector<MenuEntry> entries) {
  return entries;
}

Status GtkApp::create_tray_icon(TrayIconSpec spec) {
  if (tray_ != nullptr) return std::unexpected("a tray icon already exists");
  // Four bytes per pixel: a 22 by 22 icon needs 1936. The empty test catches a 0 by 0 image, whose
  // size would match.
  if (spec.icon.rgba.size() != std::size_t{spec.icon.width} * spec.icon.height * 4 ||
      spec.icon.rgba.empty()) {
    return std::unexpected("invalid tray icon image");
  }
  // Stored before the handlers are connected, because they read the callbacks and the menu setting
  // from this member.
  tray_spec_ = std::move(spec);

  tray_menu_ = gtk_menu_new();
  // A new menu has only a floating reference and no parent here to take it, so the app takes it.
  g_object_ref_sink(tray_menu_);
  for (const MenuEntry& entry : tray_spec_.menu) {
    GtkWidget* item = entry.kind == MenuEntry::Kind::kSeparator
                          ? gtk_separator_menu_item_new()
                          : gtk_menu_item_new_with_label(entry.text.c_str());
    if (entry.kind == MenuEntry::Kind::kItem) {
      gtk_widget_set_sensitive(item, entry.enabled);
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* item = static_cast<MenuItemData*>(data);
            if (item->app->tray_spec_.on_menu_event)
              item->app->tray_spec_.on_menu_event(*item->app, item->id);
          }),
          new MenuItemData{this, entry.id},
          [](gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); },
          GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), item);
  }
  gtk_widget_show_all(tray_menu_);

  GdkPixbuf* pixbuf = pixbuf_from_rgba(tray_spec_.icon);
  tray_ = gtk_status_icon_new_from_pixbuf(pixbuf);
  // The status icon keeps its own reference to the pixbuf.
  g_object_unref(pixbuf);
  if (tray_ == nullptr) return std::unexpected("cannot create the status icon");
  gtk_status_icon_set_tooltip_text(tray_, tray_spec_.tooltip.c_str());

  // Serves both signals. A right click gives kDown and the menu on the press, then kUp on the
  // release.
  auto on_button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
    auto* app = static_cast<GtkApp*>(data);
    TrayIconEvent tray_event;
    tray_event.kind = click_kind(event->type);
    tray_event.button = button_of(event->button);
    tray_event.state =
        event->type == GDK_BUTTON_RELEASE ? MouseButtonState::kUp : MouseButtonState::kDown;
    if (app->tray_spec_.on_icon_event) app->tray_spec_.on_icon_event(*app, tray_event);
    bool opens_menu =
        tray_event.button != MouseButton::kLeft || app->tray_spec_.show_menu_on_left_click;
    // The icon callback has already run by now. Releases and the extra double-click event don't
    // open the menu, so each press opens it at most once.
    if (event->type == GDK_BUTTON_PRESS && opens_menu) {
      gtk_menu_popup_at_pointer(GTK_MENU(app->tray_menu_), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
  };
  g_signal_connect(tray_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(tray_, "button-release-event", G_CALLBACK(on_button), this);
  return {};
}

}  // namespace quelvarin::shell

G_GNUC_END_IGNORE_DEPRECATIONS
