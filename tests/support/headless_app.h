// An application handle without a window: tasks run on a real run time, main-thread work runs
// on a queue the test drains, and every window, event and exit call is recorded.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/task_runtime.h"
#include "shell/app.h"

namespace quelvarin::testing {

// Window calls go into the application's log, which is held by reference and must outlive the
// window. The shared log is what shows their order among events and chrome calls.
class RecordingWindow : public shell::Window {
 public:
  explicit RecordingWindow(std::vector<std::string>& log, std::string label = "main")
      : log_(log), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  shell::Status show() override { return record("window.show"); }
  shell::Status hide() override { return record("window.hide"); }
  shell::Status unminimize() override { return record("window.unminimize"); }
  shell::Status set_focus() override { return record("window.set_focus"); }
  std::expected<platform::NativeWindow, std::string> native_window() override {
    log_.push_back("window.native");
    if (fail_native) return std::unexpected("no native window");
    // The handle is merely this object's address, a non-null token, not a real window of the
    // platform.
    return platform::NativeWindow{this};
  }
  bool fail_native = false;
  // Makes show, hide, unminimize and set_focus fail; native_window has its own flag above.
  bool fail_operations = false;

 private:
  // Logs first, so a failing operation still leaves its entry.
  shell::Status record(std::string what) {
    log_.push_back(std::move(what));
    if (fail_operations) return std::unexpected("failed");
    return {};
  }
  std::vector<std::string>& log_;
  std::string label_;
};

// Writes into the same log and ignores the window handle it is given, so a test cannot tell from
// the log which window was meant.
class RecordingChrome : public platform::WindowChrome {
 public:
  explicit RecordingChrome(std::vector<std::string>& log) : log_(log) {}
  void set_activation_policy(platform::ActivationPolicy policy) override {
    log_.push_back(policy == platform::ActivationPolicy::kRegular ? "policy.regular"
                                                                  : "policy.accessory");
  }
  void set_opaque(platform::NativeWindow, bool opaque) override {
    log_.push_back(opaque ? "chrome.opaque" : "chrome.not_opaque");
  }
  void set_clear_background(platform::NativeWindow) override { log_.push_back("chrome.clear"); }
  void set_content_corner_radius(platform::NativeWindow, double radius) override {
    // The fraction is cut off to keep the entry simple to compare: 9.5 is logged as 9.
    log_.push_back("chrome.corner_radius " + std::to_string(static_cast<int>(radius)));
  }
  void set_titlebar_transparent(platform::NativeWindow) override {
    log_.push_back("chrome.titlebar_transparent");
  }

 private:
  std::vector<std::string>& log_;
};

// mutex_ guards only the queue of main-thread work. The log, the events and the other public
// fields have no lock, so background tasks should reach them through run_on_main_thread.
class HeadlessApp : public shell::App {
 public:
  HeadlessApp();
  ~HeadlessApp() override;

  shell::Window* window(std::string_view label) override;
  shell::Status emit(std::string_view event, const nlohmann::json& payload) override;
  void exit(int code) override;
  void run_on_main_thread(std::function<void()> work) override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> work) override;
  const shell::RgbaImage* default_window_icon() const override;
  std::expected<shell::MenuEntry, std::string> new_menu_item(std::string id, std::string text,
                                                             bool enabled) override;
  std::expected<shell::MenuEntry, std::string> new_separator() override;
  std::expected<std::vector<shell::MenuEntry>, std::string> new_menu(
      std::vector<shell::MenuEntry> entries) override;
  shell::Status create_tray_icon(shell::TrayIconSpec spec) override;
  platform::WindowChrome& chrome() override { return chrome_; }

  // Runs queued main-thread work until the queue stays empty for `idle_ms`, or `timeout_ms`.
  void drain_main_thread(int timeout_ms = 5000, int idle_ms = 50);

  // Must stay declared before main_window and chrome_: both take a reference to it, and members
  // are built in this order and destroyed in reverse.
  std::vector<std::string> log;  // main-thread record of calls, in order
  // Reset it to test an application without a main window.
  std::unique_ptr<RecordingWindow> main_window;
  // The constructor sets it; reset it to make default_window_icon return null.
  std::optional<shell::RgbaImage> icon;
  std::optional<shell::TrayIconSpec> tray;
  // Name and payload of each emit, kept as JSON so tests need not parse the log's text.
  std::vector<std::pair<std::string, nlohmann::json>> events;
  // Empty until exit is called, which tells "never exited" from exit code 0.
  std::optional<int> exit_code;
  std::string fail_menu_item_id;  // new_menu_item fails for this id
  bool fail_separator = false;
  bool fail_menu = false;
  bool fail_tray = false;
  bool fail_emit = false;

 private:
  RecordingChrome chrome_{log};
  std::mutex mutex_;
  std::condition_variable ready_;
  // Filled from any thread and emptied from the front, one item at a time.
  std::deque<std::function<void()>> main_queue_;
};

}  // namespace quelvarin::testing
