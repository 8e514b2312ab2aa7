/*
 * Drives the startup, window, tray and second-instance handlers against a HeadlessApp, whose log
 * records the operations in order. Comparing the whole log pins both the effects and their
 * sequence. Switches on the fake, such as fail_emit or fail_tray, make a single step fail, and
 * resetting main_window stands for an app without its window. Closing depends on the global
 * CLOSE_TO_TRAY, so the close tests set it first, and the one that clears it sets it back to true.
 */
#include "main/window_handlers.h"

#include <gtest/gtest.h>

#include "headless_app.h"
#include "main/app_main.h"

namespace quelvarin {
namespace {

using testing::HeadlessApp;
using Log = std::vector<std::string>;

// The word must be the second element of argv, after the program name, and match exactly. The
// element after it names the service, "sing-box" when absent, and anything further is ignored. In
// windowed mode service_name stays empty.
TEST(ChooseMode, ServiceOnlyForTheExactFirstArgument) {
  struct Case {
    std::vector<std::string> argv;
    AppMode::Kind kind;
    std::string service;
  };
  const Case cases[] = {
      {{"quelvarin"}, AppMode::Kind::kWindowed, ""},
      {{"quelvarin", "service"}, AppMode::Kind::kService, "sing-box"},
      {{"quelvarin", "service", "work"}, AppMode::Kind::kService, "work"},
      {{"quelvarin", "service", "work", "extra"}, AppMode::Kind::kService, "work"},
      {{"quelvarin", "Service"}, AppMode::Kind::kWindowed, ""},
      {{"quelvarin", "--service"}, AppMode::Kind::kWindowed, ""},
      {{"quelvarin", "service "}, AppMode::Kind::kWindowed, ""},
      {{"quelvarin", "other", "service"}, AppMode::Kind::kWindowed, ""},
  };
  for (const auto& c : cases) {
    AppMode mode = choose_mode(c.argv);
    EXPECT_EQ(mode.kind, c.kind) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(mode.service_name, c.service) << ::testing::PrintToString(c.argv);
  }
}

// The styling entries come before "tray.create main", so moving the tray ahead of the window work
// breaks this test.
TEST(SetupApp, StylesTheWindowThenBuildsTheTray) {
  HeadlessApp app;
  setup_app(app);
  EXPECT_EQ(app.log,
            (Log{"window.native", "chrome.not_opaque", "chrome.clear", "chrome.corner_radius 12",
                 "chrome.titlebar_transparent", "tray.create main"}));
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->tooltip, "Quelvarin");
  EXPECT_FALSE(app.tray->show_menu_on_left_click);
  EXPECT_FALSE(app.tray->icon_as_template);
  ASSERT_EQ(app.tray->menu.size(), 3u);
  // The ids "show" and "quit" are the strings on_tray_menu_event acts on, so they have to change
  // together with that handler.
  EXPECT_EQ(app.tray->menu[0].id, "show");
  EXPECT_EQ(app.tray->menu[0].text, "打开面板");
  EXPECT_EQ(app.tray->menu[1].kind, shell::MenuEntry::Kind::kSeparator);
  EXPECT_EQ(app.tray->menu[2].id, "quit");
  EXPECT_EQ(app.tray->menu[2].text, "退出");
}

// Without a main window the setup still goes on to create the tray, and does not stop the process.
TEST(SetupApp, MissingWindowSkipsOnlyTheStyling) {
  HeadlessApp app;
  app.main_window.reset();
  setup_app(app);
  EXPECT_EQ(app.log, (Log{"tray.create main"}));
}

// EXPECT_DEATH runs its statement in a child process and searches the child's error output for the
// pattern, so the test itself survives the stops and a pattern needs to match just part of the
// message.
TEST(SetupApp, FatalStopsNameTheFailedStep) {
  // Builds a fresh app for each run, so one configured failure cannot hide another.
  auto run = [](auto configure) {
    HeadlessApp app;
    configure(app);
    setup_app(app);
  };
  EXPECT_DEATH(run([](HeadlessApp& a) { a.main_window->fail_native = true; }), "ns_window");
  EXPECT_DEATH(run([](HeadlessApp& a) { a.fail_menu_item_id = "quit"; }), "menu item");
  EXPECT_DEATH(run([](HeadlessApp& a) { a.fail_separator = true; }), "separator");
  EXPECT_DEATH(run([](HeadlessApp& a) { a.fail_menu = true; }), "tray menu");
  EXPECT_DEATH(run([](HeadlessApp& a) { a.icon.reset(); }), "app icon");
  EXPECT_DEATH(run([](HeadlessApp& a) { a.fail_tray = true; }), "tray icon");
}

TEST(MainWindowClose, HidesToTheMenuBarWhileCloseToTrayIsOn) {
  HeadlessApp app;
  CLOSE_TO_TRAY = true;
  shell::WindowEvent close(shell::WindowEventKind::kCloseRequested);
  on_main_window_event(app, *app.main_window, close);
  EXPECT_TRUE(close.close_prevented());
  // The page is told before the window is hidden, and the policy changes last. The empty exit_code
  // shows that the app keeps running.
  EXPECT_EQ(app.log, (Log{"emit window-visibility false", "window.hide", "policy.accessory"}));
  EXPECT_FALSE(app.exit_code);
}

TEST(MainWindowClose, QuitsWhileCloseToTrayIsOff) {
  HeadlessApp app;
  CLOSE_TO_TRAY = false;
  shell::WindowEvent close(shell::WindowEventKind::kCloseRequested);
  on_main_window_event(app, *app.main_window, close);
  // Set back at once, because the flag is shared by the whole test process.
  CLOSE_TO_TRAY = true;
  EXPECT_FALSE(close.close_prevented());
  EXPECT_EQ(app.log, (Log{"exit 0"}));
}

TEST(MainWindowClose, OtherEventsAndOtherWindowsAreIgnored) {
  HeadlessApp app;
  shell::WindowEvent other(shell::WindowEventKind::kOther);
  on_main_window_event(app, *app.main_window, other);
  // This window writes to the app's own log, so any operation on it would make the final emptiness
  // check fail.
  testing::RecordingWindow settings(app.log, "settings");
  shell::WindowEvent close(shell::WindowEventKind::kCloseRequested);
  on_main_window_event(app, settings, close);
  EXPECT_FALSE(close.close_prevented());
  EXPECT_TRUE(app.log.empty());
}

TEST(ShowMainWindow, ShowsInOrderAndIgnoresFailures) {
  HeadlessApp app;
  // With both switches on, the five steps still appear in the log: a failed step must not stop
  // those after it.
  app.main_window->fail_operations = true;
  app.fail_emit = true;
  show_main_window(app);
  show_main_window(app);  // an already shown window is shown again and announced again
  Log once{"policy.regular", "window.show", "window.unminimize", "window.set_focus",
           "emit window-visibility true"};
  Log twice = once;
  // The range comes from once, because inserting a vector's own elements into itself by iterators
  // is not allowed.
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(app.log, twice);
}

// Not even "policy.regular" is logged, so the window has to be looked up before the policy is
// changed. A second instance behaves the same way.
TEST(ShowMainWindow, MissingWindowDoesNothing) {
  HeadlessApp app;
  app.main_window.reset();
  show_main_window(app);
  on_second_instance(app, {"quelvarin", "x"}, "/tmp");
  EXPECT_TRUE(app.log.empty());
}

TEST(TrayIcon, OnlyALeftButtonReleaseShowsTheWindowOnTheMainThread) {
  using Kind = shell::TrayIconEvent::Kind;
  using shell::MouseButton;
  using shell::MouseButtonState;
  auto app = std::make_shared<HeadlessApp>();
  // Each entry differs from the accepted event, a left click with the button up, in its kind, its
  // button or its state.
  const shell::TrayIconEvent ignored[] = {
      {Kind::kClick, MouseButton::kLeft, MouseButtonState::kDown},
      {Kind::kClick, MouseButton::kRight, MouseButtonState::kUp},
      {Kind::kClick, MouseButton::kMiddle, MouseButtonState::kUp},
      {Kind::kDoubleClick, MouseButton::kLeft, MouseButtonState::kUp},
      {Kind::kEnter, MouseButton::kLeft, MouseButtonState::kUp},
      {Kind::kMove, MouseButton::kLeft, MouseButtonState::kUp},
      {Kind::kLeave, MouseButton::kLeft, MouseButtonState::kUp},
  };
  for (const auto& event : ignored) on_tray_icon_event(*app, event);
  // Draining comes before the check because a wrongly accepted event would log nothing until its
  // task had run on the main thread.
  app->drain_main_thread(2000, 200);
  EXPECT_TRUE(app->log.empty());

  on_tray_icon_event(*app, {Kind::kClick, MouseButton::kLeft, MouseButtonState::kUp});
  // The task hands the whole sequence to the main thread: nothing happens until it runs there.
  app->drain_main_thread(5000, 500);
  EXPECT_EQ(app->log, (Log{"policy.regular", "window.show", "window.unminimize", "window.set_focus",
                           "emit window-visibility true"}));
}

// Unlike the tray icon click, these handlers act before they return, so the log can be read
// without draining. The unknown id goes first, while the log is still empty.
TEST(TrayMenu, ShowQuitAndUnknownIds) {
  HeadlessApp app;
  on_tray_menu_event(app, "other");
  EXPECT_TRUE(app.log.empty());
  on_tray_menu_event(app, "show");
  EXPECT_EQ(app.log.back(), "emit window-visibility true");
  on_tray_menu_event(app, "quit");
  EXPECT_EQ(app.log.back(), "exit 0");
}

// The log is the same as for a plain show, so neither the arguments nor the folder of the second
// instance has a visible effect.
TEST(SecondInstance, ShowsTheWindowAndDropsTheArguments) {
  HeadlessApp app;
  on_second_instance(app, {"quelvarin", "--anything"}, "/somewhere");
  EXPECT_EQ(app.log, (Log{"policy.regular", "window.show", "window.unminimize", "window.set_focus",
                          "emit window-visibility true"}));
}

}  // namespace
}  // namespace quelvarin
