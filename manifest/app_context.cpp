/*
 * Assembles the application's fixed manifest: identity, main window, bundle and build settings,
 * grant, embedded assets and an icon drawn in code. The threaded entry point runs the same builder
 * on a thread with an 8 MiB stack, waits for it, and turns a failed start or a thrown exception
 * into a BuildFailure naming the stage.
 */
#include "manifest/app_context.h"

#include <pthread.h>

#include <cmath>
#include <exception>

namespace quelvarin::manifest {

RgbaImage default_icon_image() {
  // A teal rounded square carrying a white ring with a tail: a "Q".
  constexpr int kSize = 32;
  // Starts all zero, so every pixel skipped below stays fully transparent.
  RgbaImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // The centre of 32 pixels lies between 15 and 16, hence 15.5, which keeps the square
      // symmetric.
      double cx = x - 15.5, cy = y - 15.5;
      double ax = std::abs(cx), ay = std::abs(cy);
      // Rounds the corners with radius 4 around points 11 from the centre: pixel (1,1) is 3.5 past
      // on both axes, distance 4.95, and is cut; (2,2) gives 3.54 and stays.
      bool corner_cut = ax > 11 && ay > 11 && std::hypot(ax - 11, ay - 11) > 4;
      if (std::max(ax, ay) >= 15 || corner_cut) continue;
      double r = std::hypot(cx, cy);
      // The second part draws the tail towards the lower right, beyond the ring: pixel (24,24) has
      // r of about 12.0, so only the tail test makes it white.
      bool ring = (r > 6.5 && r < 10) || (cx > 3 && cy > 3 && std::abs(cx - cy) < 2 && r < 13);
      std::uint8_t* px = &image.rgba[(y * kSize + x) * 4];
      if (ring) {
        px[0] = px[1] = px[2] = 255;
      } else {
        px[0] = 20, px[1] = 140, px[2] = 130;
      }
      px[3] = 255;
    }
  }
  return image;
}

AppContext build_app_context() {
  AppContext context;
  context.identifier = "quelvarin";
  context.product_name = "quelvarin";
  context.version = "2.3.6";
  context.package_name = "quelvarin";
  // The same version as the string above, in parts; change both together.
  context.package_version = {2, 3, 6, "", ""};

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quelvarin";
  main.width = 1100;
  main.height = 700;
  main.min_width = 800;
  main.min_height = 500;
  main.center = true;
  main.transparent = true;
  main.decorations = false;
  main.visible = false;
  main.resizable = true;
  main.shadow = true;
  main.create = true;
  context.windows.push_back(main);

  context.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  context.bundle.minimum_system_version = "10.13";
  context.build.dev_url = "http://localhost:1420";
  context.build.frontend_dist = "../dist";
  context.grant = Grant::main_window();
  context.default_window_icon = default_icon_image();
  context.assets = &EmbeddedAssetTable::built_in();
  return context;
}

namespace {

struct ThreadResult {
  AppContext context;
  bool ok = false;
  std::string error;
};

// Exceptions are caught here because one leaving a thread's start routine would end the process;
// the text travels back in the result.
void* app_context_thread_body(void* arg) {
  auto* result = static_cast<ThreadResult*>(arg);
  try {
    result->context = build_app_context();
    result->ok = true;
  } catch (const std::exception& e) {
    result->error = e.what();
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, BuildFailure> build_app_context_on_thread() {
  constexpr std::size_t kStackSize = 8 * 1024 * 1024;
  const BuildFailure no_thread{BuildFailure::Stage::start_thread,
                               "unable to create thread with 8MiB stack"};
  // Lives on this stack while the new thread writes to it, so the join must come before any read
  // or return.
  ThreadResult result;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(no_thread);
  // The thread is created only if the stack size was accepted; either failure reports the
  // start_thread stage.
  bool started = pthread_attr_setstacksize(&attr, kStackSize) == 0 &&
                 pthread_create(&thread, &attr, app_context_thread_body, &result) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return std::unexpected(no_thread);
  if (pthread_join(thread, nullptr) != 0 || !result.ok) {
    return std::unexpected(BuildFailure{
        BuildFailure::Stage::build, "failed to build the application manifest: " + result.error});
  }
  return std::move(result.context);
}

}  // namespace quelvarin::manifest
