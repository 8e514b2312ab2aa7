/*
 * Implements the recording application handle that tests use in place of the real one. Calls are
 * noted in log, and the failure flags choose which of them return an error. Work for the main
 * thread goes into a queue that any thread may fill, and runs only when the test calls
 * drain_main_thread; background tasks go to the shared run time and start without it.
 */
#include "headless_app.h"

#include <chrono>

namespace quelvarin::testing {

HeadlessApp::HeadlessApp() : main_window(std::make_unique<RecordingWindow>(log)) {
  // 32 * 32 pixels of 4 bytes, 4096 bytes in all, each 255: an opaque white square.
  icon = shell::RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 255)};
}

HeadlessApp::~HeadlessApp() = default;

// Any other label gives null, and so does "main" once a test has reset main_window.
shell::Window* HeadlessApp::window(std::string_view label) {
  return main_window && main_window->label() == label ? main_window.get() : nullptr;
}

shell::Status HeadlessApp::emit(std::string_view event, const nlohmann::json& payload) {
  // Recorded before the failure flag is looked at, so a test can see the attempt that failed.
  log.push_back("emit " + std::string(event) + " " + payload.dump());
  events.emplace_back(std::string(event), payload);
  if (fail_emit) return std::unexpected("emit failed");
  return {};
}

// Only notes the code; the process goes on, and a later call replaces the earlier code.
void HeadlessApp::exit(int code) {
  log.push_back("exit " + std::to_string(code));
  exit_code = code;
}

void HeadlessApp::run_on_main_thread(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  main_queue_.push_back(std::move(work));
  ready_.notify_all();
}

void HeadlessApp::spawn(std::function<void()> task) {
  // The process-wide run time, as in the application: tasks may hold the last reference to
  // this handle, and a run time of its own would then be destroyed on one of its own threads.
  TaskRuntime::shared().spawn(std::move(task));
}

void HeadlessApp::spawn_blocking(std::function<void()> work) {
  TaskRuntime::shared().spawn_blocking(std::move(work));
}

const shell::RgbaImage* HeadlessApp::default_window_icon() const {
  return icon ? &*icon : nullptr;
}

std::expected<shell::MenuEntry, std::string> HeadlessApp::new_menu_item(std::string id,
                                                                        std::string text,
                                                                        bool enabled) {
  if (id == fail_menu_item_id) return std::unexpected("menu item failed");
  return shell::MenuEntry{shell::MenuEntry::Kind::kItem, std::move(id), std::move(text), enabled};
}

std::expected<shell::MenuEntry, std::string> HeadlessApp::new_separator() {
  if (fail_separator) return std::unexpected("separator failed");
  return shell::MenuEntry{shell::MenuEntry::Kind::kSeparator, "", "", true};
}

std::expected<std::vector<shell::MenuEntry>, std::string> HeadlessApp::new_menu(
    std::vector<shell::MenuEntry> entries) {
  if (fail_menu) return std::unexpected("menu failed");
  return entries;
}

// The attempt is logged in either case, but tray is filled only on success.
shell::Status HeadlessApp::create_tray_icon(shell::TrayIconSpec spec) {
  log.push_back("tray.create " + spec.id);
  if (fail_tray) return std::unexpected("tray failed");
  tray = std::move(spec);
  return {};
}

// Runs work in the order it was queued. The deadline is looked at only between items, so a long
// item or the last idle wait can overrun it.
void HeadlessApp::drain_main_thread(int timeout_ms, int idle_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex_);
  while (std::chrono::steady_clock::now() < deadline) {
    if (main_queue_.empty() && !ready_.wait_for(lock, std::chrono::milliseconds(idle_ms),
                                                [&] { return !main_queue_.empty(); })) {
      return;
    }
    auto work = std::move(main_queue_.front());
    main_queue_.pop_front();
    // The lock is released while the item runs, because it may queue more work and would otherwise
    // deadlock on the same mutex.
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace quelvarin::testing
