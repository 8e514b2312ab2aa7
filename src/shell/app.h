// The application handle: what the windowed application's logic (setup step, window, tray and
// second-launch handlers, command dispatcher) may ask of the webview shell. The GTK shell
// implements it; tests use a recording fake.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/image.h"
#include "platform/window_chrome.h"

namespace quelvarin::shell {

using Status = std::expected<void, std::string>;

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  // The toolkit window behind this one, for the platform layer's styling.
  virtual std::expected<platform::NativeWindow, std::string> native_window() = 0;
};

enum class WindowEventKind { kCloseRequested, kOther };

// One event of a window. Only a close request can be prevented, and only while its handler runs.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

enum class MouseButton { kLeft, kRight, kMiddle };
enum class MouseButtonState { kUp, kDown };

struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  Kind kind = Kind::kClick;
  MouseButton button = MouseButton::kLeft;
  MouseButtonState state = MouseButtonState::kUp;
};

using manifest::RgbaImage;

struct MenuEntry {
  enum class Kind { kItem, kSeparator };
  Kind kind = Kind::kItem;
  std::string id;
  std::string text;
  bool enabled = true;
};

class App;

struct TrayIconSpec {
  std::string id;
  RgbaImage icon;
  bool icon_as_template = false;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool show_menu_on_left_click = true;
  std::function<void(App&, std::string_view item_id)> on_menu_event;
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
};

// Cheap to share and usable from any thread, except where a method says otherwise.
class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  // Looks a window up by label; nullptr when there is none. Main thread only.
  virtual Window* window(std::string_view label) = 0;
  // Sends an event with a JSON payload to the page.
  virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Ends the event loop with this exit status.
  virtual void exit(int code) = 0;

  // Runs work on the main thread (the event loop's), in the order given.
  virtual void run_on_main_thread(std::function<void()> work) = 0;
  // Runs a task on the async run time's worker threads.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs blocking work (files, sockets, child processes) on the run time's blocking pool.
  virtual void spawn_blocking(std::function<void()> work) = 0;

  virtual const RgbaImage* default_window_icon() const = 0;
  // Menu and tray construction, main thread only. Each failure carries a short reason.
  virtual std::expected<MenuEntry, std::string> new_menu_item(std::string id, std::string text,
                                                              bool enabled) = 0;
  virtual std::expected<MenuEntry, std::string> new_separator() = 0;
  virtual std::expected<std::vector<MenuEntry>, std::string> new_menu(
      std::vector<MenuEntry> entries) = 0;
  virtual Status create_tray_icon(TrayIconSpec spec) = 0;

  virtual platform::WindowChrome& chrome() = 0;
};

}  // namespace quelvarin::shell
