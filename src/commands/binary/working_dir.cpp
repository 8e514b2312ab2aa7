/*
 * Settles folder texts before a command or search uses them. given_folder decides whether a folder
 * was named at all, and existing_folder then checks the trimmed text against the file system, with
 * current_folder as an alternative source. non_empty_parent works on the text alone and never
 * touches the disk.
 */
#include "commands/binary/working_dir.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/path_text.h"
#include "common/whitespace.h"

namespace quelvarin::binary {

std::optional<std::string> given_folder(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::filesystem::path, std::string> existing_folder(const std::string& trimmed) {
  auto path = path_from_text(trimmed);
  struct stat info {};
  // The path is tested before it is dereferenced. Any stat failure gets this message, including a
  // parent folder that may not be entered.
  if (!path || stat(path->c_str(), &info) != 0) {
    return std::unexpected(fmt::format("Working directory does not exist: {}", trimmed));
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(fmt::format("Working directory is not a directory: {}", trimmed));
  }
  return *path;
}

std::expected<std::filesystem::path, std::string> current_folder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  if (error) {
    return std::unexpected(
        fmt::format("Failed to get current directory: {}", os_error_text(error.value())));
  }
  return folder;
}

std::optional<std::string> non_empty_parent(std::string_view path) {
  // Trailing slashes and "." components name no entry of their own.
  auto strip_tail = [](std::string_view& p) {
    // Each turn removes one character: "/a/b/./" becomes "/a/b/.", "/a/b/", then "/a/b". The size
    // test keeps a lone "/".
    for (;;) {
      if (p.size() > 1 && p.back() == '/') {
        p.remove_suffix(1);
      } else if (p.ends_with("/.")) {
        p.remove_suffix(1);
      } else {
        return;
      }
    }
  };
  strip_tail(path);
  if (path.empty() || path == "/" || path == ".") return std::nullopt;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  // Doubled slashes leave a tail here too: "/a//b" gives "/a/", then "/a".
  strip_tail(parent);
  // The only slash was the leading one, as in "/config.json", so the parent is the root.
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

}  // namespace quelvarin::binary
