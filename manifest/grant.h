// The permissions of the page in window "main": which "plugin:<group>|<operation>" calls the
// webview shell lets through. Everything else is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelvarin::manifest {

class Grant {
 public:
  static Grant main_window();

  const std::string& window() const { return window_; }
  const std::vector<std::string>& operations() const { return operations_; }

  // The full call name, e.g. "plugin:window|show", for the window with this label.
  bool allows(std::string_view window_label, std::string_view call) const;
  // "plugin:shell|open" is scoped to web addresses ("http://*" and "https://*").
  bool allows_shell_open(std::string_view url) const;

 private:
  std::string window_;
  std::vector<std::string> operations_;  // sorted full call names
};

}  // namespace quelvarin::manifest
