// The input method the window's text fields use under GTK.
#pragma once

namespace quelvarin::shell {

// On X with no input method server named (XMODIFIERS unset or "@im=none"), GTK's default input
// method for the Chinese, Japanese, Korean and Thai locales is XIM, which then offers nothing
// beyond GTK's own simple one yet breaks the drawing: when a text field takes focus, XIM needs an
// X window of its own for the web view, so GDK gives the web view a native child window over the
// whole page, and with the server's shared-memory extension (MIT-SHM) cairo's frames for that
// child never reach it: the screen keeps the picture of that moment until the size changes. The
// simple one is taken instead; GTK_IM_MODULE and a desktop's own setting still decide.
// Call after gtk_init.
void prefer_simple_input_method();

}  // namespace quelvarin::shell
