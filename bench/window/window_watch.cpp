// Watches an X display for the first large top-level window to be mapped and for the first
// frame of it that is not one colour. Prints "ready" once listening, then
// "mapped <ns>" and "content <ns>" (CLOCK_MONOTONIC) as they happen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <ctime>
#include <thread>

namespace {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

bool one_colour(Display* display, Window window, int width, int height) {
  XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return true;
  // The alpha byte of a transparent window is not what the screen shows.
  unsigned long mask = image->red_mask | image->green_mask | image->blue_mask;
  unsigned long first = XGetPixel(image, 0, 0) & mask;
  bool uniform = true;
  for (int y = 0; y < height && uniform; y += 2) {
    for (int x = 0; x < width; x += 2) {
      if ((XGetPixel(image, x, y) & mask) != first) {
        uniform = false;
        break;
      }
    }
  }
  XDestroyImage(image);
  return uniform;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  Window target = 0;
  int width = 0, height = 0;
  while (target == 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify || event.xmap.override_redirect) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, event.xmap.window, &attributes)) continue;
    if (attributes.width < 400 || attributes.height < 300) continue;
    target = event.xmap.window;
    width = attributes.width;
    height = attributes.height;
    std::printf("mapped %lld\n", now_ns());
    std::fflush(stdout);
  }
  while (one_colour(display, target, width, height)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  std::printf("content %lld\n", now_ns());
  std::fflush(stdout);
  XCloseDisplay(display);
  return 0;
}
