// What the windowed application needs of the desktop beyond the webview shell: the Dock icon
// (the application's activation policy) and the styling of the transparent main window.
// One implementation per platform; the Linux one maps them onto GTK.
#pragma once

#include <memory>

namespace quelvarin::platform {

// The toolkit's window object (a GtkWindow* on Linux), opaque to the application logic.
struct NativeWindow {
  void* handle = nullptr;
};

enum class ActivationPolicy {
  kRegular = 0,    // Dock icon and application menu
  kAccessory = 1,  // no Dock icon
};

class WindowChrome {
 public:
  virtual ~WindowChrome() = default;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;
  virtual void set_opaque(NativeWindow window, bool opaque) = 0;
  virtual void set_clear_background(NativeWindow window) = 0;
  // Makes the content layer-backed with rounded corners that clip what is drawn inside.
  virtual void set_content_corner_radius(NativeWindow window, double radius) = 0;
  virtual void set_titlebar_transparent(NativeWindow window) = 0;
};

std::unique_ptr<WindowChrome> make_window_chrome();

}  // namespace quelvarin::platform
