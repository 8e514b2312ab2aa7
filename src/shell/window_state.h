// The window geometry kept across runs: size, position, maximized, decorations and fullscreen.
// Visibility is never kept: the window always starts hidden.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quelvarin::shell {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool decorated = false;
  bool fullscreen = false;
};

class WindowStateStore {
 public:
  explicit WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}

  // A missing or unreadable file is simply no saved state.
  std::map<std::string, WindowGeometry> load() const;
  // Replaces the file atomically; failures are ignored (the state is a convenience).
  void save(const std::map<std::string, WindowGeometry>& windows) const;

 private:
  std::filesystem::path file_;
};

}  // namespace quelvarin::shell
