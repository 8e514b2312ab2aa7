#include "common/fatal.h"
#include "main/app_main.h"
#include "main/dispatcher.h"
#include "main/window_handlers.h"
#include "manifest/app_context.h"
#include "shell/shell_builder.h"

namespace quelvarin {

int run_windowed_app() {
  shell::ShellBuilder builder;
  builder
      .single_instance([](shell::App& app, const shell::SecondLaunch& launch) {
        on_second_instance(app, launch.args, launch.working_dir);
      })
      .window_state()
      .dialogs()
      .opener()
      .setup(setup_app)
      .on_window_event(on_main_window_event)
      .invoke_handler(
          [](shell::Invocation&& invocation) { return dispatch_command(std::move(invocation)); });
  auto context = manifest::build_app_context_on_thread();
  if (!context) {
    // A thread that cannot start aborts, as any start-up panic; a manifest that cannot be built
    // ends with status 101.
    if (context.error().stage == manifest::BuildFailure::Stage::start_thread) {
      fatal_stop(context.error().text);
    }
    fatal_exit(context.error().text, 101);
  }
  return builder.run(std::move(*context));
}

}  // namespace quelvarin
