/*
 * Runs the GTK side of the shell, from process start to exit code. ShellBuilder collects hooks,
 * and its run takes the single-instance guard, starts GTK, creates the GtkApp and enters the main
 * loop. GtkApp owns the web context, the saved window states and the one GtkMainWindow, whose
 * signal handlers keep a cached geometry and report closing back to the app. Work from other
 * threads reaches GTK through run_on_main_thread, which emit and exit use as well. The web context
 * must exist before the window, and the bridge before the page loads.
 */
#include "shell/gtk_app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/app_data_dir.h"
#include "common/fatal.h"
#include "shell/input_method.h"

namespace quelvarin::shell {
namespace {

// The closing slash matters in the prefix test of is_app_origin: without it a longer host name
// such as "localhost.example" would pass. The window's page path is appended directly, so
// "index.html" needs no slash of its own.
constexpr const char* kAppOrigin = "quelvarin://localhost/";

// The window tests drive the real window through WebKitWebDriver and turn this on with
// QUELVARIN_TEST_WEBDRIVER=1. A Release build (the packaged one) leaves it out: the CMake option
// QUELVARIN_WEBDRIVER_HOOK, on for the tests' builds, off there.
bool automation_enabled() {
#if QUELVARIN_WEBDRIVER_HOOK
  const char* value = std::getenv("QUELVARIN_TEST_WEBDRIVER");
  return value != nullptr && std::string_view(value) == "1";
#else
  return false;
#endif
}

// How the page is drawn: straight into the window, never through GL compositing (see below).
// The window tests also run each case composited through GL, as the web view on a Mac always
// draws, with QUELVARIN_TEST_COMPOSITING=1; only a build with the WebDriver hook reads it.
WebKitHardwareAccelerationPolicy drawing_policy() {
#if QUELVARIN_WEBDRIVER_HOOK
  const char* value = std::getenv("QUELVARIN_TEST_COMPOSITING");
  if (value != nullptr && std::string_view(value) == "1") {
    return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  }
#endif
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// Hands the driver the view that already exists instead of opening another one; without a main
// window it gets null.
GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer app) {
  auto* main = static_cast<GtkApp*>(app)->main_window();
  return main != nullptr ? GTK_WIDGET(main->web_view()) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer app) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

// Returning TRUE means the decision was made here, FALSE leaves it to WebKit's default. Both
// navigations and requests for new windows arrive through this signal.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are a different class, so the cast to a navigation decision below would be
  // invalid for them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page never leaves the app's own origin and opens no windows; web addresses go through
  // the opener, which the page calls explicitly.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
      !is_app_origin(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Refuses each permission a page can ask for, such as location or camera, without showing a
// prompt.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

bool is_app_origin(std::string_view uri) {
  return uri.starts_with(kAppOrigin) || uri == "quelvarin://localhost" || uri == "about:blank";
}

// g_bytes_new copies the pixels, so the pixbuf does not depend on the image afterwards. A row is
// width * 4 bytes, 128 for an icon 32 pixels wide. The caller owns the result and must unref it.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

GtkMainWindow::GtkMainWindow(GtkApp& app, const manifest::WindowConfig& config)
    : app_(app), label_(config.label) {
  // The window is built hidden: nothing in this constructor shows it, only the web view inside it.
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(config.min_width);
  hints.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_resizable(window_, config.resizable);
  // Starts from the configured size, so a save before the first configure event still writes
  // sensible numbers.
  geometry_ = {static_cast<int>(config.width),
               static_cast<int>(config.height),
               0,
               0,
               false,
               config.decorations,
               false};
  if (config.transparent) {
    // The visual has to be chosen before the window is realized. It is null where the screen
    // offers no alpha channel, and the window then keeps its default one.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_)))) {
      gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    }
    // Stops GTK from painting its themed background over the transparent window.
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  if (const auto& icon = app.context().default_window_icon) {
    GdkPixbuf* pixbuf = pixbuf_from_rgba(*icon);
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge goes into the content manager before the view is created from it, so the first page
  // already finds the handler.
  install_bridge(app, content);
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(), "user-content-manager", content,
      "is-controlled-by-automation", automation_enabled() ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  if (config.transparent) {
    // The web view paints its own opaque background, so it must be cleared separately from the
    // window.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web_view_, &clear);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_enable_developer_extras(settings, automation_enabled());
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation_enabled());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The panel's pages are flat. Composited through GL, every repaint of a live list goes through
  // the GPU path (emulated on the CPU where there is no GPU: ten times the cost of drawing
  // straight into the window), and the compositor's buffers hold tens of megabytes all day.
  webkit_settings_set_hardware_acceleration_policy(settings, drawing_policy());
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(web_view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  // The handlers from here on get this object as data, which lets the destructor disconnect them.
  // The two policy handlers above get none and never touch the window object.
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_button_press), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  gtk_widget_show(GTK_WIDGET(web_view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // Loading comes last, when the bridge, the policies and the signal handlers are all in place.
  std::string page = kAppOrigin + config.url;
  webkit_web_view_load_uri(web_view_, page.c_str());
}

GtkMainWindow::~GtkMainWindow() {
  // A null pointer means that GTK has already destroyed the window. Otherwise the handlers go
  // first: on_destroy would run during the destroy call and make the app exit on behalf of an
  // object that is being torn down.
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(web_view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

// Size and position are set before maximizing, so that leaving the maximized state returns to the
// stored place. Copying the flags at once matters too: on_configure then sees maximized as true
// and does not replace the normal size with the full-screen one.
void GtkMainWindow::restore(const WindowGeometry& g) {
  gtk_window_set_default_size(window_, g.width, g.height);
  gtk_window_move(window_, g.x, g.y);
  gtk_window_set_decorated(window_, g.decorated);
  if (g.maximized) gtk_window_maximize(window_);
  if (g.fullscreen) gtk_window_fullscreen(window_);
  geometry_ = g;
}

Status GtkMainWindow::show() {
  // The object outlives its GTK window, because on_destroy only clears the pointers. So each
  // operation tests the pointer first.
  if (window_ == nullptr) return std::unexpected("window destroyed");
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Status GtkMainWindow::hide() {
  if (window_ == nullptr) return std::unexpected("window destroyed");
  gtk_widget_hide(GTK_WIDGET(window_));
  // Saved here because a close that the hook turns into a hide returns from on_delete before its
  // own save.
  app_.save_window_state();
  return {};
}

Status GtkMainWindow::unminimize() {
  if (window_ == nullptr) return std::unexpected("window destroyed");
  gtk_window_deiconify(window_);
  return {};
}

Status GtkMainWindow::set_focus() {
  if (window_ == nullptr) return std::unexpected("window destroyed");
  // There is no user event to take a timestamp from, hence the current time. Presenting also shows
  // a window that was hidden.
  gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
  return {};
}

std::expected<platform::NativeWindow, std::string> GtkMainWindow::native_window() {
  if (window_ == nullptr) return std::unexpected("window destroyed");
  return platform::NativeWindow{window_};
}

// The page asks for a drag through the bridge, when the mouse event itself is long gone. The
// window manager needs its button, screen position and time, so they come from the copy that
// on_button_press kept. Without an earlier press nothing happens.
void GtkMainWindow::start_dragging() {
  if (window_ == nullptr || !last_press_) return;
  gtk_window_begin_move_drag(window_, static_cast<int>(last_press_->button),
                             static_cast<int>(last_press_->x_root),
                             static_cast<int>(last_press_->y_root), last_press_->time);
}

void GtkMainWindow::toggle_maximize() {
  if (window_ == nullptr) return;
  // The flag is not changed here; it follows in on_window_state, which also catches a maximize
  // done through the title bar.
  if (geometry_.maximized) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

// Asks the application's hook first. TRUE keeps the window; FALSE lets GTK destroy it, which leads
// through on_destroy and window_destroyed to the end of the main loop.
gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkMainWindow*>(self);
  WindowEvent event(WindowEventKind::kCloseRequested);
  if (window->app_.hooks().on_window_event) {
    window->app_.hooks().on_window_event(window->app_, *window, event);
  }
  if (event.close_prevented()) return TRUE;
  window->app_.save_window_state();
  return FALSE;
}

gboolean GtkMainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* window = static_cast<GtkMainWindow*>(self);
  // Only the normal size and place are recorded. A window of 800 by 600 that is maximized on a
  // larger screen is still stored as 800 by 600, with the maximized flag beside it.
  if (!window->geometry_.maximized && !window->geometry_.fullscreen) {
    gtk_window_get_size(window->window_, &window->geometry_.width, &window->geometry_.height);
    gtk_window_get_position(window->window_, &window->geometry_.x, &window->geometry_.y);
  }
  return FALSE;
}

// Reads the complete new state on each event rather than the changed bits, so the three flags
// cannot drift from what GDK reports.
gboolean GtkMainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* window = static_cast<GtkMainWindow*>(self);
  window->geometry_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  window->geometry_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  window->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkMainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  // The event is copied, since GDK frees it after the handler. A double click also sends a
  // GDK_2BUTTON_PRESS, which is ignored. FALSE lets the web view handle the click as usual.
  if (event->type == GDK_BUTTON_PRESS) static_cast<GtkMainWindow*>(self)->last_press_ = *event;
  return FALSE;
}

void GtkMainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkMainWindow*>(self);
  // Cleared before the app is told, so whatever runs from there on sees that the window is gone.
  window->window_ = nullptr;
  window->web_view_ = nullptr;
  window->app_.window_destroyed(*window);
}

GtkApp::GtkApp(manifest::AppContext context, ShellHooks hooks, std::filesystem::path data_dir)
    : context_(std::move(context)),
      hooks_(std::move(hooks)),
      data_dir_(std::move(data_dir)),
      chrome_(platform::make_window_chrome()) {
  std::string data = (data_dir_ / "webview").string();
  std::string cache = (data_dir_ / "webview-cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One page served from memory: no back/forward page cache, and the smallest memory cache.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Uses the member, because the constructor's parameter has been moved from by now.
  register_asset_scheme(web_context_, *context_.assets);
  if (automation_enabled()) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  if (hooks_.window_state) {
    state_store_.emplace(data_dir_ / "window-state.json");
    // Loaded before any window exists, so that run can restore from it. Entries for other labels
    // stay in the map and are written back with each save.
    saved_state_ = state_store_->load();
  }
}

GtkApp::~GtkApp() {
  // The window goes first: its view was created from the web context that is released at the end.
  main_window_.reset();
  if (tray_ != nullptr) g_object_unref(tray_);
  if (tray_menu_ != nullptr) gtk_widget_destroy(tray_menu_);
  g_object_unref(web_context_);
}

// Gives null once the GTK window is destroyed, even though the object behind it still exists.
Window* GtkApp::window(std::string_view label) {
  if (main_window_ && main_window_->gtk_window() != nullptr && main_window_->label() == label) {
    return main_window_.get();
  }
  return nullptr;
}

// Builds a script call with both arguments as JSON: event "tick" with {"n":1} becomes
// __quelvarinEmit("tick",{"n":1}), guarded so that a page without the dispatcher ignores it.
// Dumping the name as well escapes quotes in it, and invalid UTF-8 is replaced instead of
// throwing. The result says that the event was queued, not that it was received.
Status GtkApp::emit(std::string_view event, const nlohmann::json& payload) {
  nlohmann::json name = std::string(event);
  std::string script = "window.__quelvarinEmit && window.__quelvarinEmit(" +
                       name.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  // Only the finished text travels to the main thread, so the caller's payload need not outlive
  // this call. Whether a view still exists is checked when the work runs.
  run_on_main_thread([this, script = std::move(script)] {
    if (main_window_ && main_window_->web_view() != nullptr) {
      webkit_web_view_evaluate_javascript(main_window_->web_view(), script.c_str(), -1, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
  return {};
}

void GtkApp::exit(int code) {
  // Queued even from the main thread, so an exit requested during setup waits until gtk_main is
  // running and can be stopped. The flag is tested inside the work, and the first exit code wins.
  run_on_main_thread([this, code] {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    save_window_state();
    gtk_main_quit();
  });
}

void GtkApp::run_on_main_thread(std::function<void()> work) {
  // g_idle_add keeps the order of posted work, also when posted from the main thread itself.
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkApp::spawn(std::function<void()> task) {
  TaskRuntime::shared().spawn(std::move(task));
}

void GtkApp::spawn_blocking(std::function<void()> work) {
  TaskRuntime::shared().spawn_blocking(std::move(work));
}

// Points into the app's own context, so it is valid only as long as the app; null when no icon is
// set.
const RgbaImage* GtkApp::default_window_icon() const {
  return context_.default_window_icon ? &*context_.default_window_icon : nullptr;
}

// Does nothing unless the window_state hook is on. It reads the cached geometry and not the
// widget, so it still works in the exit that follows a destroyed window.
void GtkApp::save_window_state() {
  if (!state_store_ || !main_window_) return;
  saved_state_[main_window_->label()] = main_window_->geometry();
  state_store_->save(saved_state_);
}

void GtkApp::window_destroyed(GtkMainWindow&) {
  // The last window is gone without a close-to-tray: nothing is left to show.
  if (!exiting_) exit(exit_code_);
}

int GtkApp::run() {
  for (const manifest::WindowConfig& config : context_.windows) {
    // Only a window labelled "main" that is marked for creation is built; the other entries are
    // skipped.
    if (!config.create || config.label != "main") continue;
    main_window_ = std::make_unique<GtkMainWindow>(*this, config);
    if (auto it = saved_state_.find(config.label); it != saved_state_.end()) {
      main_window_->restore(it->second);
    }
  }
  // Runs with the window built and restored but before the main loop, so work that setup posts
  // waits for gtk_main below.
  if (hooks_.setup) hooks_.setup(*this);
  gtk_main();
  return exit_code_;
}

ShellBuilder& ShellBuilder::single_instance(std::function<void(App&, const SecondLaunch&)> cb) {
  hooks_.single_instance = true;
  // The callback is later run on the main thread of the first instance, with the details of the
  // second launch.
  hooks_.on_second_instance = std::move(cb);
  return *this;
}
ShellBuilder& ShellBuilder::window_state() {
  hooks_.window_state = true;
  return *this;
}
ShellBuilder& ShellBuilder::dialogs() {
  hooks_.dialogs = true;
  return *this;
}
ShellBuilder& ShellBuilder::opener() {
  hooks_.opener = true;
  return *this;
}
ShellBuilder& ShellBuilder::setup(std::function<void(App&)> step) {
  hooks_.setup = std::move(step);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(std::function<void(App&, Window&, WindowEvent&)> h) {
  hooks_.on_window_event = std::move(h);
  return *this;
}
// The handler returns true when it takes the command; false makes the bridge answer that the
// command was not found.
ShellBuilder& ShellBuilder::invoke_handler(std::function<bool(Invocation&&)> handler) {
  hooks_.invoke_handler = std::move(handler);
  return *this;
}

int ShellBuilder::run(manifest::AppContext context) {
  auto data_dir = app_data_dir(context.identifier);
  if (!data_dir) fatal_stop("error while building the application: " + data_dir.error());

  // The guard comes first: a second launch hands over and ends before any window exists.
  std::unique_ptr<SingleInstanceGuard> guard;
  if (hooks_.single_instance) {
    auto acquired = SingleInstanceGuard::acquire(*data_dir, this_launch());
    // A guard that cannot be set up is not fatal: the program reports it and goes on without one.
    if (!acquired) {
      std::fprintf(stderr, "single-instance guard unavailable: %s\n", acquired.error().c_str());
    } else if (acquired->first == SingleInstanceGuard::Outcome::kHandedOver) {
      return 0;
    } else {
      guard = std::move(acquired->second);
    }
  }

  // Unlike gtk_init, this returns instead of ending the process, which leaves room for a message
  // of our own.
  if (!gtk_init_check(nullptr, nullptr)) {
    // No window without a display: a failure the caller sees, with what to check.
    const char* display = std::getenv("DISPLAY");
    // DISPLAY set to :1 is named as ":1" in quotes; an empty value is treated like an unset one.
    std::string named =
        display && *display ? std::string("\"") + display + "\"" : "(DISPLAY is not set)";
    fatal_exit(
        "error while running the application: cannot open the display " + named +
            ": check that an X server runs there, that its socket is reachable (/tmp/.X11-unix), "
            "and that this user may use it (its cookie in XAUTHORITY)",
        1);
  }
  prefer_simple_input_method();
  auto app = std::make_shared<GtkApp>(std::move(context), hooks_, *data_dir);
  if (guard) {
    // A weak pointer, so the listener does not keep the app alive. A launch that arrives after the
    // app is gone is dropped, while one already posted holds the app until its callback has run.
    std::weak_ptr<GtkApp> weak = app;
    guard->listen([weak](SecondLaunch launch) {
      if (auto app = weak.lock()) {
        app->run_on_main_thread([app, launch = std::move(launch)] {
          if (app->hooks().on_second_instance) app->hooks().on_second_instance(*app, launch);
        });
      }
    });
  }
  int code = app->run();
  // Ends the guard while the app still exists. Locals are destroyed in reverse order, so without
  // this line the guard, declared first, would outlive the app.
  guard.reset();
  return code;
}

}  // namespace quelvarin::shell
