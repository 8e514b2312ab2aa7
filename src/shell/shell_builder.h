// Assembles and runs the webview application: the plug-ins in the order they are added, the
// setup step, the window-event handler and the invoke handler, then the manifest's window.
#pragma once

#include <functional>
#include <memory>

#include "manifest/app_context.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "shell/single_instance.h"

namespace quelvarin::shell {

struct ShellHooks {
  std::function<void(App&, const SecondLaunch&)> on_second_instance;
  bool single_instance = false;
  bool window_state = false;
  bool dialogs = false;
  bool opener = false;
  std::function<void(App&)> setup;
  std::function<void(App&, Window&, WindowEvent&)> on_window_event;
  // Takes a command call by moving from it, or returns false for an unknown name.
  std::function<bool(Invocation&&)> invoke_handler;
};

class ShellBuilder {
 public:
  ShellBuilder& single_instance(std::function<void(App&, const SecondLaunch&)> callback);
  ShellBuilder& window_state();
  ShellBuilder& dialogs();
  ShellBuilder& opener();
  ShellBuilder& setup(std::function<void(App&)> step);
  ShellBuilder& on_window_event(std::function<void(App&, Window&, WindowEvent&)> handler);
  ShellBuilder& invoke_handler(std::function<bool(Invocation&&)> handler);

  // Builds the application and runs its event loop; returns the exit status asked for.
  int run(manifest::AppContext context);

 private:
  ShellHooks hooks_;
};

}  // namespace quelvarin::shell
