/*
 * Expands a compact table of groups and operations into full call names, then answers permission
 * questions from them. main_window builds the sorted list once per Grant, and allows searches it
 * for an exact name. allows_shell_open is a separate test on the address, because a call name
 * alone says nothing about its argument.
 */
#include "manifest/grant.h"

#include <algorithm>

namespace quelvarin::manifest {
namespace {

struct GroupGrant {
  std::string_view group;
  std::string_view operations;  // separated by blanks
};

// Neighbouring literals are joined, so each continued line ends with a blank inside its quotes;
// without it two operations would fuse into one name.
constexpr GroupGrant kMainWindowGrant[] = {
    {"app",
     "identifier name register_listener remove_listener supports_multiple_windows version "
     "shell_version"},
    {"dialog", "message open save"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"resources", "close"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template "
     "set_menu set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window-state", "filename restore_state save_window_state"},
    {"window",
     // queries
     "activity_name available_monitors current_monitor cursor_position get_all_windows "
     "inner_position inner_size is_always_on_top is_closable is_decorated is_enabled is_focused "
     "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable "
     "is_visible monitor_from_point outer_position outer_size primary_monitor scale_factor "
     "scene_identifier theme title "
     // actions
     "close hide minimize show start_dragging toggle_maximize internal_toggle_maximize"},
    {"shell", "open"},
};

}  // namespace

Grant Grant::main_window() {
  Grant grant;
  grant.window_ = "main";
  for (const auto& [group, operations] : kMainWindowGrant) {
    std::string_view rest = operations;
    while (!rest.empty()) {
      std::string_view op = rest.substr(0, rest.find(' '));
      // Drops the operation and the blank after it. The last operation has no blank, so size + 1
      // would overrun by one and min limits it; "open" removes 4, not 5.
      rest.remove_prefix(std::min(rest.size(), op.size() + 1));
      grant.operations_.push_back("plugin:" + std::string(group) + "|" + std::string(op));
    }
  }
  // The binary search in allows needs this order, which the table does not have: "shell" comes
  // last there.
  std::sort(grant.operations_.begin(), grant.operations_.end());
  return grant;
}

// The label must equal the granted window's, and the call must match in full; a prefix such as
// "plugin:window" is refused.
bool Grant::allows(std::string_view window_label, std::string_view call) const {
  return window_label == window_ &&
         std::binary_search(operations_.begin(), operations_.end(), call,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

bool Grant::allows_shell_open(std::string_view url) const {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace quelvarin::manifest
