// The windowed application's own behaviour: window styling and tray icon at setup, hiding to
// the menu bar on close, showing the window again from the tray or a second launch.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace quelvarin {

// Whether closing the main window hides it to the menu bar (true) or quits. Written by
// set_close_to_tray and read by on_main_window_event, both on the main thread only.
inline bool CLOSE_TO_TRAY = true;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kMenuShowId = "show";
inline constexpr std::string_view kMenuQuitId = "quit";
inline constexpr std::string_view kVisibilityEvent = "window-visibility";

void setup_app(shell::App& app);
void show_main_window(shell::App& app);
void show_main_window_task(std::shared_ptr<shell::App> app);
void set_dock_visible(shell::App& app, bool visible);
void on_main_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(shell::App& app, std::string_view item_id);
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& working_dir);

}  // namespace quelvarin
