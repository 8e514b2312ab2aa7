/*
 * Switches this process to GTK's simple input method, and only on an X11 display where XMODIFIERS
 * names no server.
 */
#include "shell/input_method.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string_view>

namespace quelvarin::shell {

void prefer_simple_input_method() {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  const char* modifiers = std::getenv("XMODIFIERS");
  // An empty value counts as unset.
  if (modifiers != nullptr && *modifiers != '\0' && std::string_view(modifiers) != "@im=none") return;
  g_object_set(gtk_settings_get_default(), "gtk-im-module", "gtk-im-context-simple", nullptr);
}

}  // namespace quelvarin::shell
