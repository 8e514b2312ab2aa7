/*
 * Styles the main window, builds the tray icon with its menu, and handles window, tray and
 * second-launch events. Every way of showing the window ends in show_main_window, which brings the
 * Dock icon back first and tells the page last; closing to the tray takes the opposite steps in
 * the opposite order. CLOSE_TO_TRAY decides whether a close request hides the window or ends the
 * application.
 */
#include "main/window_handlers.h"

#include "common/fatal.h"

namespace quelvarin {

// On macOS an accessory application has no Dock icon, while a regular one does.
void set_dock_visible(shell::App& app, bool visible) {
  app.chrome().set_activation_policy(visible ? platform::ActivationPolicy::kRegular
                                             : platform::ActivationPolicy::kAccessory);
}

void setup_app(shell::App& app) {
  // A missing window only skips the styling, and the tray is still built; a window without a
  // native handle is fatal.
  if (shell::Window* window = app.window(kMainWindowLabel)) {
    auto native = window->native_window();
    if (!native) fatal_stop("ns_window");
    platform::WindowChrome& chrome = app.chrome();
    // The window has to be non-opaque with a clear background, or the area outside the rounded
    // corners would be painted.
    chrome.set_opaque(*native, false);
    chrome.set_clear_background(*native);
    chrome.set_content_corner_radius(*native, 12.0);
    chrome.set_titlebar_transparent(*native);
  }

  // The ids come back to on_tray_menu_event, so a new item needs a branch there as well.
  auto show = app.new_menu_item(std::string(kMenuShowId), "打开面板", true);
  if (!show) fatal_stop("menu item");
  auto separator = app.new_separator();
  if (!separator) fatal_stop("separator");
  auto quit = app.new_menu_item(std::string(kMenuQuitId), "退出", true);
  if (!quit) fatal_stop("menu item");
  auto menu = app.new_menu({*show, *separator, *quit});
  if (!menu) fatal_stop("tray menu");

  const shell::RgbaImage* icon = app.default_window_icon();
  if (icon == nullptr) fatal_stop("app icon");

  shell::TrayIconSpec spec;
  spec.id = std::string(kTrayIconId);
  spec.icon = *icon;
  spec.icon_as_template = false;
  spec.tooltip = "Quelvarin";
  spec.menu = std::move(*menu);
  // A left click already shows the window through on_tray_icon_event, so it must not open the menu
  // too.
  spec.show_menu_on_left_click = false;
  spec.on_menu_event = on_tray_menu_event;
  spec.on_icon_event = on_tray_icon_event;
  if (!app.create_tray_icon(std::move(spec))) fatal_stop("tray icon");
}

void show_main_window(shell::App& app) {
  shell::Window* window = app.window(kMainWindowLabel);
  // Returning before the Dock change avoids a Dock icon with no window behind it.
  if (window == nullptr) return;
  set_dock_visible(app, true);
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
  (void)app.emit(kVisibilityEvent, true);
}

void show_main_window_task(std::shared_ptr<shell::App> app) {
  // Window and Dock calls belong to the main thread in every toolkit: the task only hands the
  // whole sequence over, so its steps keep their order.
  app->run_on_main_thread([app] { show_main_window(*app); });
}

void on_main_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != kMainWindowLabel ||
      event.kind() != shell::WindowEventKind::kCloseRequested) {
    return;
  }
  if (!CLOSE_TO_TRAY) {
    app.exit(0);
    return;
  }
  // The close is cancelled so that the window is merely hidden and show_main_window can find it
  // again.
  event.prevent_close();
  (void)app.emit(kVisibilityEvent, false);
  (void)window.hide();
  set_dock_visible(app, false);
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  // Acting on the release alone keeps the press of the same click from showing the window a second
  // time.
  if (event.kind != shell::TrayIconEvent::Kind::kClick ||
      event.button != shell::MouseButton::kLeft || event.state != shell::MouseButtonState::kUp) {
    return;
  }
  // The shared handle keeps the application alive until the task has run.
  app.spawn([handle = app.shared_from_this()] { show_main_window_task(handle); });
}

void on_tray_menu_event(shell::App& app, std::string_view item_id) {
  if (item_id == kMenuShowId) {
    show_main_window(app);
  } else if (item_id == kMenuQuitId) {
    app.exit(0);
  }
}

// The arguments of the second launch are ignored; it only brings the running window forward.
void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

}  // namespace quelvarin
