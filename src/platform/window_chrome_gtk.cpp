/*
 * Styles a GTK window through its visual, its paintable flag and CSS attached to its style
 * context, and turns the activation policy into a taskbar hint on the toplevel windows. The object
 * keeps no state of its own: each call acts directly on GTK's windows.
 */
#include <string>

#include <gtk/gtk.h>

#include "platform/window_chrome.h"

namespace quelvarin::platform {
namespace {

GtkWindow* gtk_window_of(NativeWindow window) {
  return GTK_WINDOW(window.handle);
}

// GTK has no activation policy: the Dock icon's counterpart is the window's taskbar entry.
class GtkWindowChrome final : public WindowChrome {
 public:
  void set_activation_policy(ActivationPolicy policy) override {
    gboolean skip = policy == ActivationPolicy::kAccessory;
    GList* windows = gtk_window_list_toplevels();
    // The hint reaches just the toplevels that exist now; a window created later needs another
    // call.
    for (GList* it = windows; it != nullptr; it = it->next) {
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(it->data), skip);
    }
    // Frees the list cells only; the windows still belong to GTK.
    g_list_free(windows);
  }

  void set_opaque(NativeWindow window, bool opaque) override {
    GtkWidget* widget = GTK_WIDGET(gtk_window_of(window));
    if (!opaque) {
      GdkScreen* screen = gtk_widget_get_screen(widget);
      // Transparency needs a visual with an alpha channel. When the screen has none, the widget
      // keeps the visual it had.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
        gtk_widget_set_visual(widget, rgba);
      }
    }
    gtk_widget_set_app_paintable(widget, !opaque);
  }

  void set_clear_background(NativeWindow window) override {
    add_css(window, "window, window.background { background-color: transparent; }");
  }

  void set_content_corner_radius(NativeWindow window, double radius) override {
    // The fraction is cut off, not rounded: 12.7 gives "12px".
    std::string css =
        "window, window.background { border-radius: " + std::to_string(static_cast<int>(radius)) +
        "px; }";
    add_css(window, css.c_str());
  }

  // Without decorations there is no title bar to tint; nothing to do.
  void set_titlebar_transparent(NativeWindow) override {}

 private:
  static void add_css(NativeWindow window, const char* css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    // Providers add up on the window: at equal priority the later one wins, so a second radius
    // overrides the first.
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(gtk_window_of(window))),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference, so this drops just the local one.
    g_object_unref(provider);
  }
};

}  // namespace

std::unique_ptr<WindowChrome> make_window_chrome() {
  return std::make_unique<GtkWindowChrome>();
}

}  // namespace quelvarin::platform
