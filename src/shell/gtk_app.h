// The GTK 3 + WebKitGTK implementation of the application handle.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>

#include "common/task_runtime.h"
#include "shell/shell_builder.h"
#include "shell/window_state.h"

namespace quelvarin::shell {

class GtkApp;

class GtkMainWindow final : public Window {
 public:
  GtkMainWindow(GtkApp& app, const manifest::WindowConfig& config);
  ~GtkMainWindow() override;

  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  std::expected<platform::NativeWindow, std::string> native_window() override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  WindowGeometry geometry() const { return geometry_; }
  void restore(const WindowGeometry& geometry);
  // Starts moving the window with the pointer, as from the last press on the page.
  void start_dragging();
  void toggle_maximize();
  bool maximized() const { return geometry_.maximized; }
  bool fullscreen() const { return geometry_.fullscreen; }
  bool minimized() const { return minimized_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkApp& app_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WindowGeometry geometry_;
  bool minimized_ = false;
  std::optional<GdkEventButton> last_press_;
};

class GtkApp final : public App {
 public:
  GtkApp(manifest::AppContext context, ShellHooks hooks, std::filesystem::path data_dir);
  ~GtkApp() override;

  Window* window(std::string_view label) override;
  Status emit(std::string_view event, const nlohmann::json& payload) override;
  void exit(int code) override;
  void run_on_main_thread(std::function<void()> work) override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> work) override;
  const RgbaImage* default_window_icon() const override;
  std::expected<MenuEntry, std::string> new_menu_item(std::string id, std::string text,
                                                      bool enabled) override;
  std::expected<MenuEntry, std::string> new_separator() override;
  std::expected<std::vector<MenuEntry>, std::string> new_menu(
      std::vector<MenuEntry> entries) override;
  Status create_tray_icon(TrayIconSpec spec) override;
  platform::WindowChrome& chrome() override { return *chrome_; }

  // Creates the manifest's windows (hidden), runs the setup step, loads the page and runs the
  // event loop until an exit is asked for. Returns the exit status.
  int run();

  const manifest::AppContext& context() const { return context_; }
  const ShellHooks& hooks() const { return hooks_; }
  GtkMainWindow* main_window() const { return main_window_.get(); }
  WebKitWebContext* web_context() const { return web_context_; }
  void save_window_state();
  // Called by the window when it is about to go away with the loop still running.
  void window_destroyed(GtkMainWindow& window);

 private:
  manifest::AppContext context_;
  ShellHooks hooks_;
  std::filesystem::path data_dir_;
  std::unique_ptr<platform::WindowChrome> chrome_;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<GtkMainWindow> main_window_;
  std::optional<WindowStateStore> state_store_;
  std::map<std::string, WindowGeometry> saved_state_;
  GtkStatusIcon* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  TrayIconSpec tray_spec_;
  int exit_code_ = 0;
  bool exiting_ = false;
};

// Pieces of the shell that live in their own files.
void register_asset_scheme(WebKitWebContext* context, const manifest::EmbeddedAssetTable& assets);
void install_bridge(GtkApp& app, WebKitUserContentManager* manager);
// Whether a navigation target belongs to the app's own origin.
bool is_app_origin(std::string_view uri);
void open_file_dialog(GtkApp& app, const nlohmann::json& options, bool save, Responder responder);
void show_message_dialog(GtkApp& app, const nlohmann::json& options, Responder responder);
Status open_web_address(std::string_view url);

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

}  // namespace quelvarin::shell
